/*
 * UTF-8 and UTF-16 decoding, encoding and comparison.
 *
 * Decoders never read past the end they are given: a NUL ends a UTF-8
 * string and a zero unit (or the unit count) a UTF-16 one, even in the
 * middle of a multi-byte sequence. Malformed input decodes as U+FFFD in
 * UTF-8; overlong forms, encoded surrogates and values above U+10FFFF are
 * malformed, so no text can smuggle in a '.' or '/' through a longer form.
 * A broken surrogate in UTF-16 decodes as 0, which no UTF-8 text yields, so
 * a damaged name never compares equal to anything.
 */
#include <kovra.h>

namespace {

constexpr Uint32 cReplacement = 0xFFFD;
constexpr Uint32 cMaxCodepoint = 0x10FFFF;

inline bool IsContinuation(Uint8 b) { return (b & 0xC0) == 0x80; }

// One character from at most Len bytes of Str. A bad continuation byte is
// consumed with the sequence, but a NUL or the end of the buffer never is.
int DecodeUTF8(const char *Str, size_t Len, Uint32 *Val)
{
	const Uint8 *s = (const Uint8 *)Str;
	if (Len == 0) {
		*Val = 0;
		return 0;
	}
	*Val = cReplacement;
	const Uint8 lead = s[0];
	if (lead < 0x80) {
		*Val = lead;
		return 1;
	}
	if (lead < 0xC0)
		return 1;

	int extra;
	Uint32 cp, minimum;
	if (lead < 0xE0) {
		extra = 1;
		cp = lead & 0x1F;
		minimum = 0x80;
	}
	else if (lead < 0xF0) {
		extra = 2;
		cp = lead & 0x0F;
		minimum = 0x800;
	}
	else if (lead < 0xF8) {
		extra = 3;
		cp = lead & 0x07;
		minimum = 0x10000;
	}
	else {
		// Not a lead byte: skip up to four bytes, stopping at the end.
		int n = 1;
		while (n < 4 && (size_t)n < Len && s[n])
			n++;
		return n;
	}

	for (int i = 1; i <= extra; i++) {
		if ((size_t)i >= Len || s[i] == 0)
			return i;
		if (!IsContinuation(s[i]))
			return i + 1;
		cp = (cp << 6) | (s[i] & 0x3F);
	}
	if (cp >= minimum && cp <= cMaxCodepoint && !(cp >= 0xD800 && cp <= 0xDFFF))
		*Val = cp;
	return extra + 1;
}

// One code point from at most Len units.
int DecodeUTF16(const Uint16 *Str, size_t Len, Uint32 *Codepoint)
{
	const Uint16 first = Str[0];
	if (first < 0xD800 || first > 0xDFFF) {
		*Codepoint = first;
		return 1;
	}
	*Codepoint = 0;
	if (first >= 0xDC00)
		return 1; // lone low surrogate
	if (Len < 2 || Str[1] == 0)
		return 1; // the string ends after the high surrogate
	const Uint16 second = Str[1];
	if (second >= 0xDC00 && second <= 0xDFFF)
		*Codepoint = ((((Uint32)first & 0x3FF) << 10) | ((Uint32)second & 0x3FF)) + 0x10000;
	return 2;
}

} // namespace

extern "C" int ReadUTF8(const char *Str, Uint32 *Val) { return DecodeUTF8(Str, ~(size_t)0, Val); }

extern "C" int ReadUTF8N(const char *Str, size_t Len, Uint32 *Val) { return DecodeUTF8(Str, Len, Val); }

