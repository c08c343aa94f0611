// The clock's arithmetic held against Python's integers (clock_cases.h from
// gen_clock_cases.py), and the limits of the backtrace's frame walk on a
// fake address space.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "host_rename.h"
#include <kovra.h>
#include <archtime.h>
#include <backtrace.h>

#include "clock_cases.h"

namespace {

// Above this rate the product is shrunk first, so the last digit may differ.
constexpr Uint64 kShrinkRate = ~0ull / kTime_TickMs;

TEST(ClockInterpolate, MatchesExactArithmetic)
{
	for (const auto &c : kInterpCases) {
		const Uint64 got = Time_int_Interpolate(c.counter, c.base, c.perTick);
		if (c.perTick > kShrinkRate)
			EXPECT_NEAR((double)got, (double)c.ms, 1.0) << c.counter << " " << c.base << " " << c.perTick;
		else
			EXPECT_EQ(got, c.ms) << c.counter << " " << c.base << " " << c.perTick;
		EXPECT_LT(got, kTime_TickMs);
	}
}

TEST(ClockInterpolate, TickEdges)
{
	const Uint64 per = 1500000000, base = 7777;
	// Before any rate is known nothing is added.
	EXPECT_EQ(Time_int_Interpolate(123456789, 0, 0), 0u);
	// At the tick itself, halfway, and just before the next one.
	EXPECT_EQ(Time_int_Interpolate(base, base, per), 0u);
	EXPECT_EQ(Time_int_Interpolate(base + per / 2, base, per), 250u);
	EXPECT_EQ(Time_int_Interpolate(base + per - 1, base, per), 499u);
	// A late tick: held below the value the tick will set.
	EXPECT_EQ(Time_int_Interpolate(base + per, base, per), 499u);
	EXPECT_EQ(Time_int_Interpolate(base + 10 * per, base, per), 499u);
	// The counter wrapping between two readings.
	EXPECT_EQ(Time_int_Interpolate(per / 2 - 1, ~0ull, per), 250u);
}

TEST(ClockInterpolate, NeverGoesBackAcrossATick)
{
	const Uint64 per = 1193182;
	Sint64 timestamp = 0, last = 0;
	Uint64 base = 1ull << 40;
	for (int tick = 0; tick < 3; tick++) {
		// The tick arrives 20% late each time.
		for (Uint64 d = 0; d < per * 6 / 5; d += per / 97) {
			const Sint64 now = timestamp + (Sint64)Time_int_Interpolate(base + d, base, per);
			EXPECT_GE(now, last);
			last = now;
		}
		timestamp += (Sint64)kTime_TickMs;
		base += per * 6 / 5;
	}
}

TEST(ClockMicroCycles, MatchesExactArithmetic)
{
	for (const auto &c : kMicroCases)
		EXPECT_EQ(Time_int_MicroCycles(c.us, c.perTick), c.cycles) << c.us << " " << c.perTick;
}

TEST(ClockPerTickFromPIT, MatchesExactArithmetic)
{
	for (const auto &c : kPITCases)
		EXPECT_EQ(Time_int_PerTickFromPIT(c.cycles, c.counts), c.perTick) << c.cycles << " " << c.counts;
	EXPECT_EQ(Time_int_PerTickFromPIT(12345, 0), 0u);
}

// ---- Backtrace walk --------------------------------------------------------------

struct FakeSpace {
	std::set<Uint32> mappedPages;
	std::map<Uint32, Uint32> words;
	int reads = 0;

