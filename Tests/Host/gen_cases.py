#!/usr/bin/env python3
"""Writes the oracle tables of the UTF and calendar tests.

utf_cases.h takes its answers from Python's codecs and date_cases.h from
datetime; run this again (python3 gen_cases.py) after changing the inputs.
Python decides what is valid and what a valid sequence means. What the
kernel does with a malformed sequence (U+FFFD, and how many bytes or units
it consumes) is its own rule, written out in `kernel_invalid_utf8_length`
and `kernel_utf16_units` below.
"""

import datetime
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20240611)


def c_bytes(b):
    return '"' + ''.join('\\x%02x' % x for x in b) + '"'


# ---- UTF-8 decoding ------------------------------------------------------------

def python_first_char(b):
    """(code point, length) of the valid character b starts with, or None."""
    for n in range(1, 5):
        try:
            s = b[:n].decode('utf-8')
        except UnicodeDecodeError:
            continue
        if len(s) == 1:
            return ord(s), n
        return None
    return None


def kernel_invalid_utf8_length(b):
    """Bytes the kernel consumes for a malformed sequence at the start of b
    (b ends where the string or the buffer does)."""
    lead = b[0]
    if lead < 0xC0:
        return 1
    if lead >= 0xF8:
        return min(4, len(b))
    extra = 1 if lead < 0xE0 else 2 if lead < 0xF0 else 3
    for i in range(1, extra + 1):
        if i >= len(b):
            return i
        if b[i] & 0xC0 != 0x80:
            return i + 1
    return extra + 1


def utf8_case(raw, limit=None):
    """raw: the bytes in memory (a NUL follows them); limit: the length given
    to ReadUTF8N, None for ReadUTF8, which stops at the first NUL."""
    n = len(raw) if limit is None else limit
    if n == 0:
        return (raw, limit, 0, 0)
    if raw[0] == 0:
        return (raw, limit, 0, 1)
    avail = raw[:n]
    if 0 in avail:
        avail = avail[:avail.index(0)]
    valid = python_first_char(avail)
    if valid:
        return (raw, limit, valid[0], valid[1])
    return (raw, limit, 0xFFFD, kernel_invalid_utf8_length(avail))


def utf8_decode_cases():
    cases = []
    cps = [0x01, 0x2E, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000, 0xFFFD,
           0xFFFF, 0x10000, 0x1F600, 0x10FFFF]
    cps += [rng.randrange(0x80, 0x800) for _ in range(20)]
    cps += [rng.choice([rng.randrange(0x800, 0xD800), rng.randrange(0xE000, 0x10000)]) for _ in range(20)]
    cps += [rng.randrange(0x10000, 0x110000) for _ in range(20)]
    for cp in cps:
        cases.append(utf8_case(chr(cp).encode('utf-8') + b'Z'))
    malformed = [
        b'\x80', b'\xbf', b'\x80\x80',                       # continuation as first byte
        b'\xc0\xae', b'\xc1\xbf', b'\xc0\x80',               # overlong 2-byte
        b'\xe0\x80\xae', b'\xe0\x9f\xbf',                    # overlong 3-byte
        b'\xf0\x80\x80\xae', b'\xf0\x8f\xbf\xbf',            # overlong 4-byte
        b'\xed\xa0\x80', b'\xed\xbf\xbf', b'\xed\xb2\x80',   # encoded surrogates
        b'\xf4\x90\x80\x80', b'\xf5\x80\x80\x80', b'\xf7\xbf\xbf\xbf',  # above U+10FFFF
        b'\xf8\x88\x80\x80\x80', b'\xfc\x84\x80\x80\x80\x80', b'\xfe', b'\xff\x41\x42\x43\x44',
        b'\xc3A', b'\xe2AB', b'\xe2\x82A', b'\xf0\x9fA', b'\xf0\x9f\x98A',  # bad continuation
        b'\xc3\xc3\xa9', b'\xe2\xe2\x82\xac',
    ]
    for m in malformed:
        cases.append(utf8_case(m + b'Z'))
    # A NUL inside a sequence ends it, and is never stepped over.
    for m in [b'\xc3\x00\xa9', b'\xe2\x00\x82\xac', b'\xe2\x82\x00\xac', b'\xf0\x9f\x98\x00\x80',
              b'\xf0\x00', b'\xff\x00\x41', b'\xfe\x41\x00\x42', b'\x00\x41']:
        cases.append(utf8_case(m))
    # Bounded reads stop at the length.
    for m, n in [(b'\xe2\x82\xac', 2), (b'\xe2\x82\xac', 1), (b'\xe2\x82\xac', 3), (b'\xf0\x9f\x98\x80', 3),
                 (b'\xc3\xa9', 1), (b'\xff\x41\x42', 2), (b'A', 0), (b'\xc3\xa9', 2), (b'\x41\x42', 1)]:
        cases.append(utf8_case(m, n))
    return cases


