/*
 * Formatted printing: one engine, vsnprintf, under sprintf, snprintf and the
 * log. Beside the C conversions it knows %p (with a leading asterisk), %P
 * (physical address), %B (True/False), %C (escaped raw bytes), %b (binary)
 * and %ls (UTF-16). Hex digits are always upper case.
 *
 * The engine keeps no state and takes no lock, so the log may call it from
 * interrupt handlers; all scratch space is on the stack. String arguments
 * are checked against the page tables before a byte of them is read, so a
 * bad pointer in a log line prints a marker instead of faulting.
 *
 * The output position counts every character the format asks for, stored
 * or not; it is the result. When maxlen > 0 the buffer is always
 * terminated: after the output, or in its last byte when the output filled
 * or overran it.
 */
#include <kovra.h>
#include <lib_int.h>

namespace {

constexpr char cUCDIGITS[] = "0123456789ABCDEF";

// The padded digits of one numeric conversion are built in a 34-character
// field, so a numeric width above cNumFieldMax is taken as cNumFieldMax (a
// %40d prints like %33d). A value whose digits alone do not fit (64-bit %b)
// is printed from its digit buffer without padding: the clamped width is
// then smaller than the digit count anyway. Nothing is written outside the
// field either way.
constexpr int cNumFieldSize = 34;
constexpr int cNumFieldMax = cNumFieldSize - 1;
// 64 binary digits and a terminator.
constexpr int cDigitBufSize = 65;

class Output {
      public:
	Output(char *Buf, size_t Max) : m_Buf(Buf), m_Max(Max) {}

	void Put(char c)
	{
		if (m_Buf && m_Pos < m_Max)
			m_Buf[m_Pos] = c;
		m_Pos++;
	}
	void Put(const char *Str, size_t Len)
	{
		for (size_t i = 0; i < Len; i++)
			Put(Str[i]);
	}
	void Repeat(char c, int Count)
	{
		for (int i = 0; i < Count; i++)
			Put(c);
	}

	size_t Finish()
	{
		if (m_Buf && m_Max > 0)
			m_Buf[m_Pos < m_Max ? m_Pos : m_Max - 1] = '\0';
		return m_Pos;
	}

