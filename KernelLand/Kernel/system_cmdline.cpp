/*
 * Kovra kernel - text handling for system start.
 *
 * The kernel command line is cut into words in place (each terminator
 * becomes a zero byte), so the words point into the caller's buffer for as
 * long as it lives. The console splitter copies each word down over its own
 * text, which only ever moves characters towards the start of the line, so
 * the write position never passes the read position. Nothing here logs or
 * calls a service: the callers do, which keeps this code testable on its own.
 */
#include <system.h>

namespace {

bool IsCmdBlank(char c) { return c == ' ' || c == '\t'; }
// A console line's newline is a separator, never part of a word.
bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char *FindChar(char *s, char c)
{
	for (; *s; s++)
		if (*s == c)
			return s;
	return nullptr;
}

bool Equal(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

char *EndOf(char *s)
{
	while (*s)
		s++;
	return s;
}

} // namespace

extern "C" {

int System_int_SplitCommandLine(char *Line, char **Argv)
{
	int argc = 0;
	char *p = Line;
	if (!p)
		return 0;
	while (argc < SYSTEM_MAX_ARGS) {
		while (IsCmdBlank(*p))
			p++;
		if (!*p)
			break;
		Argv[argc++] = p;
		if (*p == '"') {
			// Runs to the next unescaped quote; the quote itself ends it.
			p++;
			while (*p && !(*p == '"' && p[-1] != '\\'))
				p++;
		} else {
			while (*p && !IsCmdBlank(*p))
				p++;
		}
		if (!*p)
			break;
		*p++ = '\0';
	}
	return argc;
}

void System_int_ClassifyWord(char *Word, tSystem_Word *Out)
{
	Out->Name = Word;
	Out->Value = nullptr;
	if (Word[0] == '-') {
		char *colon = FindChar(Word + 1, ':');
		Out->Name = Word + 1;
		if (!colon) {
			Out->Kind = SYSWORD_MODULE_NOARGS;
			return;
		}
		*colon = '\0';
		Out->Value = colon + 1;
		Out->Kind = SYSWORD_MODULE;
		return;
	}
	if (Word[0] == '/') {
		Out->Kind = SYSWORD_VFS;
		return;
	}
	char *eq = FindChar(Word, '=');
	if (!eq) {
		Out->Kind = SYSWORD_FLAG;
		return;
	}
	*eq = '\0';
	Out->Value = eq + 1;
	if (Equal(Word, "INIT")) {
		Out->Kind = SYSWORD_INIT;
		if (!*Out->Value)
			Out->Value = nullptr;
		return;
	}
	Out->Kind = SYSWORD_SETTING;
}

void System_int_ParseVFSWord(char *Arg, tSystem_VFSWord *Out)
{
	Out->Path = Arg;
	Out->Target = Out->FSType = Out->Device = nullptr;
	char *eq = FindChar(Arg, '=');
	if (!eq) {
		Out->Kind = SYSVFS_BAD;
		return;
	}
	*eq = '\0';
	char *value = eq + 1;
	if (value[0] == '/') {
		Out->Kind = SYSVFS_LINK;
		Out->Target = value;
		return;
	}
	Out->Kind = SYSVFS_MOUNT;
	Out->FSType = value;
	char *colon = FindChar(value, ':');
	if (colon) {
		*colon = '\0';
		Out->Device = colon + 1;
	} else {
		Out->Device = EndOf(value);
	}
}

int System_int_SplitArgs(char *Line, char **Buffer, tSystem_ArgError Err, void *Ctx)
{
	auto error = [&](const char *fmt, int ch) {
		if (Err)
			Err(Ctx, fmt, ch);
	};
	int count = 0;
	char *r = Line;
	for (;;) {
		while (IsLineBlank(*r))
			r++;
		if (!*r)
			break;
		char *const start = r;
		char *w = r;
		auto put = [&](char c) {
			if (Buffer)
				*w++ = c;
		};
		char quote = 0;
		while (*r) {
			const char c = *r;
			if (quote == '\'') {
				if (c == '\'')
					quote = 0;
				else
					put(c);
				r++;
				continue;
			}
			if (quote == '"') {
				if (c == '"') {
					quote = 0;
					r++;
				} else if (c == '\\') {
					const char n = r[1];
					if (!n) {
						error("err: Trailing '\\' in \" string\n", 0);
						r++;
						break;
					}
					if (n == '"' || n == '\\')
						put(n);
					else
						error("err: Unkown escape '%c'\n", n);
					r += 2;
				} else {
					put(c);
					r++;
				}
				continue;
			}
			if (IsLineBlank(c))
				break;
			if (c == '\'' || c == '"') {
				quote = c;
				r++;
			} else if (c == '\\') {
				const char n = r[1];
				if (!n) {
					error("err: Trailing '\\'\n", 0);
					r++;
					break;
				}
				if (n == '"' || n == '\'' || n == '\\')
					put(n);
				else
					error("err: Unkown escape '%c'\n", n);
				r += 2;
			} else {
				put(c);
				r++;
			}
		}
		if (quote == '\'')
			error("err: Unterminated ' string\n", 0);
		else if (quote == '"')
			error("err: Unterminated \" string\n", 0);
		const bool more = *r != '\0';
		if (more)
			r++;
		if (Buffer) {
			*w = '\0';
			Buffer[count] = start;
		}
		count++;
		if (!more)
			break;
	}
	return count;
}

}