_valid_strings = None


def utf8_valid_strings():
    global _valid_strings
    if _valid_strings is None:
        _valid_strings = make_valid_strings()
    return _valid_strings


def make_valid_strings():
    words = ['plain ascii', 'na\u00efve caf\u00e9', '\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8',
             'emoji \U0001F600\U0001F680 end', '\U0010FFFF\U00010000\uFFFF\u0800\u07FF\u0080']
    for _ in range(10):
        words.append(''.join(chr(rng.choice([rng.randrange(0x20, 0x7F), rng.randrange(0xA0, 0x800),
                                             rng.randrange(0x800, 0xD800), rng.randrange(0x10000, 0x110000)]))
                             for _ in range(rng.randrange(1, 12))))
    return words


# ---- UTF-8 encoding --------------------------------------------------------------

def utf8_encode_cases():
    cps = [0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF]
    cps += [rng.randrange(0, 0x110000) for _ in range(40)]
    out = [(cp, chr(cp).encode('utf-8', 'surrogatepass')) for cp in cps]
    out += [(0x110000, b''), (0x7FFFFFFF, b''), (0xFFFFFFFF, b'')]
    return out


# ---- UTF-16 --------------------------------------------------------------------------

def kernel_utf16_units(units):
    """Code points the kernel reads from a zero-terminated unit list: a high
    surrogate takes the unit after it (unless that is the terminator) and a
    broken pair reads as 0, written out as U+FFFD."""
    out, i = [], 0
    while units[i] != 0:
        u = units[i]
        if not 0xD800 <= u <= 0xDFFF:
            out.append(u)
            i += 1
        elif u >= 0xDC00 or units[i + 1] == 0:
            out.append(0xFFFD)
            i += 1
        elif 0xDC00 <= units[i + 1] <= 0xDFFF:
            out.append((((u & 0x3FF) << 10) | (units[i + 1] & 0x3FF)) + 0x10000)
            i += 2
        else:
            out.append(0xFFFD)
            i += 2
    return out, i


def utf16_units(s):
    b = s.encode('utf-16-le', 'surrogatepass')
    return [b[i] | b[i + 1] << 8 for i in range(0, len(b), 2)]


def utf16_cases():
    texts = utf8_valid_strings() + ['', 'A', '\U0001F600']
    cases = []
    for t in texts:
        units = utf16_units(t) + [0]
        # The oracle for well-formed text: Python's own UTF-16 decoder.
        expect = bytes(units_to_bytes(units[:-1])).decode('utf-16-le').encode('utf-8')
        assert kernel_utf16_units(units)[1] == len(units) - 1
        cases.append((units, expect))
    broken = [[0xD800, 0], [0xDC00, 0x41, 0], [0x41, 0xD83D, 0], [0xD83D, 0x41, 0x42, 0],
              [0xD83D, 0xD83D, 0xDE00, 0], [0xDE00, 0xD83D, 0]]
    for units in broken:
        cps, _ = kernel_utf16_units(units)
        cases.append((units, ''.join(chr(c) for c in cps).encode('utf-8')))
    return cases


def units_to_bytes(units):
    for u in units:
        yield u & 0xFF
        yield u >> 8


def ascii_upper(s):
    return ''.join(c.upper() if 'a' <= c <= 'z' else c for c in s)


def sign(a, b):
    return (a > b) - (a < b)


def compare_cases():
    names = ['', 'a', 'ab', 'abc', 'abd', 'ABC', 'Abc', 'readme.txt', 'README.TXT', 'caf\u00e9', 'CAF\u00c9',
             'caf\u00e9s', '\U0001F600', '\U0001F600x', '\uFFFF', '\u00ff', 'z', 'Z', 'a\U0001F600',
             '\u65e5\u672c', '\u65e5']
    pairs = [(a, b) for a in names for b in names]
    rng.shuffle(pairs)
    out = []
    for a, b in pairs[:260]:
        out.append((utf16_units(a), b.encode('utf-8'), sign(a, b), sign(ascii_upper(a), ascii_upper(b))))
    return out