      private:
	char *m_Buf;
	size_t m_Max;
	size_t m_Pos = 0;
};

struct Conversion {
	bool bPadLeft = false; // '-': justify left
	char pad = ' ';
	int minSize = 0;
	int precision = -1; // absent
	bool isLong = false;
	bool isLongLong = false;
};

// Digits of Num in Base, most significant first, ending at the terminator
// Buf[cDigitBufSize - 1]. Returns the first digit.
const char *MakeDigits(char (&Buf)[cDigitBufSize], Uint64 Num, int Base)
{
	char *p = &Buf[cDigitBufSize - 1];
	*p = '\0';
	const Uint64 base = (Uint64)Base;
	while (Num >= base) {
		Uint64 rem;
		const Uint64 num = Num;
		Num = DivMod64U(Num, base, &rem);
		if (rem >= base) {
			Debug("rem(%llx) >= base(%x), num=%llx", rem, Base, num);
			ASSERT(rem < base);
		}
		*--p = cUCDIGITS[rem];
	}
	*--p = cUCDIGITS[Num];
	return p;
}

// The common output step: padding from the full length, then at most
// `precision` characters.
void PutField(Output &Out, const Conversion &Conv, int Width, const char *Str, size_t Len)
{
	const int pads = ((size_t)Width > Len && Width > 0) ? Width - (int)Len : 0;
	if (!Conv.bPadLeft)
		Out.Repeat(Conv.pad, pads);
	if (Conv.precision >= 0 && (size_t)Conv.precision < Len)
		Len = (size_t)Conv.precision;
	Out.Put(Str, Len);
	if (Conv.bPadLeft)
		Out.Repeat(Conv.pad, pads);
}

inline void PutField(Output &Out, const Conversion &Conv, const char *Str)
{
	PutField(Out, Conv, Conv.minSize, Str, strlen(Str));
}

// Digits padded on the left to the width; never padded on the right.
void PutNumber(Output &Out, const Conversion &Conv, Uint64 Num, int Base)
{
	char digitBuf[cDigitBufSize];
	const char *digits = MakeDigits(digitBuf, Num, Base);
	const int nDigits = (int)(&digitBuf[cDigitBufSize - 1] - digits);
	const int width = Conv.minSize > cNumFieldMax ? cNumFieldMax : Conv.minSize;
	if (nDigits > cNumFieldMax) {
		PutField(Out, Conv, width, digits, (size_t)nDigits);
		return;
	}
	char tmpBuf[cNumFieldSize];
	int len = 0;
	for (; len < width - nDigits; len++)
		tmpBuf[len] = Conv.pad;
	for (int i = 0; i < nDigits; i++)
		tmpBuf[len++] = digits[i];
	tmpBuf[len] = '\0';
	PutField(Out, Conv, width, tmpBuf, (size_t)len);
}

void PutHexDirect(Output &Out, Uint64 Num)
{
	char digitBuf[cDigitBufSize];
	const char *digits = MakeDigits(digitBuf, Num, 16);
	Out.Put(digits, strlen(digits));
}

// "(inval:*0x<address>)": a string pointer that failed the page check.
void PutInvalidPointer(Output &Out, const void *Ptr)
{
	Out.Put("(inval:*0x", 10);
	PutHexDirect(Out, (tVAddr)Ptr);
	Out.Put(')');
}

void PutUTF16(Output &Out, const Conversion &Conv, const Uint16 *Str)
{
	for (int count = 0; *Str && (Conv.precision < 0 || count < Conv.precision); count++) {
		Uint32 cp;
		Str += ReadUTF16(Str, &cp);
		// A broken surrogate decodes as 0; a NUL would cut the output.
		if (cp == 0)
			cp = 0xFFFD;
		char utf8[5];
		const int len = WriteUTF8(utf8, cp);
		Out.Put(utf8, (size_t)len);
	}
}

void PutEscapedBytes(Output &Out, const Conversion &Conv, const Uint8 *Bytes)
{
	const size_t count = Conv.minSize > 0 ? (size_t)Conv.minSize : 0;
	if (!Lib_int_IsValidBuffer((tVAddr)Bytes, count)) {
		PutField(Out, Conv, "(inval)");
		return;
	}
	if (!Bytes) {
		PutField(Out, Conv, "(null)");
		return;
	}
	for (size_t i = 0; i < count; i++) {
		switch (Bytes[i]) {
		case '\0':
			Out.Put("\\0", 2);
			break;
		case '\\':
			Out.Put("\\\\", 2);
			break;
		default:
			Out.Put((char)Bytes[i]);
			break;
		}
	}
}

// Width and precision digits: saturate rather than overflow an int.
inline int AddDigit(int Value, char c)
{
	const int d = c - '0';
	return Value < 100000000 ? Value * 10 + d : Value;
}

} // namespace

