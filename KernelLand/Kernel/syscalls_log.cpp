/*
 * Debug-call text from user programs. Nothing here touches user memory
 * except through the reader the caller passes; every write is bounded by
 * the output's capacity.
 */
#include <kovra.h>
#include <syscalls_log.h>

namespace {

constexpr size_t kMaxUserString = 256;

// One conversion of a user format: flags, width and precision (each at
// most two digits), length modifiers, then the conversion character.
struct Conversion {
	char Spec[16]; // "%" .. conversion, NUL-terminated
	size_t Len;    // characters of the format it took
	char Kind;     // the conversion character, 0 when malformed
	int Longs;     // count of 'l'
};

Conversion ParseConversion(const char *F)
{
	Conversion c{};
	size_t i = 1;
	auto take = [&](int Max, auto Pred) {
		for (int n = 0; n < Max && Pred(F[i]); n++)
			i++;
	};
	take(4, [](char ch) { return ch == '-' || ch == '+' || ch == ' ' || ch == '0' || ch == '#'; });
	take(2, [](char ch) { return ch >= '0' && ch <= '9'; });
	if (F[i] == '.') {
		i++;
		take(2, [](char ch) { return ch >= '0' && ch <= '9'; });
	}
	while (F[i] == 'l' && c.Longs < 2) {
		i++;
		c.Longs++;
	}
	c.Kind = F[i];
	c.Len = F[i] ? i + 1 : i;
	memcpy(c.Spec, F, c.Len); // at most 1 + 4 + 2 + 1 + 2 + 2 + 1 characters
	c.Spec[c.Len] = '\0';
	return c;
}
static_assert(sizeof(Conversion{}.Spec) > 1 + 4 + 2 + 1 + 2 + 2 + 1);

bool IsNumber(const Conversion &C)
{
	if (!C.Kind || !strchr("diuxXobcpB", C.Kind))
		return false;
	return C.Longs == 0 || !strchr("cpB", C.Kind);
}

} // namespace

extern "C" void Syscall_int_EscapeText(char *Out, size_t Cap, const char *Text, size_t Len)
{
	static const char hex[] = "0123456789ABCDEF";
	if (Cap == 0)
		return;
	size_t o = 0;
	for (size_t i = 0; i < Len;) {
		const Uint8 c = (Uint8)Text[i];
		size_t n = 1;
		bool plain = c >= 0x20 && c < 0x7F && c != '\\';
		if (c >= 0x80) {
			Uint32 cp;
			n = (size_t)ReadUTF8N(Text + i, Len - i, &cp);
			plain = n > 1 && cp != 0xFFFD && !(cp >= 0x80 && cp < 0xA0);
			if (!plain)
				n = 1;
		}
		const size_t need = plain ? n : 4;
		if (o + need + 1 > Cap)
			break;
		if (plain) {
			memcpy(Out + o, Text + i, n);
			o += n;
		} else {
			Out[o++] = '\\';
			Out[o++] = 'x';
			Out[o++] = hex[c >> 4];
			Out[o++] = hex[c & 15];
		}
		i += n;
	}
	Out[o] = '\0';
}

extern "C" void Syscall_int_FormatUser(char *Out, size_t Cap, const char *Fmt, const Uint *Args, int NArgs,
                                       tSyscall_ReadUserText Read)
{
	if (Cap == 0)
		return;
	size_t o = 0;
	int next = 0;
	auto put = [&](const char *S, size_t N) {
		for (size_t k = 0; k < N && o + 1 < Cap; k++)
			Out[o++] = S[k];
	};
	for (size_t i = 0; Fmt[i] && o + 1 < Cap;) {
		if (Fmt[i] != '%') {
			put(&Fmt[i], 1);
			i++;
			continue;
		}
		if (Fmt[i + 1] == '%') {
			put("%", 1);
			i += 2;
			continue;
		}
		const Conversion c = ParseConversion(&Fmt[i]);
		const int need = c.Longs == 2 ? 2 : 1;
		const bool number = IsNumber(c);
		const bool string = c.Kind == 's' && c.Longs == 0;
		if ((number || string) && next + need <= NArgs) {
			char piece[160];
			if (string) {
				char text[kMaxUserString];
				const Uint p = Args[next];
				if (p == 0)
					strcpy(text, "(null)");
				else if (!Read(p, text, sizeof(text)))
					strcpy(text, "(inval)");
				snprintf(piece, sizeof(piece), c.Spec, text);
			} else if (c.Longs == 2) {
				snprintf(piece, sizeof(piece), c.Spec,
				         (Uint64)Args[next] | ((Uint64)Args[next + 1] << 32));
			} else {
				snprintf(piece, sizeof(piece), c.Spec, Args[next]);
			}
			next += need;
			put(piece, strlen(piece));
		} else {
			put(&Fmt[i], c.Len);
		}
		i += c.Len ? c.Len : 1;
	}
	Out[o] = '\0';
}
