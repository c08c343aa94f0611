#!/usr/bin/env python3
"""Writes vt100_cases.h, the oracle table of the VT100 parser test.

tmux (a real terminal emulator) runs each case's bytes through `cat` in a
detached W x H pane; the table keeps what `capture-pane -p` shows and the
cursor tmux reports. Only sequences where the kernel's terminal is meant to
behave like tmux belong here; the deliberate differences (erase extents,
cursor addressing with 0, no scrolling on ESC D / M, the deferred scroll
after a line feed, ...) are tested against their own expectations in
vt100_test.cpp. The pane's tty turns LF into CR LF, as the kernel's line
feed also returns the carriage. Run again (python3 gen_vt100_cases.py)
after changing the cases; it needs tmux.
"""

import concurrent.futures
import os
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 20, 6
E = b'\x1b'
DIGITS20 = b'01234567890123456789'

CASES = [
    ("plain text", b'hello'),
    ("line feed returns the carriage", b'ab\ncd'),
    ("CR LF", b'ab\r\ncd'),
    ("carriage return overwrites", b'abcdef\rXY'),
    ("backspace", b'abc\b\bX'),
    ("backspace stops at column 0", b'\b\bA'),
    ("a full row leaves the wrap pending", DIGITS20),
    ("the next character wraps", DIGITS20 + b'abcde'),
    ("carriage return with the wrap pending", DIGITS20 + b'\rX'),
    ("backspace with the wrap pending", DIGITS20 + b'\bX'),
    ("CR LF with the wrap pending", DIGITS20 + b'\r\nX'),
    ("cursor up with the wrap pending", b'\n' + DIGITS20 + E + b'[AX'),
    ("tab to the next multiple of 8", b'ab\tc'),
    ("tab from a multiple of 8", b'01234567\tx'),
    ("cursor position", E + b'[3;5HX'),
    ("cursor home", b'abc' + E + b'[HX'),
    ("cursor row only", E + b'[4HX'),
    ("cursor position with f", E + b'[2;3fX'),
    ("cursor movement", E + b'[4;10H' + E + b'[2AU' + E + b'[3BD' + E + b'[5CF' + E + b'[7DB'),
    ("cursor movement by default 1", E + b'[3;3H' + E + b'[AU' + E + b'[BD' + E + b'[CF' + E + b'[DB'),
    ("cursor movement by 0 moves 1", E + b'[3;3H' + E + b'[0AU' + E + b'[0CF'),
    ("cursor movement stops at the bottom right", E + b'[99BX' + E + b'[99CY'),
    ("cursor movement stops at the top left", E + b'[3;3H' + E + b'[99A' + E + b'[99DZ'),
    ("large counts stop at the edges", E + b'[65536B' + E + b'[65536CZ'),
    ("large counts up and left", E + b'[5;5H' + E + b'[65536A' + E + b'[65536DZ'),
    ("erase to the end of the row", b'abcdefgh' + E + b'[1;4H' + E + b'[K'),
    ("erase to the end of the row with 0", b'abcdefgh' + E + b'[1;4H' + E + b'[0K'),
    ("erase the row", b'abcdefgh\nxyz' + E + b'[1;4H' + E + b'[2K'),
    ("save and restore with ESC 7 and 8", b'ab' + E + b'7' + E + b'[5;5Hcd' + E + b'8X'),
    ("save and restore with CSI s and u", b'ab' + E + b'[s' + E + b'[5;5Hcd' + E + b'[uX'),
    ("next line", b'ab' + E + b'Ecd'),
    ("index", b'ab' + E + b'Dcd'),
    ("reverse index", E + b'[3;3Hab' + E + b'Mcd'),
    ("colours do not move text",
     E + b'[1;31mred' + E + b'[0m ' + E + b'[38;2;1;2;3mx' + E + b'[48;2;4;5;6my' + E + b'[m' + E + b'[91;42mz'),
    ("window title ended by BEL", E + b']0;title\x07after'),
    ("window title ended by ESC backslash", E + b']2;some title' + E + b'\\after'),
    ("character sets are not shown", E + b'(Bab' + E + b')Bcd'),
    ("keypad modes", E + b'=a' + E + b'>b'),
    ("cursor visibility", E + b'[?25lx' + E + b'[?25hy'),
    ("UTF-8 text", 'é€ü×'.encode()),
    ("a cut character before a line feed is dropped", b'\xc3\nA'),
    ("scrolling at the bottom", b'1\n2\n3\n4\n5\n6\n7\n8'),
    ("scrolling a long text", b''.join(b'line %d\n' % i for i in range(12)) + b'end'),
    ("erase then write", b'abcdefgh' + E + b'[1;1H' + E + b'[2K' + b'XY'),
    ("restore after a move past the edge", E + b'[6;20H' + E + b'7' + E + b'[H' + E + b'8Q'),
]


