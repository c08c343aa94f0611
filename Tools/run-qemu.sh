#!/bin/sh
# Boots a Kovra image in qemu with the serial console on this terminal.
# A VGA window opens where a display exists. Quit with Ctrl-A X.
img=${1:-build/kovra.elf}
mem=${2:-64M}
append=${3:-}
display="-display none"
if [ -n "$DISPLAY" ] || [ -n "$WAYLAND_DISPLAY" ]; then
	display=""
fi
echo "Booting $img (quit: Ctrl-A X)"
exec qemu-system-i386 -M pc -smp 1 -m "$mem" $display -serial mon:stdio \
	-kernel "$img" -append "$append" -no-reboot
