/*
 * Suites for what a hostile user program (user 1000) must not be able to
 * do to the machine: keep the processor, make the kernel fault on its
 * memory, keep frames after it is gone, block in mmap of a stream, or get a
 * bad image placed. The program ut_harden is written into the root file
 * system and spawned with its arguments; each case reports through its exit
 * status, the spinners through a message to this thread.
 *
 * This thread waits for children by sleeping, not yielding, so threads of
 * a lower priority than its own get the processor while it waits.
 */
#include "ktest.h"
#include "ktest_files.h"
#include "ktest_vfsdev.h"
#include <archtime.h>
#include <heap.h>
#include <mm_physcore.h>
#include <modules.h>
#include <signals.h>
#include <threads_int.h>
#include <vfs.h>

extern PhysFrames gPhysFrames;
extern "C" const Uint8 gUserProg_ut_harden[], gUserProg_ut_harden_End[];
extern "C" const Uint8 gUserProg_ut_start[], gUserProg_ut_start_End[];

namespace
{

using namespace ktest;

constexpr const char *kProg = "/harden_ut";
constexpr const char *kStart = "/harden_start";
constexpr int kTimedOut = 0x7EADBEEF;
constexpr tTime kQuantumMs = 50; // five ticks of 10 ms

bool Install()
{
	return WriteFile(kProg, gUserProg_ut_harden,
	                 (size_t)(gUserProg_ut_harden_End - gUserProg_ut_harden)) &&
	       WriteFile(kStart, gUserProg_ut_start, (size_t)(gUserProg_ut_start_End - gUserProg_ut_start));
}

tTID Spawn(const char *const *ArgV)
{
	static const char *const kEnv[] = {nullptr};
	return Proc_SysSpawn(ArgV[0], (const char **)ArgV, (const char **)kEnv, 0, nullptr);
}

// The exit status of Child, waiting by sleeping for at most Ms; a child
// still running then is killed and kTimedOut returned.
int ReapWithin(tTID Child, tTime Ms)
{
	if (Child == (tTID)-1)
		return kNoClone;
	tThread *t = Threads_GetThread(Child);
	const tTime deadline = now() + Ms;
	bool late = false;
	while (t && t->Status != THREAD_STAT_ZOMBIE) {
		if (now() > deadline && !late) {
			Threads_Kill(t, -1);
			late = true;
		}
		Time_Delay(5);
	}
	int status = 0;
	const int got = Threads_WaitTID((int)Child, &status) == Child ? status : kNeverEnded;
	return late ? kTimedOut : got;
}

int RunHarden(const char *const *ArgV, tTime Ms = 30000)
{
	return ReapWithin(Spawn(ArgV), Ms);
}

Uint64 UsedFrames()
{
	return gPhysFrames.PhysAlloc;
}

// A program that must still run: a mapping of a file, touched and undone.
bool KnownProgramRuns()
{
	static const char *const argv[] = {kProg, "mapcycle", kStart, "8192", nullptr};
	return RunHarden(argv) == 0;
}

struct Span {
	Uint64 Start, End;
};

// The time stamps a spinner sent, by its TID.
bool SpanOf(tTID Tid, Span *Out, int Tries = 8)
{
	static Span got[8];
	static tTID from[8];
	static int n;
	for (int i = 0; i < n; i++) {
		if (from[i] == Tid) {
			*Out = got[i];
			return true;
		}
	}
	for (int t = 0; t < Tries && n < 8; t++) {
		Uint32 msg[4] = {};
		tTID src = 0;
		if (Proc_GetMessage(&src, sizeof(msg), msg) != (int)sizeof(msg))
			return false;
		from[n] = src;
		got[n] = {msg[0] | ((Uint64)msg[1] << 32), msg[2] | ((Uint64)msg[3] << 32)};
		if (src == Tid) {
			*Out = got[n++];
			return true;
		}
		n++;
	}
	return false;
}

const char *CyclesFor(char *Buf, size_t Size, tTime Ms)
{
	// The clock's calibration counts cycles per 500 ms.
	snprintf(Buf, Size, "%llu", (unsigned long long)(giTime_TSCPerTick * Ms / 500));
	return Buf;
}

} // namespace