def write_utf():
    lines = ['// Generated by gen_cases.py from Python\'s codecs; do not edit.', '#pragma once', '']
    lines.append('struct Utf8DecodeCase {\n\tconst char *bytes;\n\tsize_t size;\n\tint limit; // -1: ReadUTF8\n'
                 '\tUint32 cp;\n\tint used;\n};')
    lines.append('static const Utf8DecodeCase kUtf8Decode[] = {')
    for raw, limit, cp, used in utf8_decode_cases():
        lines.append('\t{%s, %d, %d, 0x%X, %d},' % (c_bytes(raw), len(raw), -1 if limit is None else limit, cp, used))
    lines.append('};\n')
    lines.append('static const char *const kUtf8Valid[] = {')
    for w in utf8_valid_strings():
        lines.append('\t%s,' % c_bytes(w.encode('utf-8')))
    lines.append('};\n')
    lines.append('static const Uint32 kUtf8ValidCodepoints[][16] = {')
    for w in utf8_valid_strings():
        lines.append('\t{%s},' % ', '.join('0x%X' % ord(c) for c in w))
    lines.append('};\n')
    lines.append('struct Utf8EncodeCase {\n\tUint32 cp;\n\tconst char *bytes;\n\tint size;\n};')
    lines.append('static const Utf8EncodeCase kUtf8Encode[] = {')
    for cp, b in utf8_encode_cases():
        lines.append('\t{0x%X, %s, %d},' % (cp, c_bytes(b), len(b)))
    lines.append('};\n')
    lines.append('struct Utf16Case {\n\tUint16 units[24];\n\tconst char *utf8;\n};')
    lines.append('static const Utf16Case kUtf16[] = {')
    for units, b in utf16_cases():
        assert len(units) <= 24
        lines.append('\t{{%s}, %s},' % (', '.join('0x%X' % u for u in units), c_bytes(b)))
    lines.append('};\n')
    lines.append('struct CompareCase {\n\tUint16 name16[16];\n\tsize_t len16;\n\tconst char *name8;\n'
                 '\tint exact;\n\tint nocase;\n};')
    lines.append('static const CompareCase kCompare[] = {')
    for u, b, exact, nocase in compare_cases():
        lines.append('\t{{%s}, %d, %s, %d, %d},' % (', '.join('0x%X' % x for x in u + [0]), len(u), c_bytes(b),
                                                     exact, nocase))
    lines.append('};')
    with open(os.path.join(HERE, 'utf_cases.h'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


# ---- Calendar ----------------------------------------------------------------------------

def write_dates():
    epoch = datetime.datetime(1970, 1, 1)
    dates = [datetime.datetime(1970, 1, 1), datetime.datetime(1970, 12, 31, 23, 59, 59),
             datetime.datetime(1972, 2, 29, 12), datetime.datetime(1999, 12, 31, 23, 59, 59),
             datetime.datetime(2000, 1, 1), datetime.datetime(2000, 2, 28), datetime.datetime(2000, 2, 29),
             datetime.datetime(2000, 3, 1), datetime.datetime(2000, 12, 31), datetime.datetime(2001, 1, 1),
             datetime.datetime(2004, 2, 29, 6, 7, 8), datetime.datetime(2038, 1, 19, 3, 14, 7),
             datetime.datetime(2038, 1, 19, 3, 14, 8), datetime.datetime(2099, 12, 31, 23, 59, 59),
             datetime.datetime(2100, 2, 28), datetime.datetime(2100, 3, 1), datetime.datetime(2400, 2, 29),
             datetime.datetime(1900, 3, 1), datetime.datetime(1969, 12, 31, 23, 59, 59)]
    for _ in range(60):
        dates.append(datetime.datetime(1970, 1, 1) + datetime.timedelta(
            seconds=rng.randrange(0, int((datetime.datetime(2100, 1, 1) - epoch).total_seconds()))))
    lines = ['// Generated by gen_cases.py from Python\'s datetime; do not edit.', '#pragma once', '',
             'struct DateCase {\n\tint year, month, day, hrs, mins, sec; // month and day from 1\n'
             '\tSint64 ms;\n};', 'static const DateCase kDates[] = {']
    for d in dates:
        ms = (d - epoch) // datetime.timedelta(milliseconds=1)
        lines.append('\t{%d, %d, %d, %d, %d, %d, %dLL},' % (d.year, d.month, d.day, d.hour, d.minute, d.second, ms))
    lines.append('};')
    with open(os.path.join(HERE, 'date_cases.h'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    write_utf()
    write_dates()
