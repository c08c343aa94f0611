/*
 * In-kernel test suites. A suite is a function registered in the
 * "ktest_suites" section; the test image runs the ones named by the
 * command-line word ktest=name,name,... (or ktest=all), reports
 * "ktest: N passed, N failed" and leaves qemu through isa-debug-exit.
 */
#pragma once

#include <kovra.h>

class KTest {
  public:
	void Check(bool Ok, const char *Expr, const char *File, int Line)
	{
		if (Ok) {
			m_Passed++;
			return;
		}
		m_Failed++;
		LogF("ktest: FAIL %s:%i: %s\r\n", File, Line, Expr);
	}
	void CheckEq(Uint64 Got, Uint64 Want, const char *Expr, const char *File, int Line)
	{
		if (Got == Want) {
			m_Passed++;
			return;
		}
		m_Failed++;
		LogF("ktest: FAIL %s:%i: %s: got 0x%llx, want 0x%llx\r\n", File, Line, Expr, Got, Want);
	}
	int Passed() const { return m_Passed; }
	int Failed() const { return m_Failed; }

  private:
	int m_Passed = 0;
	int m_Failed = 0;
};

struct KTestSuite {
	const char *Name;
	void (*Run)(KTest &t);
	// Suites that end in a panic on purpose run only when named.
	bool bExplicitOnly;
};

#define KTEST_REGISTER(name, explicitOnly)                                                         \
	static void ktest_fn_##name(KTest &t);                                                     \
	__attribute__((used, section("ktest_suites"))) static const KTestSuite ktest_rec_##name = { \
		#name, ktest_fn_##name, explicitOnly};                                              \
	static void ktest_fn_##name(KTest &t)

#define KTEST_SUITE(name) KTEST_REGISTER(name, false)
#define KTEST_PANIC_SUITE(name) KTEST_REGISTER(name, true)

#define KCHECK(cond) t.Check((cond), #cond, __FILE__, __LINE__)
#define KCHECK_EQ(got, want) t.CheckEq((Uint64)(got), (Uint64)(want), #got " == " #want, __FILE__, __LINE__)