	void Map(Uint32 Addr) { mappedPages.insert(Addr >> 12); }
	void Frame(Uint32 Addr, Uint32 Next, Uint32 Ret)
	{
		Map(Addr);
		Map(Addr + 7);
		words[Addr] = Next;
		words[Addr + 4] = Ret;
	}
	auto Reader()
	{
		return [this](Uint32 Addr, Uint32 *Next, Uint32 *Ret) {
			if (!mappedPages.count(Addr >> 12) || !mappedPages.count((Addr + 7) >> 12))
				return false;
			reads++;
			*Next = words[Addr];
			*Ret = words[Addr + 4];
			return true;
		};
	}
};

std::vector<Uint32> Walk(FakeSpace &Space, Uint32 Ebp, bool User, int *Count)
{
	Uint32 rets[Backtrace::kMaxFrames] = {};
	*Count = Backtrace::Walk(Ebp, User, Space.Reader(), rets);
	return std::vector<Uint32>(rets, rets + (*Count > 0 ? *Count : 0));
}

TEST(BacktraceWalk, FollowsTheChainUntilAnUnmappedFrame)
{
	FakeSpace s;
	s.Frame(0xC0010000, 0xC0010100, 0x1);
	s.Frame(0xC0010100, 0xC0010200, 0x2);
	s.Frame(0xC0010200, 0x00000000, 0x3); // page 0 is not mapped
	int n;
	EXPECT_EQ(Walk(s, 0xC0010000, false, &n), (std::vector<Uint32>{1, 2, 3}));
	EXPECT_EQ(n, 3);
}

TEST(BacktraceWalk, CutsALoopAtEightFrames)
{
	FakeSpace s;
	s.Frame(0xC0020000, 0xC0020000, 0x55);
	int n;
	EXPECT_EQ(Walk(s, 0xC0020000, false, &n), std::vector<Uint32>(8, 0x55));
}

TEST(BacktraceWalk, ChecksBothEndsOfEachFrame)
{
	FakeSpace s;
	// The frame's second word lies on the next, unmapped page.
	s.Map(0xC0030FFC);
	int n;
	Walk(s, 0xC0030FFC, false, &n);
	EXPECT_EQ(n, -1);
	EXPECT_EQ(s.reads, 0);

	s.Frame(0xC0031000, 0xC0032FFC, 0x9);
	s.Map(0xC0032FFC);
	EXPECT_EQ(Walk(s, 0xC0031000, false, &n), (std::vector<Uint32>{9}));
}

TEST(BacktraceWalk, UserFramesNeverReachKernelMemory)
{
	struct {
		Uint32 next;
		int count;
	} const cases[] = {
		{0xC0040000, 1}, // straight into the kernel
		{0xBFFFFFFC, 1}, // straddles the boundary
		{0xBFFFFFF8, 2}, // the last frame wholly below it
	};
	for (const auto &c : cases) {
		FakeSpace s;
		s.Frame(0x08050000, c.next, 0x100);
		s.Frame(c.next, 0, 0x200);
		s.Frame(0xC0040000, 0, 0x300);
		int n;
		Walk(s, 0x08050000, true, &n);
		EXPECT_EQ(n, c.count) << std::hex << c.next;
	}
	// A user walk that starts in the kernel is refused outright.
	FakeSpace s;
	s.Frame(0xC0040000, 0, 0x300);
	int n;
	Walk(s, 0xC0040000, true, &n);
	EXPECT_EQ(n, -1);
	EXPECT_EQ(s.reads, 0);
}

TEST(BacktraceWalk, KernelFramesStopBelowThePageTableWindow)
{
	FakeSpace s;
	// The next frame's page is mapped, but it straddles the window.
	s.Frame(0xFBFFFFF8, 0xFBFFFFFC, 0x1);
	s.Map(0xFC000000);
	int n;
	EXPECT_EQ(Walk(s, 0xFBFFFFF8, false, &n), (std::vector<Uint32>{1}));
	Walk(s, 0xFC000000, false, &n);
	EXPECT_EQ(n, -1);
	// A kernel walk may go on into the interrupted user frames.
	s.Frame(0xC0050000, 0x08060000, 0x7);
	s.Frame(0x08060000, 0, 0x8);
	EXPECT_EQ(Walk(s, 0xC0050000, false, &n), (std::vector<Uint32>{7, 8}));
}

} // namespace
