/*
 * Host-side helpers of the disk file-system tests: running the host's
 * tools (mkfs, fsck, debugfs, mtools) and reading, writing and patching
 * image files. Include before host_rename.h (C++ library headers).
 */
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace imgtools
{

using Bytes = std::string;

struct Cmd {
	int Status;
	std::string Out;
};

// Runs Command in sh; its exit status and its output (stderr included).
inline Cmd Sh(const std::string &Command)
{
	FILE *p = popen(("(" + Command + ") 2>&1").c_str(), "r");
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	const int st = pclose(p);
	return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// S in single quotes for that shell, its own single quotes escaped.
inline std::string Q(const std::string &S)
{
	std::string q = "'";
	for (char c : S)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

inline Bytes ReadFile(const std::string &Path)
{
	std::ifstream f(Path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &Path, const Bytes &Data)
{
	std::ofstream f(Path, std::ios::binary | std::ios::trunc);
	f.write(Data.data(), (std::streamsize)Data.size());
}

inline Bytes Pattern(size_t Len, unsigned Seed)
{
	std::mt19937 rng(Seed);
	Bytes b(Len, '\0');
	for (auto &c : b)
		c = (char)(rng() & 0xFF);
	return b;
}

// Writes Len bytes at Offset of an existing image; false when the image
// cannot be opened or takes fewer bytes.
inline bool Patch(const std::string &Path, unsigned long long Offset, const void *Data, size_t Len)
{
	FILE *f = fopen64(Path.c_str(), "r+b");
	if (!f)
		return false;
	const bool ok = fseeko64(f, (off64_t)Offset, SEEK_SET) == 0 && fwrite(Data, 1, Len, f) == Len;
	return fclose(f) == 0 && ok;
}

// Reads Len bytes at Offset; false when the image cannot be opened or
// ends first.
inline bool Peek(const std::string &Path, unsigned long long Offset, void *Out, size_t Len)
{
	FILE *f = fopen64(Path.c_str(), "rb");
	if (!f)
		return false;
	const bool ok = fseeko64(f, (off64_t)Offset, SEEK_SET) == 0 && fread(Out, 1, Len, f) == Len;
	fclose(f);
	return ok;
}

template <typename T> bool PatchValue(const std::string &Path, unsigned long long Offset, T Value)
{
	return Patch(Path, Offset, &Value, sizeof(Value));
}

// Zero when the image cannot be read there.
template <typename T> T PeekValue(const std::string &Path, unsigned long long Offset)
{
	T v{};
	if (!Peek(Path, Offset, &v, sizeof(v)))
		v = T{};
	return v;
}

} // namespace imgtools
