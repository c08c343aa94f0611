#!/bin/sh
# Installs what building and testing Kovra needs on a Debian machine, and
# says what it installs. Tools already present are left alone.
set -e
need=""
have() { command -v "$1" >/dev/null 2>&1; }
have clang || need="$need clang"
have ld.lld || need="$need lld"
have cmake || need="$need cmake"
have ninja || need="$need ninja-build"
have python3 || need="$need python3"
have qemu-system-i386 || need="$need qemu-system-x86"
have grub-file || need="$need grub-common"
[ -d /usr/src/googletest ] || need="$need googletest"
# The console font the kernel's glyph table is made from.
[ -e /usr/share/consolefonts/default8x16.psf.gz ] || need="$need console-data"
# 32-bit host libraries for the unit tests (they run as i386 processes).
[ -e /usr/lib32/libstdc++.so.6 ] && [ -e /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so ] || need="$need g++-multilib"
[ -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-i386.a ] || need="$need libclang-rt-14-dev"
# Disk images for the storage tests: partition tables and FAT volumes.
have sfdisk || need="$need fdisk"
have mkfs.fat || need="$need dosfstools"
have mcopy || need="$need mtools"
# A reference terminal emulator for the VT100 tests.
have tmux || need="$need tmux"
# Linux's key numbers (set 1 make codes), the oracle of the scan code tests.
[ -e /usr/include/linux/input-event-codes.h ] || need="$need linux-libc-dev"
# A GRUB boot CD for the boot-time video mode test.
have grub-mkrescue || need="$need grub-common"
[ -d /usr/lib/grub/i386-pc ] || need="$need grub-pc-bin"
have xorriso || need="$need xorriso"
# ext2 and NTFS images and their checkers; initramfs archives for the Linux peer.
have mke2fs || need="$need e2fsprogs"
have mkntfs || need="$need ntfs-3g"
have setfattr || need="$need attr"
have cpio || need="$need cpio"
# Packet captures and the raw-frame peer of the network tests.
have tshark || need="$need tshark"
have tcpdump || need="$need tcpdump"
[ -d /usr/lib/python3/dist-packages/scapy ] || need="$need python3-scapy"
# ACPI: the AML compiler/disassembler, and the ACPICA sources inside Linux's source package.
have iasl || need="$need acpica-tools"
[ -e /usr/src/linux-source-6.1.tar.xz ] || need="$need linux-source-6.1"
# The Linux i386 peer's packages are fetched with apt-get download (i386).
i386=0
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || i386=1
if [ -z "$need" ] && [ "$i386" = 0 ]; then
	exit 0
fi
echo "install-deps: installing:$need"
if [ "$(id -u)" != 0 ]; then
	echo "install-deps: run as root (or install these packages yourself)" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
[ "$i386" = 0 ] || dpkg --add-architecture i386
apt-get update -q >/dev/null
[ -z "$need" ] || apt-get install -y -q --no-install-recommends $need >/dev/null
echo "install-deps: done"
