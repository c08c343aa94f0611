/*
 * Running host tools from the disk file-system tests: a shell command's
 * exit status and its output (stdout and stderr together), and quoting a
 * path for that shell.
 */
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct Cmd {
	int Status;
	std::string Out;
};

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

// S in single quotes, its own single quotes escaped.
inline std::string Q(const std::string &S)
{
	std::string q = "'";
	for (char c : S)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}
