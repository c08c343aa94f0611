#!/bin/sh
# Boots a Kovra image in qemu. With a display, a VGA window shows the
# console and the serial line is this terminal (quit: Ctrl-A X). Without
# one, the console's text screen is drawn in this terminal instead (quit:
# Esc 2, then "quit" at the qemu prompt) and the serial line goes to a log.
img=${1:-build/kovra.elf}
mem=${2:-64M}
append=${3:-}
if [ -n "$DISPLAY" ] || [ -n "$WAYLAND_DISPLAY" ]; then
	echo "Booting $img (quit: Ctrl-A X)"
	exec qemu-system-i386 -M pc -smp 1 -m "$mem" -serial mon:stdio \
		-kernel "$img" -append "$append" -no-reboot
fi
log=$(dirname "$img")/com1.log
if [ -t 1 ]; then
	echo "Booting $img in text mode (quit: Esc 2, then quit; serial log: $log)"
	sleep 1
	# The BIOS's graphics modes cannot be drawn in a terminal: stay in text mode.
	exec qemu-system-i386 -M pc -smp 1 -m "$mem" -display curses -serial "file:$log" \
		-kernel "$img" -append "-Vesa:nobios $append" -no-reboot
fi
echo "Booting $img (no display and no terminal: serial line only; quit: Ctrl-A X)"
exec qemu-system-i386 -M pc -smp 1 -m "$mem" -display none -serial mon:stdio \
	-kernel "$img" -append "$append" -no-reboot