// ---- User-mode preemption ---------------------------------------------------------------------

KTEST_SUITE(harden_preempt)
{
	KCHECK(Install());
	KCHECK(giTime_TSCPerTick != 0);
	char me[16], cycles[32];
	snprintf(me, sizeof(me), "%i", (int)Threads_GetTID());

	// A sleeper beside a spinner: it wakes within a few quanta.
	static const char *sleepArgs[] = {kProg, "sleep", "25", nullptr};
	const char *spinArgs[] = {kProg, "spin", CyclesFor(cycles, sizeof(cycles), 1500), me, nullptr};
	const tTID spinner = Spawn(spinArgs);
	const int late = RunHarden(sleepArgs);
	LogF("ktest: sleeper beside a spinner: worst lateness %i ms\r\n", late);
	KCHECK(late >= 0 && late <= (int)(4 * kQuantumMs));
	KCHECK_EQ(ReapWithin(spinner, 10000), 0);
	Span s;
	KCHECK(SpanOf(spinner, &s));

	// Two spinners at one priority share the processor: their runs overlap.
	const char *twoArgs[] = {kProg, "spin", CyclesFor(cycles, sizeof(cycles), 400), me, nullptr};
	const tTID a = Spawn(twoArgs), b = Spawn(twoArgs);
	KCHECK_EQ(ReapWithin(a, 10000), 0);
	KCHECK_EQ(ReapWithin(b, 10000), 0);
	Span sa, sb;
	KCHECK(SpanOf(a, &sa) && SpanOf(b, &sb));
	KCHECK(sa.Start < sb.End && sb.Start < sa.End);

	// A lower priority waits for the higher one to finish.
	const tTID hi = Spawn(twoArgs), lo = Spawn(twoArgs);
	tThread *loThread = Threads_GetThread(lo);
	KCHECK(loThread != nullptr);
	if (loThread)
		Threads_SetPriority(loThread, MIN_PRIORITY - 1);
	KCHECK_EQ(ReapWithin(hi, 10000), 0);
	KCHECK_EQ(ReapWithin(lo, 10000), 0);
	Span sh, sl;
	KCHECK(SpanOf(hi, &sh) && SpanOf(lo, &sl));
	KCHECK(sl.Start >= sh.End);
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- User memory under exhaustion ---------------------------------------------------------------

KTEST_SUITE(harden_oom)
{
	KCHECK(Install());
	// oomcalls: every buffer-writing call fails cleanly (0 failures);
	// oomframe: the thread whose fault frame cannot be written is ended;
	// oomopen: an open with no frame for the handle table fails cleanly.
	static const struct {
		const char *mode;
		int status;
	} kCases[] = {{"oomcalls", 0}, {"oomframe", 255}, {"oomopen", 0}, {"oomcalls", 0}};
	KCHECK_EQ(Module_EnsureLoaded("PTY"), 0);
	KCHECK(KnownProgramRuns()); // the programs' pages are cached from here on
	const Uint64 before = UsedFrames();
	for (const auto &c : kCases) {
		const char *argv[] = {kProg, c.mode, nullptr};
		const int got = RunHarden(argv);
		LogF("ktest: %s ended with %i\r\n", c.mode, got);
		KCHECK_EQ(got, c.status);
		KCHECK_EQ(Heap_Validate(), 0);
		KCHECK(KnownProgramRuns());
	}
	// A signal whose frame lands on a shared page that cannot be copied:
	// the default kill still ends the thread (status: the signal).
	char me[16];
	snprintf(me, sizeof(me), "%i", (int)Threads_GetTID());
	const char *sigArgs[] = {kProg, "oomsignal", me, nullptr};
	const tTID parent = Spawn(sigArgs);
	Uint32 tid = 0;
	tTID src = 0;
	for (int i = 0; i < 400 && Proc_GetMessage(&src, sizeof(tid), &tid) <= 0; i++)
		Time_Delay(10);
	tThread *victim = tid ? Threads_GetThread((tTID)tid) : nullptr;
	KCHECK(victim != nullptr);
	for (int i = 0; victim && i < 400 && victim->Status != THREAD_STAT_EVENTSLEEP; i++)
		Time_Delay(10);
	if (victim && victim->Status == THREAD_STAT_EVENTSLEEP)
		Threads_PostSignalTo(victim, SIGTERM);
	KCHECK_EQ(ReapWithin(parent, 20000), SIGTERM);
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK(KnownProgramRuns());

	const Uint64 after = UsedFrames();
	LogF("ktest: frames used before %llu, after %llu\r\n", before, after);
	KCHECK(after <= before + 16);
}

// ---- Mappings give their frames back -------------------------------------------------------------

KTEST_SUITE(harden_mmap)
{
	KCHECK(Install());
	static Uint8 data[70 * 1024];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (Uint8)(i * 7 + 1);
	static const struct {
		const char *path;
		size_t size;
	} kFiles[] = {
	    {"/hm0", 0}, {"/hm1", 1}, {"/hm4095", 4095}, {"/hm4097", 4097}, {"/hm70k", sizeof(data)}};
	static const char *const kLens[] = {"4096", "200000", "8388608"};
	KCHECK(KnownProgramRuns());
	for (const auto &f : kFiles) {
		KCHECK(WriteFile(f.path, data, f.size));
		const Uint64 before = UsedFrames();
		for (int round = 0; round < 2; round++) {
			for (const char *len : kLens) {
				for (int keep = 0; keep < 2; keep++) {
					const char *argv[] = {
					    kProg, "mapcycle", f.path, len, keep ? "keep" : nullptr, nullptr};
					const int got = RunHarden(argv);
					if (got != 0)
						LogF("ktest: mapcycle %s %s %i: %i\r\n", f.path, len, keep,
						     got);
					KCHECK_EQ(got, 0);
				}
			}
		}
		// The file's own pages may stay cached in the node, nothing else.
		const Uint64 after = UsedFrames();
		const Uint64 filePages = (f.size + PAGE_SIZE - 1) / PAGE_SIZE;
		LogF("ktest: %s: frames used before %llu, after %llu\r\n", f.path, before, after);
		KCHECK(after <= before + filePages + 4);
	}
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- mmap of every kind of node ------------------------------------------------------------------

KTEST_SUITE(harden_streams)
{
	KCHECK(Install());
	KCHECK(kdev::EnsureDevices());
	static const char *const kModules[] = {"PTY", "VTerm", "Keyboard", "Mouse", "Serial"};
	for (const char *m : kModules)
		(void)Module_EnsureLoaded(m);
	const int srv = VFS_Open("/Devices/ipcpipe/hsrv", VFS_OPEN_CREATE | VFS_OPEN_READ | VFS_OPEN_WRITE);
	KCHECK(srv != -1);

	// Every node of /Devices and of its directories, then the stream kinds.
	constexpr int kMax = 96;
	static char names[kMax][64];
	const char *argv[kMax + 8] = {kProg, "streams"};
	int n = 2;
	auto add = [&](const char *Path) {
		if (n - 2 < kMax) {
			strncpy(names[n - 2], Path, sizeof(names[0]) - 1);
			argv[n] = names[n - 2];
			n++;
		}
	};
	static const char *const kDirs[] = {"/Devices",      "/Devices/system",   "/Devices/VTerm",
	                                    "/Devices/pts",  "/Devices/Keyboard", "/Devices/Mouse",
	                                    "/Devices/fifo", "/Devices/ipcpipe"};
	for (const char *dir : kDirs) {
		add(dir);
		const int fd = VFS_Open(dir, VFS_OPEN_READ);
		if (fd == -1)
			continue;
		char name[256];
		while (VFS_ReadDir(fd, name) > 0 && n - 2 < kMax - 4) {
			char path[64];
			snprintf(path, sizeof(path), "%s/%s", dir, name);
			add(path);
		}
		VFS_Close(fd);
	}
	// These must be refused outright (ENODEV).
	add("!/Devices/fifo/anon");
	add("!/Devices/pts/ptmx");
	add("!/Devices/ipcpipe/hsrv");
	add("!/Devices/null");
	add("!/Devices");
	add("!/");
	argv[n] = nullptr;
	const int got = RunHarden(argv, 60000);
	LogF("ktest: streams over %i nodes: %i\r\n", n - 2, got);
	KCHECK_EQ(got, 0);
	if (srv != -1)
		VFS_Close(srv);
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK(KnownProgramRuns());
}

// ---- Where an image may be placed ----------------------------------------------------------------

namespace
{

constexpr int kLoadFailedStatus = 0xF6; // what a spawn whose image was refused ends with
constexpr int kStartNormal = 200;       // ut_start with its argument vectors

Uint32 Get32(const Uint8 *P)
{
	return P[0] | (P[1] << 8) | (P[2] << 16) | ((Uint32)P[3] << 24);
}
void Put32(Uint8 *P, Uint32 V)
{
	for (int i = 0; i < 4; i++)
		P[i] = (Uint8)(V >> (8 * i));
}

// ut_start's program header Index (its loadable segments in order).
Uint8 *Phdr(Uint8 *Image, int Index)
{
	return Image + Get32(Image + 28) + 32 * Index;
}

int SpawnImage(const char *Path, const Uint8 *Image, size_t Size)
{
	if (!WriteFile(Path, Image, Size))
		return kNoClone;
	const char *argv[] = {Path, nullptr};
	return RunHarden(argv, 5000);
}

} // namespace

KTEST_SUITE(harden_loader)
{
	KCHECK(Install());
	const size_t size = (size_t)(gUserProg_ut_start_End - gUserProg_ut_start);
	// The last loadable segment (the .bss).
	int lastLoad = -1;
	for (int i = 0; i < *(const Uint16 *)(gUserProg_ut_start + 44); i++) {
		if (Get32(Phdr((Uint8 *)gUserProg_ut_start, i)) == 1)
			lastLoad = i;
	}
	KCHECK(lastLoad >= 1);
	Uint8 *image = (Uint8 *)malloc(size);
	KCHECK(image != nullptr);
	if (!image || lastLoad < 1)
		return;
	// Each edit of the last loadable segment (or of two of them) is
	// refused before anything runs, or the image goes where it fits and,
	// being linked for its own place, faults (-1).
	static const struct {
		const char *path;
		int field; // offset in the header; -1: the second segment takes the first one's place
		Uint32 value;
		int status;
	} kEdits[] = {
	    {"/hl_top", 8, 0xBBFE0000, -1},                  // its pages would reach the handle table
	    {"/hl_wrap", 20, 0xFFFFF000, kLoadFailedStatus}, // its end wraps
	    {"/hl_low", 8, 0x00001000, kLoadFailedStatus},   // below what programs may map
	    {"/hl_stack", 8, 0x007F0000, -1},                // over the user stack
	    {"/hl_file", 16, 0x7FFFFFFF, kLoadFailedStatus}, // more file bytes than there are
	    {"/hl_overlap", -1, 0, kLoadFailedStatus},
	};
	for (const auto &e : kEdits) {
		memcpy(image, gUserProg_ut_start, size);
		Uint8 *last = Phdr(image, lastLoad);
		if (e.field < 0) {
			Put32(Phdr(image, 1) + 8, Get32(Phdr(image, 0) + 8));
		} else {
			Put32(last + e.field, e.value);
			if (e.value == 0xBBFE0000)
				Put32(last + 20, 0x30000);
		}
		const int got = SpawnImage(e.path, image, size);
		if (got != e.status)
			LogF("ktest: loader edit %s: status %i\r\n", e.path, got);
		KCHECK(got == kLoadFailedStatus || (e.status == -1 && got == -1));
	}
	// The image as built still runs.
	KCHECK_EQ(SpawnImage("/hl_plain", gUserProg_ut_start, size), kStartNormal);
	free(image);
	KCHECK_EQ(Heap_Validate(), 0);
}

// ---- The fuzzers' hostile phases -----------------------------------------------------------------

extern "C" const Uint8 gUserProg_ut_fuzz[], gUserProg_ut_fuzz_End[];
extern "C" const Uint8 gUserProg_ld_kovra[], gUserProg_ld_kovra_End[];
extern "C" const Uint8 gPeProg_pe_exit[], gPeProg_pe_exit_End[];

namespace
{

constexpr const char *kFuzz = "/harden_fuzz";
constexpr Uint64 kFrameMargin = 32; // the heap may have grown meanwhile

// After a phase: the heap is sound, frames came back, programs still run.
void AfterPhase(KTest &t, const char *Phase, Uint64 Before)
{
	const Uint64 after = UsedFrames();
	LogF("ktest: %s: frames used before %llu, after %llu\r\n", Phase, Before, after);
	KCHECK(after <= Before + kFrameMargin);
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK(KnownProgramRuns());
}

// A small seeded generator of its own, so the cases do not move when the
// kernel's shared one is drawn by something else.
struct Rng {
	Uint32 State;
	Uint32 Next()
	{
		State ^= State << 13;
		State ^= State >> 17;
		State ^= State << 5;
		return State;
	}
};

// A header edit of an image: bit flips in its first bytes, or one 32-bit
// word of its headers set to a value that has broken loaders.
void Mutate(Uint8 *Image, size_t Size, Rng &R)
{
	static const Uint32 kValues[] = {0,          1,          0x7FFFFFFF, 0xFFFFFFFF,
	                                 0x80000000, 0xBBFE0000, 0xBC000000, 0xC0000000,
	                                 0x00001000, 0x0000FFFF, 0x00200000, 0xFFFFF000};
	const size_t head = Size < 512 ? Size : 512;
	if (R.Next() % 2) {
		for (Uint32 n = 1 + R.Next() % 4; n > 0; n--) {
			const size_t bit = R.Next() % (head * 8);
			Image[bit / 8] ^= (Uint8)(1u << (bit % 8));
		}
	} else {
		const size_t at = (R.Next() % (head / 4)) * 4;
		Put32(Image + at, kValues[R.Next() % (sizeof(kValues) / sizeof(kValues[0]))]);
	}
}

// Runs Path by execve from a fresh process; its status, or kTimedOut.
int ExecveImage(const char *Path)
{
	return ReapWithin(RunProgram(Path), 3000);
}

} // namespace

KTEST_SUITE(harden_fuzz)
{
	KCHECK(Install());
	KCHECK(WriteFile(kFuzz, gUserProg_ut_fuzz, (size_t)(gUserProg_ut_fuzz_End - gUserProg_ut_fuzz)));
	KCHECK(KnownProgramRuns());

	// Every call with memory exhausted, and children that fault, spin or
	// take every frame.
	static const char *const kPhases[][3] = {{"0x0DD", "1500", "oom"},
	                                         {"0xF0F0", "300", "forks"},
	                                         {"7", "1500", "oom"},
	                                         {"8", "300", "forks"}};
	for (const auto &p : kPhases) {
		const Uint64 before = UsedFrames();
		const char *argv[] = {kFuzz, p[0], p[1], p[2], nullptr};
		const int got = RunHarden(argv, 60000);
		LogF("ktest: fuzz %s seed %s ended with %i\r\n", p[2], p[0], got);
		// It may die of what it did to itself, but it must end.
		KCHECK(got != kTimedOut && got != kNoClone && got != kNeverEnded);
		AfterPhase(t, p[2], before);
	}
	KCHECK_EQ(Threads_GetUID(), 0);
}

KTEST_SUITE(harden_mutate)
{
	KCHECK(Install());
	KCHECK_EQ(Module_EnsureLoaded("BinPE"), 0);
	(void)VFS_MkDir("/Kovra");
	(void)VFS_MkDir("/Kovra/Libs");
	KCHECK(WriteFile("/Kovra/Libs/ld-kovra.so", gUserProg_ld_kovra,
	                 (size_t)(gUserProg_ld_kovra_End - gUserProg_ld_kovra)));
	static const struct {
		const char *name;
		const Uint8 *begin, *end;
	} kImages[] = {{"elf", gUserProg_ut_start, gUserProg_ut_start_End},
	               {"pe", gPeProg_pe_exit, gPeProg_pe_exit_End}};
	constexpr int kPerImage = 24;
	Rng r{0x5EED1234};
	const Uint64 before = UsedFrames();
	int runs = 0, timedOut = 0;
	for (const auto &img : kImages) {
		const size_t size = (size_t)(img.end - img.begin);
		Uint8 *copy = (Uint8 *)malloc(size);
		KCHECK(copy != nullptr);
		if (!copy)
			return;
		for (int i = 0; i < kPerImage; i++) {
			memcpy(copy, img.begin, size);
			Mutate(copy, size, r);
			char path[32];
			snprintf(path, sizeof(path), "/mut_%s_%i", img.name, i);
			KCHECK(WriteFile(path, copy, size));
			// Spawned, executed in place, loaded as a module: each ends.
			const char *argv[] = {path, nullptr};
			const int spawned = RunHarden(argv, 3000);
			const int execd = ExecveImage(path);
			const int loaded = Module_LoadFile(path, nullptr);
			timedOut += (spawned == kTimedOut) + (execd == kTimedOut);
			KCHECK(spawned != kNoClone && spawned != kNeverEnded);
			KCHECK(execd != kNoClone && execd != kNeverEnded);
			if (loaded == 0)
				LogF("ktest: mutated %s loaded as a module\r\n", path);
			runs += 3;
		}
		free(copy);
	}
	LogF("ktest: mutated images: %i runs, %i stopped at the time limit\r\n", runs, timedOut);
	// The images stay in the binary cache; a few frames each.
	const Uint64 after = UsedFrames();
	LogF("ktest: mutate: frames used before %llu, after %llu\r\n", before, after);
	KCHECK(after <= before + 2 * kPerImage * 8 + kFrameMargin);
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK(KnownProgramRuns());
}

// ---- The cost of preempting a spinner ------------------------------------------------------------

KTEST_REGISTER(bench_preempt, true)
{
	KCHECK(Install());
	char me[16], cycles[32];
	snprintf(me, sizeof(me), "%i", (int)Threads_GetTID());
	const char *spinArgs[] = {kProg, "spin", CyclesFor(cycles, sizeof(cycles), 3000), me, nullptr};
	static const char *sleepArgs[] = {kProg, "sleepstat", "100", nullptr, nullptr};
	sleepArgs[3] = me;
	const tTID spinner = Spawn(spinArgs);
	const tTID sleeper = Spawn(sleepArgs);
	KCHECK(ReapWithin(sleeper, 20000) != kTimedOut);
	KCHECK_EQ(ReapWithin(spinner, 20000), 0);
	// The sleeper's report, whatever the spinner's message order.
	for (int i = 0; i < 2; i++) {
		Uint32 msg[4] = {};
		tTID src = 0;
		const int len = Proc_GetMessage(&src, sizeof(msg), msg);
		if (src != sleeper || len != 12 || msg[0] == 0)
			continue;
		LogF("bench: preempt_sleeper20ms_late_mean_ms %u.%02u\r\n", msg[1] / msg[0],
		     (msg[1] % msg[0]) * 100 / msg[0]);
		LogF("bench: preempt_sleeper20ms_late_worst_ms %u\r\n", msg[2]);
		return;
	}
	KCHECK(false);
}
