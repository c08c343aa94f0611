#!/bin/sh
# Makes the NTFS test volume for one cluster size with the host's ntfs-3g:
# mkntfs on a sparse file, then the FUSE mount for directories, deletions,
# hard links, DOS names and compression, then ntfsfallocate. The host tests
# and the boot scenario share it. Cached: an image made by this very
# script (its checksum in OUT.img.sum) is kept.
#
#   gen_ntfs_image.sh OUT.img CLUSTER_BYTES
set -eu
out=$1
cs=$2
sum=$(sha1sum "$0" | cut -d' ' -f1)
made() { [ -s "$out" ] && [ "$(cat "$out.sum" 2>/dev/null)" = "$sum" ]; }
made && exit 0
dir=$(dirname "$out")
mkdir -p "$dir"
# One builder per image; others wait and then find it made.
exec 9>"$out.lock"
flock 9
made && exit 0
rm -f "$out" "$out.sum"

tmp=$(mktemp -d "$dir/gen.XXXXXX")
mnt=$tmp/mnt
img=$tmp/v.img
mkdir "$mnt"
cleanup() {
	mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
	rm -rf "$tmp"
}
trap cleanup EXIT

truncate -s 32M "$img"
mkntfs -F -f -q -c "$cs" "$img" >/dev/null 2>&1
ntfs-3g -o compression "$img" "$mnt"

# Deterministic bytes: a counter run through sha256 blocks.
bytes() { # seed count
	python3 -c 'import hashlib,sys
s,n=sys.argv[1].encode(),int(sys.argv[2]);o=bytearray();i=0
while len(o)<n:o+=hashlib.sha256(s+i.to_bytes(4,"little")).digest();i+=1
sys.stdout.buffer.write(o[:n])' "$1" "$2"
}

printf 'hello ntfs\n' >"$mnt/hello.txt"
: >"$mnt/empty"
bytes big 3145805 >"$mnt/big.bin"
mkdir -p "$mnt/sub/deeper/deepest"
bytes nested 102403 >"$mnt/sub/deeper/nested.bin"
printf 'deep\n' >"$mnt/sub/deeper/deepest/leaf.txt"
printf 'long and short\n' >"$mnt/Long File Name.txt"
setfattr -n system.ntfs_dos_name -v "LONGFI~1.TXT" "$mnt/Long File Name.txt"
ln "$mnt/Long File Name.txt" "$mnt/sub/hard link.txt"
ln "$mnt/hello.txt" "$mnt/hello again.txt"
# A file with holes: none at the start, one in the middle, one at the end.
bytes sparse 5000 >"$mnt/sparse.bin"
dd if=/dev/zero of="$mnt/sparse.bin" bs=1 count=0 seek=2000000 status=none
printf 'after the hole' >>"$mnt/sparse.bin"
truncate -s 3000000 "$mnt/sparse.bin"
mkdir "$mnt/packed"
setfattr -n system.ntfs_attrib_be -v 0x00000800 "$mnt/packed"
yes 'compressible line' | head -c 300000 >"$mnt/packed/squeezed.txt"
printf 'stale bytes\n' >"$mnt/falloc.bin"

# Names that sort apart once up-cased through $UpCase, not by ASCII.
mkdir "$mnt/many"
for p in a B é É Ê ü Ü Ω ω Ж ж 日 😀 z _ 0; do
	for i in $(seq 1 32); do
		printf '%s' "$p$i" >"$mnt/many/${p}name $i.txt"
	done
done
# So many names for one record that they spill into extension records
# behind an attribute list; the data stays in the base record.
mkdir "$mnt/links"
bytes linked 5000 >"$mnt/links/target"
for i in $(seq 1 60); do ln "$mnt/links/target" "$mnt/links/a fairly long hard link name number $i"; done
# POSIX names that differ only in case.
mkdir "$mnt/cases"
printf lower >"$mnt/cases/mixed"
printf upper >"$mnt/cases/MIXED"

# 600 files, then 450 of them gone: index blocks freed and reused.
mkdir "$mnt/deleted"
for i in $(seq 1 600); do : >"$mnt/deleted/entry number $i"; done
for i in $(seq 1 600); do
	[ "$i" -le 150 ] || rm "$mnt/deleted/entry number $i"
done

umount "$mnt"
# Without compression enabled, allocation follows each write.
ntfs-3g "$img" "$mnt"
# Two files appended to in turns: each ends up in many runs.
mkdir "$mnt/frag"
for i in $(seq 1 8); do
	bytes "one$i" $((cs * 2 + 1808)) >>"$mnt/frag/one.bin"
	bytes "two$i" $((cs * 2 + 1808)) >>"$mnt/frag/two.bin"
done
# Freed clusters full of text, for the fallocate below to take again.
yes 'stale stale stale' | head -c 400000 >"$mnt/garbage"
rm "$mnt/garbage"

umount "$mnt"
# Clusters allocated but never written: ntfscat reads zeros there.
ntfsfallocate -f -l 200000 "$img" /falloc.bin >/dev/null 2>&1
mv "$img" "$out"
echo "$sum" >"$out.sum"