extern "C" size_t vsnprintf(char *s, size_t maxlen, const char *format, va_list args)
{
	Output out(s, maxlen);
	for (char c; (c = *format++) != '\0';) {
		if (c != '%') {
			out.Put(c);
			continue;
		}
		c = *format++;
		if (c == '\0')
			break;
		if (c == '%') {
			out.Put('%');
			continue;
		}
		if (c == 'p') {
			const void *ptr = va_arg(args, void *);
			out.Put("*0x", 3);
			PutHexDirect(out, (tVAddr)ptr);
			continue;
		}

		// Flags, width, precision and length, each once and in this order.
		Conversion conv;
		if (c == '-') {
			conv.bPadLeft = true;
			c = *format++;
		}
		if (c == '0') {
			conv.pad = '0';
			c = *format++;
		}
		if (c == '*') {
			conv.minSize = va_arg(args, int);
			c = *format++;
		}
		else if (c >= '1' && c <= '9') {
			do {
				conv.minSize = AddDigit(conv.minSize, c);
				c = *format++;
			} while (c >= '0' && c <= '9');
		}
		if (c == '.') {
			c = *format++;
			if (c == '*') {
				conv.precision = va_arg(args, int);
				c = *format++;
			}
			else if (c >= '1' && c <= '9') {
				conv.precision = 0;
				do {
					conv.precision = AddDigit(conv.precision, c);
					c = *format++;
				} while (c >= '0' && c <= '9');
			}
		}
		// size_t and ptrdiff_t are int-sized here: 'z' and 't' change nothing.
		if (c == 'z' || c == 't')
			c = *format++;
		if (c == 'l') {
			conv.isLong = true;
			c = *format++;
			if (c == 'l') {
				conv.isLongLong = true;
				c = *format++;
			}
		}
		if (c == '\0')
			break;

		switch (c) {
		case 'd':
		case 'i': {
			const Sint64 v = conv.isLongLong ? va_arg(args, long long) : va_arg(args, int);
			Uint64 magnitude = (Uint64)v;
			if (v < 0) {
				// The sign stands in front of the padded field.
				out.Put('-');
				magnitude = 0 - magnitude;
			}
			PutNumber(out, conv, magnitude, 10);
			break;
		}
		case 'u':
		case 'o':
		case 'b':
		case 'x':
		case 'X': {
			const Uint64 v = conv.isLongLong ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
			const int base = c == 'u' ? 10 : c == 'o' ? 8 : c == 'b' ? 2 : 16;
			PutNumber(out, conv, v, base);
			break;
		}
		case 'P': {
			const Uint64 v = conv.isLongLong ? va_arg(args, unsigned long long) : va_arg(args, tPAddr);
			out.Put("0x", 2);
			PutNumber(out, conv, v, 16);
			break;
		}
		case 'B':
			PutField(out, conv, va_arg(args, int) ? "True" : "False");
			break;
		case 's':
			if (conv.isLong) {
				const Uint16 *str = va_arg(args, const Uint16 *);
				if (!str)
					PutField(out, conv, "(null)");
				else if (!Lib_int_CheckStringPages(str, sizeof(Uint16)))
					PutInvalidPointer(out, str);
				else
					PutUTF16(out, conv, str);
			}
			else {
				const char *str = va_arg(args, const char *);
				if (!str)
					PutField(out, conv, "(null)");
				else if (!Lib_int_CheckStringPages(str, 1))
					PutInvalidPointer(out, str);
				else
					PutField(out, conv, str);
			}
			break;
		case 'C':
			PutEscapedBytes(out, conv, va_arg(args, const Uint8 *));
			break;
		default: {
			// %c and every unknown letter: the argument's low byte.
			const Uint64 v = conv.isLongLong ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
			out.Put((char)(v & 0xFF));
			break;
		}
		}
	}
	return out.Finish();
}

extern "C" int sprintf(char *s, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const size_t len = vsnprintf(s, ~(size_t)0, format, args);
	va_end(args);
	return (int)len;
}

extern "C" int snprintf(char *s, size_t maxlen, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	const size_t len = vsnprintf(s, maxlen, format, args);
	va_end(args);
	return (int)len;
}

extern "C" void itoa(char *buf, Uint64 num, int base, int minLength, char pad)
{
	buf[0] = '\0';
	if (base < 2) {
		Warning("%s:%i - %s: Assertion 'base >= 2' failed", __FILE__, __LINE__, "itoa");
		return;
	}
	if (base > 16) {
		Warning("%s:%i - %s: Assertion 'base <= 16' failed", __FILE__, __LINE__, "itoa");
		return;
	}
	char digitBuf[cDigitBufSize];
	const char *digits = MakeDigits(digitBuf, num, base);
	const int nDigits = (int)(&digitBuf[cDigitBufSize - 1] - digits);
	char *p = buf;
	for (int i = nDigits; i < minLength; i++)
		*p++ = pad;
	strcpy(p, digits);
}