extern "C" int WriteUTF8(char *Str, Uint32 Val)
{
	Uint8 buf[4];
	int len;
	if (Val < 0x80) {
		buf[0] = (Uint8)Val;
		len = 1;
	}
	else if (Val <= 0x7FF) {
		buf[0] = (Uint8)(0xC0 | (Val >> 6));
		buf[1] = (Uint8)(0x80 | (Val & 0x3F));
		len = 2;
	}
	else if (Val <= 0xFFFF) {
		buf[0] = (Uint8)(0xE0 | (Val >> 12));
		buf[1] = (Uint8)(0x80 | ((Val >> 6) & 0x3F));
		buf[2] = (Uint8)(0x80 | (Val & 0x3F));
		len = 3;
	}
	else if (Val <= cMaxCodepoint) {
		buf[0] = (Uint8)(0xF0 | (Val >> 18));
		buf[1] = (Uint8)(0x80 | ((Val >> 12) & 0x3F));
		buf[2] = (Uint8)(0x80 | ((Val >> 6) & 0x3F));
		buf[3] = (Uint8)(0x80 | (Val & 0x3F));
		len = 4;
	}
	else
		return 0;
	if (Str) {
		for (int i = 0; i < len; i++)
			Str[i] = (char)buf[i];
	}
	return len;
}

extern "C" int strpos8(const char *Str, Uint32 Search)
{
	if (!Str[0])
		return -1;
	if (Search < 128)
		return strpos(Str, (char)Search);
	for (int pos = 0; Str[pos];) {
		Uint32 cp;
		const int len = ReadUTF8(Str + pos, &cp);
		if (cp == Search)
			return pos;
		pos += len;
	}
	return -1;
}

extern "C" int ReadUTF16(const Uint16 *Str16, Uint32 *Codepoint) { return DecodeUTF16(Str16, 2, Codepoint); }

extern "C" size_t UTF16_ConvertToUTF8(size_t DestLen, char *Dest, size_t SrcLen, const Uint16 *Source)
{
	size_t in = 0, out = 0;
	bool full = false;
	while (in < SrcLen && Source[in]) {
		Uint32 cp;
		in += DecodeUTF16(Source + in, SrcLen - in, &cp);
		if (!Dest || full)
			continue;
		if (cp == 0)
			cp = 0xFFFD;
		char utf8[4];
		const size_t len = (size_t)WriteUTF8(utf8, cp);
		// Whole characters only, and always room for the terminator.
		if (out + len >= DestLen) {
			full = true;
			continue;
		}
		for (size_t i = 0; i < len; i++)
			Dest[out++] = utf8[i];
	}
	if (Dest && DestLen > 0)
		Dest[out] = '\0';
	return in;
}

extern "C" int UTF16_CompareWithUTF8Ex(size_t Str16Len, const Uint16 *Str16, const char *Str8, int bCaseInsensitive)
{
	// An empty name equals only an empty name.
	const bool empty16 = Str16Len == 0 || Str16[0] == 0;
	const bool empty8 = Str8[0] == '\0';
	if (empty16)
		return empty8 ? 0 : -1;
	if (empty8)
		return 1;

	size_t used16 = 0, used8 = 0;
	for (;;) {
		Uint32 c16, c8;
		used16 += DecodeUTF16(Str16 + used16, Str16Len - used16, &c16);
		used8 += ReadUTF8(Str8 + used8, &c8);
		if (bCaseInsensitive) {
			c16 = (Uint32)toupper((int)c16);
			c8 = (Uint32)toupper((int)c8);
		}
		if (c16 != c8)
			return c16 < c8 ? -1 : 1;
		if (used16 >= Str16Len || Str16[used16] == 0 || Str8[used8] == '\0')
			break;
	}
	const bool end16 = used16 >= Str16Len || Str16[used16] == 0;
	const bool end8 = Str8[used8] == '\0';
	if (end16)
		return end8 ? 0 : -1;
	return 1;
}

extern "C" int UTF16_CompareWithUTF8(size_t Str16Len, const Uint16 *Str16, const char *Str8)
{
	return UTF16_CompareWithUTF8Ex(Str16Len, Str16, Str8, 0);
}

extern "C" int UTF16_CompareWithUTF8CI(size_t Str16Len, const Uint16 *Str16, const char *Str8)
{
	return UTF16_CompareWithUTF8Ex(Str16Len, Str16, Str8, 1);
}
