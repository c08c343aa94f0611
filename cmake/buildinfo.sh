#!/bin/sh
# Writes the build banner source; the file is rewritten only when the
# revision changes, so an unchanged tree does not relink.
src=$1
out=$2
rev=$(git -C "$src" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
	rev="$rev-dirty"
fi
num=$(git -C "$src" rev-list --count HEAD 2>/dev/null || echo 0)
host=$(hostname 2>/dev/null || echo unknown)
stamp="/* rev $rev */"
if [ -f "$out" ] && head -n 1 "$out" | grep -qF "$stamp"; then
	exit 0
fi
mkdir -p "$(dirname "$out")"
date=$(date +%Y-%m-%dT%H:%M:%S%z)
cat > "$out.tmp" <<EOT
$stamp
extern "C" const char gsBuildInfo[] =
	"Kovra2 v0.16-pr x86-default\\r\\n"
	"Build $host-$num $date Git $rev";
extern "C" const char gsGitHash[] = "$rev";
extern "C" const int giBuildNumber = $num;
EOT
mv "$out.tmp" "$out"
