/*
 * Debug-call text from user programs. Nothing here touches user memory
 * except through the reader the caller passes; every write is bounded by
 * the output's capacity.
 */
#include <kovra.h>
#include <syscalls_log.h>

namespace {

constexpr size_t kMaxUserString = 256;

// One conversion of a user format, in the kernel formatter's own order:
// an optional '-', an optional '0', a width of at most two digits, a
// precision of at most two digits, up to two 'l', the conversion character.
// What the formatter would read differently is not taken as a conversion.
struct Conversion {
	char Spec[16]; // "%" .. conversion, NUL-terminated
	size_t Len;    // characters of the format it took
	char Kind;     // the conversion character (0 at the end of the format)
	int Longs;     // count of 'l'
	bool Plain;    // no flag, width, precision or length
};

inline bool IsDigit(char C)
{
	return C >= '0' && C <= '9';
}

Conversion ParseConversion(const char *F)
{
	Conversion c{};
	size_t i = 1;
	if (F[i] == '-')
		i++;
	if (F[i] == '0')
		i++;
	if (F[i] >= '1' && F[i] <= '9')
		i += IsDigit(F[i + 1]) ? 2 : 1;
	if (F[i] == '.') {
		i++;
		if (F[i] >= '1' && F[i] <= '9')
			i += IsDigit(F[i + 1]) ? 2 : 1;
	}
	while (F[i] == 'l' && c.Longs < 2) {
		i++;
		c.Longs++;
	}
	c.Plain = i == 1;
	c.Kind = F[i];
	c.Len = F[i] ? i + 1 : i;
	memcpy(c.Spec, F, c.Len);
	c.Spec[c.Len] = '\0';
	return c;
}
static_assert(sizeof(Conversion{}.Spec) > 1 + 1 + 1 + 2 + 1 + 2 + 2 + 1);

bool IsNumber(const Conversion &C)
{
	if (C.Kind == 'p')
		return C.Plain; // the formatter knows only a bare %p
	if (!C.Kind || !strchr("diuxXobcB", C.Kind))
		return false;
	return C.Longs == 0 || !strchr("cB", C.Kind);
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
