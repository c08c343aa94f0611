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

inline std::string Q(const std::string &S)
{
	return "'" + S + "'";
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

// False when the image cannot be opened.
inline bool Patch(const std::string &Path, unsigned long long Offset, const void *Data, size_t Len)
{
	FILE *f = fopen64(Path.c_str(), "r+b");
	if (!f)
		return false;
	fseeko64(f, (off64_t)Offset, SEEK_SET);
	fwrite(Data, 1, Len, f);
	fclose(f);
	return true;
}

template <typename T> bool PatchValue(const std::string &Path, unsigned long long Offset, T Value)
{
	return Patch(Path, Offset, &Value, sizeof(Value));
}

template <typename T> T PeekValue(const std::string &Path, unsigned long long Offset)
{
	T v{};
	FILE *f = fopen64(Path.c_str(), "rb");
	if (!f)
		return v;
	fseeko64(f, (off64_t)Offset, SEEK_SET);
	if (fread(&v, 1, sizeof(v), f) != sizeof(v))
		v = T{};
	fclose(f);
	return v;
}

} // namespace imgtools
