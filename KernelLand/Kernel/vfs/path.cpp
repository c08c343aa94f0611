/*
 * Making paths absolute and normalising them.
 *
 * The process's root prefix is kept verbatim at the front; everything after
 * it is normalised lexically in place (the result is never longer than the
 * text it came from): empty and "." components go, ".." drops the last kept
 * component and stops at the root, no trailing "/" is left. Nothing here
 * looks at the file system, so link splicing in the path walk uses the same
 * normaliser on the text it builds.
 *
 * No lock: the directory strings belong to the calling process.
 */
#include <kovra.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_int.h>

namespace {

// Separators after the leading "/" that a path may hold: 254, so at most
// 255 components (empty ones, "." and ".." included).
constexpr size_t kMaxSeparators = 254;

} // namespace

extern "C" bool VFS_int_NormalisePath(char *Buf, size_t PrefixLen)
{
	char *const text = Buf + PrefixLen;
	if (text[0] != '/')
		return false;

	size_t separators = 0;
	for (const char *p = text + 1; *p; p++) {
		if (*p == '/' && ++separators > kMaxSeparators)
			return false;
	}

	// w never passes r: each component kept is written as "/" + name over
	// the separator and name it was read from.
	size_t w = 0;
	const char *r = text + 1;
	for (;;) {
		const char *end = r;
		while (*end && *end != '/')
			end++;
		const size_t len = (size_t)(end - r);
		if (len == 0 || (len == 1 && r[0] == '.')) {
			// dropped
		}
		else if (len == 2 && r[0] == '.' && r[1] == '.') {
			while (w > 0 && text[w - 1] != '/')
				w--;
			if (w > 0)
				w--; // the separator itself
		}
		else {
			text[w++] = '/';
			memmove(text + w, r, len);
			w += len;
		}
		if (!*end)
			break;
		r = end + 1;
	}
	if (w == 0)
		text[w++] = '/';
	text[w] = '\0';
	return true;
}

extern "C" char *VFS_GetAbsPath(const char *Path)
{
	if (!Path)
		return nullptr;
	// Memory-file paths are names, not paths.
	if (Path[0] == '$')
		return strdup(Path);

	const char *chroot = *Threads_GetChroot(nullptr);
	size_t rootLen = chroot ? strlen(chroot) : 0;
	if (rootLen > 0 && chroot[rootLen - 1] == '/')
		rootLen--;
	const char *cwd = *Threads_GetCWD(nullptr);
	if (!cwd)
		cwd = "/";

	const size_t pathLen = strlen(Path);
	const bool relative = Path[0] != '/';
	// A working directory that does not start with "/" gets one, so the
	// text after the prefix always does.
	const bool cwdSlash = relative && cwd[0] != '/';
	const size_t cwdLen = relative ? strlen(cwd) + 1 + (cwdSlash ? 1 : 0) : 0;

	char *buf = (char *)malloc(rootLen + cwdLen + pathLen + 1);
	if (!buf) {
		Log_Warning("VFS", "VFS_GetAbsPath: malloc() returned NULL");
		return nullptr;
	}
	size_t pos = 0;
	memcpy(buf, chroot, rootLen);
	pos += rootLen;
	if (relative) {
		if (cwdSlash)
			buf[pos++] = '/';
		const size_t n = strlen(cwd);
		memcpy(buf + pos, cwd, n);
		pos += n;
		buf[pos++] = '/';
	}
	memcpy(buf + pos, Path, pathLen);
	pos += pathLen;
	buf[pos] = '\0';

	if (!VFS_int_NormalisePath(buf, rootLen)) {
		free(buf);
		return nullptr;
	}
	return buf;
}