def c_string(b):
    """C literal of b: printable ASCII as is, other bytes as three-digit octal."""
    out = ''
    for x in b:
        ch = chr(x)
        if ch in '"\\':
            out += '\\' + ch
        elif 0x20 <= x < 0x7F:
            out += ch
        else:
            out += '\\%03o' % x
    return '"' + out + '"'


def run_tmux(index, data):
    sock = 'vt100-oracle-%d-%d' % (os.getpid(), index)
    env = dict(os.environ, LANG='C.UTF-8', LC_ALL='C.UTF-8')
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, 'tmux.conf')
        with open(conf, 'w') as f:
            f.write('set -g status off\n')
        path = os.path.join(tmp, 'in.bin')
        with open(path, 'wb') as f:
            f.write(data)
        tmux = ['tmux', '-u', '-L', sock, '-f', conf]
        shell = "cat '%s'; tmux -L '%s' wait-for -S done; exec sleep 60" % (path, sock)
        subprocess.run(tmux + ['new-session', '-d', '-x', str(W), '-y', str(H), shell], env=env, check=True)
        try:
            subprocess.run(tmux + ['wait-for', 'done'], env=env, check=True, timeout=20)
            # The pane's output may still be on its way: read until it stands.
            seen = None
            for _ in range(100):
                screen = subprocess.run(tmux + ['capture-pane', '-p'], env=env, check=True,
                                        capture_output=True).stdout.decode('utf-8')
                cursor = subprocess.run(tmux + ['display', '-p', '#{cursor_x},#{cursor_y}'], env=env,
                                        check=True, capture_output=True, text=True).stdout.strip()
                if seen == (screen, cursor):
                    break
                seen = (screen, cursor)
                time.sleep(0.05)
        finally:
            subprocess.run(tmux + ['kill-server'], env=env)
    lines = screen.split('\n')[:H]
    lines += [''] * (H - len(lines))
    x, y = (int(v) for v in cursor.split(','))
    return [l.rstrip(' ') for l in lines], x, y


def main():
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda c: run_tmux(*c), enumerate(d for _, d in CASES)))
    out = ['// Generated by gen_vt100_cases.py from tmux; do not edit.',
           '#pragma once', '',
           'struct Vt100OracleCase {',
           '\tconst char *name;',
           '\tconst char *bytes;',
           '\tsize_t size;',
           '\tconst char *lines[%d]; // UTF-8, trailing blanks cut' % H,
           '\tint x, y;             // cursor',
           '};',
           'constexpr int kOracleWidth = %d, kOracleHeight = %d;' % (W, H),
           'static const Vt100OracleCase kVt100Oracle[] = {']
    for (name, data), (lines, x, y) in zip(CASES, results):
        shown = ', '.join(c_string(l.encode('utf-8')) for l in lines)
        out.append('\t{"%s", %s, %d, {%s}, %d, %d},' % (name, c_string(data), len(data), shown, x, y))
    out.append('};')
    with open(os.path.join(HERE, 'vt100_cases.h'), 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
