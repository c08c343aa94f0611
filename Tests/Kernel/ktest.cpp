/*
 * Runner of the in-kernel suites (test image only). Selection comes from
 * the command-line word ktest=...; without it the image boots as usual.
 */
#include "ktest.h"

extern "C" const KTestSuite gKTestSuites[], gKTestSuitesEnd[];

namespace {

constexpr Uint16 kDebugExitPort = 0xF4;
constexpr Uint32 kExitPass = 0x10; // qemu exits with (value << 1) | 1
constexpr Uint32 kExitFail = 0x11;

// Finds "ktest=" at the start of a word; returns the list after it.
const char *FindSelection(const char *CmdLine, size_t *Len)
{
	for (const char *p = CmdLine; p && *p; p++) {
		if ((p == CmdLine || p[-1] == ' ') && strncmp(p, "ktest=", 6) == 0) {
			const char *list = p + 6;
			size_t n = 0;
			while (list[n] && list[n] != ' ')
				n++;
			*Len = n;
			return list;
		}
	}
	return nullptr;
}

bool Selected(const KTestSuite &Suite, const char *List, size_t Len)
{
	const size_t nameLen = strlen(Suite.Name);
	for (size_t pos = 0; pos < Len;) {
		size_t end = pos;
		while (end < Len && List[end] != ',')
			end++;
		const size_t wordLen = end - pos;
		if (wordLen == 3 && strncmp(List + pos, "all", 3) == 0 && !Suite.bExplicitOnly)
			return true;
		if (wordLen == nameLen && strncmp(List + pos, Suite.Name, nameLen) == 0)
			return true;
		pos = end + 1;
	}
	return false;
}

} // namespace

extern "C" void KTest_Main(const char *CommandLine)
{
	size_t len = 0;
	const char *list = FindSelection(CommandLine, &len);
	if (!list)
		return;

	KTest t;
	int ran = 0;
	for (const KTestSuite *s = gKTestSuites; s < gKTestSuitesEnd; s++) {
		if (!Selected(*s, list, len))
			continue;
		LogF("ktest: suite %s\r\n", s->Name);
		const int failedBefore = t.Failed();
		s->Run(t);
		LogF("ktest: suite %s %s\r\n", s->Name, t.Failed() == failedBefore ? "ok" : "FAILED");
		ran++;
	}
	if (ran == 0)
		LogF("ktest: no suite matches '%.*s'\r\n", (int)len, list);
	LogF("ktest: %i passed, %i failed\r\n", t.Passed(), t.Failed() + (ran == 0 ? 1 : 0));
	outd(kDebugExitPort, t.Failed() == 0 && ran > 0 ? kExitPass : kExitFail);
}
