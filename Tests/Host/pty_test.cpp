// Pseudo-terminals, the serial terminal and the terminals' keyboard input,
// over the fakes of pty_shim: the line discipline as tables of input bytes
// against delivered and echoed bytes (the delivered bytes also held
// against a Linux pseudo-terminal set to the same control characters),
// names, ioctls, ptmx lifetimes, full rings, and key events against the
// bytes they send (UTF-8 held against the host C library's encoder).
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace oracle
{

// Feeds Input to a Linux pseudo-terminal in canonical mode (no echo, no
// CR translation) whose control characters are this kernel's: erase 0x08,
// kill 0x14, end-of-file 0x04, interrupt 0x03 (no flush), literal next
// 0x15; quit, suspend, word erase and the rest disabled. Returns what
// reads of the client side give, "<EOF>" for a read of 0; "?" if the host
// has no pseudo-terminals.
std::string LinuxCanonical(const std::string &Input)
{
	// O_NOCTTY on both opens keeps the pair from becoming the test's own controlling terminal,
	// where the 0x03 in the input could interrupt the test run.
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return "?";
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (slave < 0) {
		close(master);
		return "?";
	}
	termios t{};
	tcgetattr(slave, &t);
	t.c_iflag = 0;
	t.c_oflag = 0;
	// ISIG makes the terminal take out the interrupt byte, and NOFLSH keeps the text typed before
	// it, so "a", 0x03, "b\n" reads as "ab\n". Linux honours the literal-next character only with
	// IEXTEN set.
	t.c_lflag = ICANON | ISIG | IEXTEN | NOFLSH;
	// This loop must run before the assignments below, which turn five characters back on. In the
	// other order it would wipe them.
	for (cc_t &c : t.c_cc)
		c = _POSIX_VDISABLE;
	t.c_cc[VERASE] = 0x08;
	t.c_cc[VKILL] = 0x14;
	t.c_cc[VEOF] = 0x04;
	t.c_cc[VINTR] = 0x03;
	t.c_cc[VLNEXT] = 0x15;
	t.c_cc[VMIN] = 1;
	// The settings have to be in place before the write, because the line discipline works on
	// bytes as they arrive, not when they are read.
	tcsetattr(slave, TCSANOW, &t);
	if (write(master, Input.data(), Input.size()) != (ssize_t)Input.size()) {
		close(slave);
		close(master);
		return "?";
	}
	std::string out;
	// Two idle rounds in total end the loop, each a poll of 100 ms without data or a failed read.
	// Data does not reset the count, so an unfinished line, which never becomes readable, costs
	// about 200 ms.
	for (int idle = 0; idle < 2;) {
		pollfd p{slave, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0) {
			idle++;
			continue;
		}
		char buf[1024];
		// A canonical read returns at most one line, so several rounds may be needed. A result of
		// 0 is an end-of-file typed on an empty line and is kept as a marker, which lets the tests
		// tell it from no data.
		const ssize_t n = read(slave, buf, sizeof(buf));
		if (n > 0)
			out.append(buf, (size_t)n);
		else if (n == 0)
			out += "<EOF>";
		else
			idle++;
	}
	close(slave);
	close(master);
	return out;
}

// The host C library's UTF-8 encoding of a code point ("" if it has none).
std::string HostUTF8(uint32_t Code)
{
	// wcrtomb encodes by the current locale, and setlocale changes it for the whole process.
	// Without this locale the "?" tells the caller to skip the comparison.
	if (!setlocale(LC_CTYPE, "C.UTF-8"))
		return "?";
	char buf[MB_LEN_MAX];
	mbstate_t st{};
	const size_t n = wcrtomb(buf, (wchar_t)Code, &st);
	return n == (size_t)-1 ? std::string() : std::string(buf, n);
}

} // namespace oracle

#include "host_rename.h"
#include <kovra.h>
#include <api_drv_keyboard.h>
#include <pty.h>
#include "../../KernelLand/Kernel/drv/vterm.h"
#include "host_shim.h"
#include "pty_shim.h"

extern "C" {
// These driver internals are declared by hand with C linkage, so the linker does not notice when a
// signature or type changes in the driver. Keep them in step with the definitions.
extern tPTY *gpPTY_FirstNumPTY, *gpPTY_FirstNamedPTY;
extern int giPTY_NumCount, giPTY_NamedCount;
extern tDevFS_Driver gPTY_Driver;
extern int gbVT_CtrlDown, gbVT_AltDown;
tVFS_Node *PTY_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int PTY_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
void PTY_CloseClient(tVFS_Node *Node);
void PTY_CloseServer(tVFS_Node *Node);
int PTY_IOCtl(tVFS_Node *Node, int ID, void *Data);
size_t PTY_ReadClient(tVFS_Node *Node, k_off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t PTY_WriteClient(tVFS_Node *Node, k_off_t Offset, size_t Length, const void *Buffer, Uint Flags);
size_t PTY_ReadServer(tVFS_Node *Node, k_off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t PTY_WriteServer(tVFS_Node *Node, k_off_t Offset, size_t Length, const void *Buffer, Uint Flags);

struct sSerialPort;
extern struct sSerialPort *gSerial_KernelDebugPort;
extern int serial_debug_mode;
int Serial_Install(char **Arguments);
void Serial_ByteReceived(struct sSerialPort *Port, char Ch);
}

namespace
{

constexpr Uint32 kCanonEcho = PTY_INPUT_CANON | PTY_INPUT_ECHO;
// Reads and writes return size_t, so their -1 arrives as the largest value. Compare with this
// constant; a test for less than zero would never be true.
constexpr size_t kFail = (size_t)-1;
constexpr size_t kRing = PTY_INPUT_RING_SIZE - 1; // bytes the input ring holds
// Signal numbers (the host's <signal.h> owns the names).
constexpr int kSIGHUP = 1, kSIGINT = 2, kSIGPIPE = 20, kSIGWINCH = 22;

std::string gEcho;
// Every PTY made with this callback appends to the same string, so a test that compares echoes
// clears gEcho whenever it makes a new PTY.
void CaptureEcho(void *, size_t Length, const void *Data)
{
	gEcho.append((const char *)Data, Length);
}

// Frees every PTY (the in-kernel ones are never freed by the driver).
void FreeAll()
{
	// Each pass unlinks the head before freeing it, so the loop needs no saved pointer. The client
	// node is part of the PTY and goes with it, while the server node is a separate allocation.
	// Pointers a test still holds to either are dead afterwards.
	for (tPTY **list : {&gpPTY_FirstNumPTY, &gpPTY_FirstNamedPTY}) {
		while (tPTY *p = *list) {
			*list = p->Next;
			if (p->ServerNode)
				free(p->ServerNode);
			free(p);
		}
	}
	// The counts belong to the lists just emptied and must be cleared with them, since tests such
	// as PtmxNodes check them after a close.
	giPTY_NumCount = giPTY_NamedCount = 0;
}

// Base of the driver tests. Each test starts with no PTYs, no recorded signals or echoes and fresh
// page marks, and must end with every reader-writer lock released.
class PTYTest : public ::testing::Test
{
  protected:
	void SetUp() override
	{
		// The driver's lists are globals that outlive a test. A PTY left in them would make the
		// next creation of the same name fail with EEXIST.
		FreeAll();
		ptyshim::Reset();
		HostShim_ResetPages();
		HostShim_ClearLog();
		gEcho.clear();
		errno = 0;
	}
	void TearDown() override
	{
		// Checked after every test, so an early return in the driver that forgets a release fails
		// the test that took that path.
		EXPECT_EQ(ptyshim::LocksHeld(), 0);
		FreeAll();
	}

	// The input mode comes first here but second in struct ptymode, so the two values swap places
	// on the next line. The fixed default name allows one such PTY at a time; call FreeAll()
	// before making another.
	static tPTY *Make(Uint32 InputMode, Uint32 OutputMode = TERM_MODE_TEXT, const char *Name = "test")
	{
		const struct ptymode mode = {OutputMode, InputMode};
		tPTY *p = PTY_Create(Name, nullptr, CaptureEcho, nullptr, nullptr, nullptr, &mode);
		EXPECT_NE(p, nullptr);
		return p;
	}

	// What non-blocking client reads return until one fails.
	static std::string Drain(tPTY *P)
	{
		std::string out;
		// The limit of 64 reads keeps a driver that returns end-of-file for ever from hanging the
		// test. Any failure ends the loop, so a closed server and an empty ring look the same
		// here; tests that care check errno themselves.
		for (int i = 0; i < 64; i++) {
			char buf[PTY_INPUT_RING_SIZE];
			const size_t n = PTY_ReadClient(&P->ClientNode, 0, sizeof(buf), buf, VFS_IO_NONBLOCK);
			if (n == kFail)
				break;
			out += n ? std::string(buf, n) : "<EOF>";
		}
		return out;
	}

	// The length comes from the string, so NUL bytes inside S are sent too. The result is the
	// number of bytes the terminal took, which may be less than S.size().
	static size_t Send(tPTY *P, const std::string &S) { return PTY_SendInput(P, S.data(), S.size()); }

	// A new server node from ptmx, with a PTY attached when Name is given.
	static tVFS_Node *Ptmx(const char *Name = nullptr, bool Attach = true)
	{
		// Attach alone decides whether the node gets a PTY. With Attach set and a null Name the
		// PTY is numbered, such as "1"; with Attach false the node stays bare and its ImplPtr is
		// null.
		tVFS_Node *srv = PTY_FindDir(&gPTY_Driver.RootNode, "ptmx", 0);
		EXPECT_NE(srv, nullptr);
		if (srv && Attach)
			EXPECT_EQ(PTY_IOCtl(srv, PTY_IOCTL_SETID, (void *)Name), 0);
		return srv;
	}
};

// ---- Line discipline -------------------------------------------------------------------------

struct DisciplineCase {
	const char *Name;
	Uint32 InputMode;
	// A std::string can hold NUL bytes when built with a length. A hex escape swallows all hex
	// digits after it, so rows split the literal where a letter such as "d" follows, as in
	// "abc\x14" and then "de\n".
	std::string In;
	std::string Delivered;
	std::string Echo;
	bool Linux; // same control characters and semantics as a Linux tty
};

// In "edit", the erase removes "b" from the line and echoes back, space, back to wipe it from the
// screen, so "ac" is delivered. Word erase after "foo bar" takes the three letters and the space
// before them, hence four backspaces and a clear to the end of the line. On an empty line it still
// echoes the clear, while a plain erase echoes nothing.
const DisciplineCase kCanonCases[] = {
    {"edit", kCanonEcho, "ab\bc\n", "ac\n", "ab\b \bc\n", true},
    {"erase on empty line", kCanonEcho, "\b\bx\n", "x\n", "x\n", true},
    {"erase ignores echo flag", PTY_INPUT_CANON, "ab\bc\n", "ac\n", "\b \b", true},
    {"line kill", kCanonEcho,
     "abc\x14"
     "de\n",
     "de\n", "abc\033[2K\033[0Gde\n", true},
    {"word erase takes separator", kCanonEcho, "foo bar\x16z\n", "fooz\n", "foo bar\b\b\b\b\033[Kz\n", false},
    {"word erase of punctuation", kCanonEcho, "ab.\x16\n", "ab\n", "ab.\b\033[K\n", false},
    {"word erase of whole line", kCanonEcho, "abc\x16\x16\n", "\n", "abc\b\b\b\033[K\033[K\n", false},
    {"literal erase", kCanonEcho, "a\x15\bb\n", "a\bb\n", "a\bb\n", true},
    {"literal newline", kCanonEcho, std::string("a\x15\nb\n"), "a\nb\n", "a\nb\n", true},
    {"literal at chunk end", kCanonEcho, "a\x15", "", "a", true},
    {"eof on empty line", kCanonEcho, "\x04", "<EOF>", "", true},
    {"eof ends a line", kCanonEcho, "ab\x04", "ab", "ab", true},
    {"line then eof", kCanonEcho, "ab\n\x04", "ab\n<EOF>", "ab\n", true},
    {"NUL ends a line", kCanonEcho, std::string("ab\0", 3), "ab\n", std::string("ab\0", 3), false},
    {"CR and DEL are ordinary", kCanonEcho, "a\r\x7f\n", "a\r\x7f\n", "a\r\x7f\n", true},
    {"interrupt without group", kCanonEcho,
     "a\x03"
     "b\n",
     "ab\n", "ab\n", true},
    {"suspend and quit are ordinary", kCanonEcho, "\x1a\x1c\n", "\x1a\x1c\n", "\x1a\x1c\n", true},
    {"unfinished line", kCanonEcho, "abc", "", "abc", true},
    {"no echo", PTY_INPUT_CANON, "hello\n", "hello\n", "", true},
};

// Joins the PTY fixture with the table row, so SetUp and TearDown run around every case.
class DisciplineTest : public PTYTest, public ::testing::WithParamInterface<DisciplineCase>
{
};

// Whole, and byte by byte as a keyboard sends it: the same result.
TEST_P(DisciplineTest, DeliversAndEchoes)
{
	const DisciplineCase &c = GetParam();
	for (bool bytewise : {false, true}) {
		SCOPED_TRACE(bytewise ? "byte by byte" : "one chunk");
		// The second pass needs a new PTY, because a case such as "unfinished line" leaves text
		// behind that would run into the next input.
		FreeAll();
		gEcho.clear();
		tPTY *p = Make(c.InputMode);
		if (bytewise) {
			// Feeding single bytes checks that state survives between calls: in "a\x15\bb\n" the
			// literal mark arrives in one call and the erase it protects in the next.
			for (char ch : c.In)
				EXPECT_EQ(PTY_SendInput(p, &ch, 1), 1u);
		} else {
			EXPECT_EQ(Send(p, c.In), c.In.size());
		}
		EXPECT_EQ(Drain(p), c.Delivered);
		EXPECT_EQ(gEcho, c.Echo);
		// No controlling group is set, so even the interrupt byte, which is taken out of the line,
		// must not record a signal.
		EXPECT_EQ(ptyshim::SignalCount(), 0);
	}
}

// GoogleTest accepts only letters, digits and underscores in a case name, and no duplicates.
// Spaces are replaced here, but a new row's name must avoid other punctuation.
std::string CaseName(const ::testing::TestParamInfo<DisciplineCase> &I)
{
	std::string s;
	for (const char *n = I.param.Name; *n; n++)
		s += (*n == ' ') ? '_' : *n;
	return s;
}

INSTANTIATE_TEST_SUITE_P(Canonical, DisciplineTest, ::testing::ValuesIn(kCanonCases), CaseName);

// The cases whose control characters mean the same on Linux (word erase
// and NUL differ there on purpose).
std::vector<DisciplineCase> LinuxCases()
{
	std::vector<DisciplineCase> out;
	// A row marked Linux runs in both suites, so its Delivered text must hold for this kernel and
	// for the host alike.
	for (const DisciplineCase &c : kCanonCases)
		if (c.Linux)
			out.push_back(c);
	return out;
}

class LinuxOracleTest : public ::testing::TestWithParam<DisciplineCase>
{
};

TEST_P(LinuxOracleTest, DeliversAsLinuxDoes)
{
	const DisciplineCase &c = GetParam();
	const std::string linux = oracle::LinuxCanonical(c.In);
	// A host without pseudo-terminals skips the case and does not fail it. Only delivered bytes
	// are compared, since echo is off on the Linux side.
	if (linux == "?")
		GTEST_SKIP() << "no pseudo-terminals on this host";
	EXPECT_EQ(linux, c.Delivered);
}

INSTANTIATE_TEST_SUITE_P(Canonical, LinuxOracleTest, ::testing::ValuesIn(LinuxCases()), CaseName);

struct PassCase {
	const char *Name;
	Uint32 OutputMode;
	Uint32 InputMode;
	bool Echoed;
};

// Outside canonical mode nothing is special; echo only without raw.
TEST_F(PTYTest, PassThroughModes)
{
	const PassCase cases[] = {
	    {"non-canonical echo", TERM_MODE_TEXT, PTY_INPUT_ECHO, true},
	    {"non-canonical quiet", TERM_MODE_TEXT, 0, false},
	    {"raw beats canonical", TERM_MODE_TEXT, PTY_INPUT_RAW | kCanonEcho, false},
	    {"framebuffer output", TERM_MODE_FB, kCanonEcho, false},
	    {"2D output", TERM_MODE_2DACCEL, kCanonEcho, false},
	};
	// The explicit length of 11 is needed because the text holds a NUL; without it the string
	// would stop before "\0z". Every control character of the canonical mode is in here.
	const std::string in("ab\b\x03\x04\x14\x15\x16\n\0z", 11);
	for (const PassCase &c : cases) {
		SCOPED_TRACE(c.Name);
		FreeAll();
		gEcho.clear();
		tPTY *p = Make(c.InputMode, c.OutputMode);
		// With a group set, an interrupt byte that was wrongly interpreted would show up as a
		// recorded signal. Without one this check would prove nothing.
		p->ControllingProcGroup = 9;
		EXPECT_EQ(Send(p, in), in.size());
		EXPECT_EQ(Drain(p), in);
		EXPECT_EQ(gEcho, c.Echoed ? in : "");
		EXPECT_EQ(ptyshim::SignalCount(), 0);
	}
}

TEST_F(PTYTest, TerminalSignals)
{
	struct {
		const char *In;
		tPGID Group;
		int Signal; // 0: none
	} cases[] = {
	    {"\x03", 7, kSIGINT},
	    {"\x03", 0, 0},
	    {"\x1a", 7, 0}, // suspend is an ordinary byte here
	    {"\x1c", 7, 0}, // so is quit
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "byte " << (int)c.In[0] << " group " << c.Group);
		FreeAll();
		// Clears the signals of the previous row, so the count below is for this row alone.
		ptyshim::Reset();
		tPTY *p = Make(kCanonEcho);
		p->ControllingProcGroup = c.Group;
		EXPECT_EQ(Send(p, c.In), 1u);
		// This has to be an ASSERT: with no signal recorded, SignalAt(0) would return a stale
		// entry.
		ASSERT_EQ(ptyshim::SignalCount(), c.Signal ? 1 : 0);
		if (c.Signal) {
			EXPECT_EQ(ptyshim::SignalAt(0).Group, c.Group);
			EXPECT_EQ(ptyshim::SignalAt(0).Signal, c.Signal);
		}
	}
}

TEST_F(PTYTest, LongLineGoesOutInFullLines)
{
	tPTY *p = Make(PTY_INPUT_CANON);
	const std::string line(300, 'x');
	// The first 256 bytes fill the line buffer but do not send it, since an erase or a newline
	// could still follow. The 257th byte pushes those 256 out, 44 stay behind, and the final
	// newline delivers them as 45 bytes.
	EXPECT_EQ(Send(p, line.substr(0, 256)), 256u);
	EXPECT_EQ(Drain(p), ""); // the line is full, not finished
	EXPECT_EQ(Send(p, line.substr(256)), 44u);
	EXPECT_EQ(Drain(p), std::string(256, 'x'));
	EXPECT_EQ(Send(p, "\n"), 1u);
	EXPECT_EQ(Drain(p), std::string(44, 'x') + "\n");
}

TEST_F(PTYTest, EndOfFileIsForOneRead)
{
	tPTY *p = Make(kCanonEcho);
	Send(p, "\x04");
	char buf[8];
	EXPECT_EQ(PTY_ReadClient(&p->ClientNode, 0, sizeof(buf), buf, VFS_IO_NONBLOCK), 0u);
	// The end-of-file mark is used up by the read that returned 0. The next read finds nothing and
	// fails, where a lasting mark would return 0 again.
	EXPECT_EQ(PTY_ReadClient(&p->ClientNode, 0, sizeof(buf), buf, VFS_IO_NONBLOCK), kFail);
	EXPECT_EQ(errno, EWOULDBLOCK);
	// A read of nothing returns at once, data or not.
	Send(p, "a\n");
	// The flags are 0, so this is a blocking read. The counter below shows that a length of 0
	// returns before any wait.
	EXPECT_EQ(PTY_ReadClient(&p->ClientNode, 0, 0, buf, 0), 0u);
	EXPECT_EQ(ptyshim::BlockingWaits(), 0);
}

// ---- Full rings --------------------------------------------------------------------------------

TEST_F(PTYTest, FullRingStopsRawInput)
{
	tPTY *p = Make(PTY_INPUT_RAW);
	const std::string big(kRing + 100, 'r');
	// Raw input is taken in part: the first kRing bytes go in and the return value tells the
	// sender to keep the other 100.
	EXPECT_EQ(Send(p, big), kRing); // returns instead of spinning
	EXPECT_EQ(Send(p, "more"), 0u);
	EXPECT_EQ(Drain(p), std::string(kRing, 'r'));
	EXPECT_EQ(Send(p, "more"), 4u);
}

TEST_F(PTYTest, BackEndChunksAreStoredWholeOrNotAtAll)
{
	tPTY *p = Make(0, TERM_MODE_FB);
	EXPECT_EQ(Send(p, std::string(kRing - 3, 'f')), kRing - 3); // 3 bytes free
	const char event[4] = {1, 2, 3, 4};
	// Only 3 bytes are free for a 4-byte event. Storing part of it would leave the reader out of
	// step for all later events, so nothing is taken and 0 is returned.
	EXPECT_EQ(PTY_SendInput(p, event, 4), 0u);
	// The size shows that no piece of the refused event got into the ring. Once it is drained, the
	// same event fits whole.
	EXPECT_EQ(Drain(p).size(), kRing - 3);
	EXPECT_EQ(PTY_SendInput(p, event, 4), 4u);
	EXPECT_EQ(Drain(p), std::string(event, 4));
}

TEST_F(PTYTest, FullRingDropsCanonicalLines)
{
	tPTY *p = Make(PTY_INPUT_CANON);
	std::string want;
	for (int i = 0; i < 6; i++) {
		const std::string line = std::string(100, 'a' + i) + "\n";
		// In canonical mode all 101 bytes count as taken even when the finished line no longer
		// fits. The sender is not held up, unlike in raw mode, where the return value falls short.
		EXPECT_EQ(Send(p, line), 101u);
		want += line;
	}
	// Five lines make 505 bytes, and the sixth would make 606, more than the ring holds. What was
	// stored first is kept and the overflow is lost.
	EXPECT_EQ(Drain(p), want.substr(0, kRing)); // the sixth line is cut
}

// Random bytes in every mode, with reads and mode changes between: the
// rings and the line stay in bounds (ASan watches) and nothing is lost in
// raw mode while there is room.
TEST_F(PTYTest, RandomInputKeepsBounds)
{
	tPTY *p = Make(kCanonEcho);
	p->ControllingProcGroup = 3;
	// A fixed seed makes every run send the same bytes, so a failure can be repeated.
	Uint32 seed = 12345;
	auto next = [&seed]() {
		seed = seed * 1103515245u + 12345u;
		// The low bits of this kind of generator repeat after short periods, so the upper half is
		// used. Otherwise the small remainders taken below would follow a simple pattern.
		return seed >> 16;
	};
	const Uint32 modes[] = {kCanonEcho, PTY_INPUT_CANON, PTY_INPUT_ECHO, 0, PTY_INPUT_RAW};
	for (int round = 0; round < 2000; round++) {
		// The mode is written directly, often with a half-typed line or unread data left from the
		// round before. Switching in the middle of a line is part of the test.
		p->Mode.InputMode = modes[next() % 5];
		std::string in;
		const size_t len = next() % 300;
		for (size_t i = 0; i < len; i++)
			in += (char)(next() % 4 ? next() % 0x20 : next() % 256); // mostly control bytes
		gEcho.clear();
		const size_t used = Send(p, in);
		ASSERT_LE(used, in.size());
		ASSERT_GE(p->LineLength, 0);
		// Equality is allowed, because a full line is held until the next byte arrives.
		ASSERT_LE(p->LineLength, PTY_LINE_SIZE);
		if (p->Mode.InputMode == PTY_INPUT_RAW) {
			std::string got = Drain(p);
			// An end-of-file typed in an earlier canonical round comes last.
			if (got.size() >= 5 && got.compare(got.size() - 5, 5, "<EOF>") == 0)
				got.resize(got.size() - 5);
			// The ring may still hold bytes of earlier rounds, so only the tail belongs to this
			// one. With 40 old bytes and 100 taken now, 140 are read and the last 100 are
			// compared.
			ASSERT_GE(got.size(), used);
			ASSERT_EQ(got.substr(got.size() - used), in.substr(0, used));
		} else if (next() % 3 == 0) {
			// Draining in only about a third of these rounds leaves the ring at many different
			// levels, full ones included.
			Drain(p);
		}
	}
}

TEST_F(PTYTest, NullTerminalTakesNothing)
{
	EXPECT_EQ(PTY_SendInput(nullptr, "x", 1), 0u);
}

// ---- Names -------------------------------------------------------------------------------------

TEST_F(PTYTest, NamingRules)
{
	// The rows build on each other, as no PTY is freed between them. The second "serial#" must get
	// 1 because serial0 exists, and the second "vt0" fails because of the first. A caller may
	// choose the name "0", but other all-digit names are refused.
	struct {
		const char *Name;
		const char *Made; // nullptr: refused
		int Error;
	} cases[] = {
	    {"serial#", "serial0", 0},
	    {"serial#", "serial1", 0},
	    {"vt0", "vt0", 0},
	    {"vt0", nullptr, EEXIST},
	    {"0", "0", 0},
	    {"5", nullptr, EINVAL},
	    {"007", nullptr, EINVAL},
	    {"a/b", nullptr, EINVAL},
	    {"#", nullptr, EINVAL},
	    {"12#", nullptr, EINVAL},
	    {"ptmx", nullptr, EINVAL},
	    {"..", nullptr, EINVAL},
	    {"bad\x1b[2J", nullptr, EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		errno = 0;
		tPTY *p = PTY_Create(c.Name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
		if (c.Made) {
			ASSERT_NE(p, nullptr);
			EXPECT_STREQ(p->Name, c.Made);
		} else {
			EXPECT_EQ(p, nullptr);
			EXPECT_EQ(errno, c.Error);
		}
	}
	// The limit counts characters without the terminator: exactly PTY_MAX_NAME is accepted and one
	// more is refused.
	const std::string longest(PTY_MAX_NAME, 'n');
	EXPECT_NE(PTY_Create(longest.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
	const std::string tooLong(PTY_MAX_NAME + 1, 'n');
	EXPECT_EQ(PTY_Create(tooLong.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(PTYTest, SuffixNumbersStayUnique)
{
	// Past serial9 the list order ("serial10" before "serial2") must not
	// hand out a number twice.
	std::vector<std::string> names;
	for (int i = 0; i < 13; i++) {
		tPTY *p = PTY_Create("serial#", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
		ASSERT_NE(p, nullptr);
		names.push_back(p->Name);
	}
	// The numbers have to come out in the order of creation, 0 to 12, without a gap or a repeat.
	for (int i = 0; i < 13; i++)
		EXPECT_EQ(names[i], "serial" + std::to_string(i));
}

TEST_F(PTYTest, NumberedNamesReuseTheLowestFree)
{
	// Declarators in one declaration are initialised from left to right, so the three get the
	// numbers 1, 2 and 3 in that order.
	tVFS_Node *s1 = Ptmx(), *s2 = Ptmx(), *s3 = Ptmx();
	EXPECT_STREQ(((tPTY *)s1->ImplPtr)->Name, "1");
	EXPECT_STREQ(((tPTY *)s2->ImplPtr)->Name, "2");
	EXPECT_STREQ(((tPTY *)s3->ImplPtr)->Name, "3");
	// No client has this PTY open, so closing the server frees it at once and its number with it.
	// The next unnamed PTY takes 2, not 4.
	PTY_CloseServer(s2);
	EXPECT_EQ(giPTY_NumCount, 2);
	tVFS_Node *s4 = Ptmx();
	EXPECT_STREQ(((tPTY *)s4->ImplPtr)->Name, "2");
}

TEST_F(PTYTest, LookupAndListing)
{
	PTY_Create("vt0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
	PTY_Create("0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
	// A null name asks for the next free number, so these become 1 to 7. The "0" made above was
	// named by its creator and is kept with the named ones.
	for (int i = 0; i < 7; i++)
		PTY_Create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

	tVFS_Node *root = &gPTY_Driver.RootNode;
	// Names made of digits are compared as numbers, so "007" finds "7", although nothing with that
	// spelling can be created.
	struct {
		const char *Name;
		const char *Found; // nullptr: none
	} cases[] = {{"7", "7"}, {"007", "7"},  {"8", nullptr},  {"vt0", "vt0"},
	             {"0", "0"}, {"", nullptr}, {"vt1", nullptr}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		tVFS_Node *n = PTY_FindDir(root, c.Name, 0);
		if (!c.Found) {
			EXPECT_EQ(n, nullptr);
			continue;
		}
		ASSERT_NE(n, nullptr);
		EXPECT_STREQ(((tPTY *)n->ImplPtr)->Name, c.Found);
		// A lookup takes a reference, which the close below gives back. These PTYs have no server
		// and stay after the last close, so "007" can still find "7" after the first row closed
		// it.
		EXPECT_EQ(n->ReferenceCount, 1);
		PTY_CloseClient(n);
	}

	std::vector<std::string> listed;
	char name[256];
	for (int pos = 0; PTY_ReadDir(root, pos, name) == 0; pos++)
		listed.push_back(name);
	// Numbered PTYs are listed first, in numeric order, then the named ones. "0" therefore comes
	// after "7".
	const std::vector<std::string> want = {"1", "2", "3", "4", "5", "6", "7", "0", "vt0"};
	EXPECT_EQ(listed, want);
	// Names start at position 0, and a negative position is refused with the -1 checked here.
	EXPECT_EQ(PTY_ReadDir(root, -1, name), -1);
}

// ---- ptmx and lifetimes ---------------------------------------------------------------------------

TEST_F(PTYTest, PtmxNodes)
{
	tVFS_Node *a = Ptmx(nullptr, false), *b = Ptmx(nullptr, false);
	EXPECT_NE(a, b);
	EXPECT_EQ(a->ReferenceCount, 1);
	// Without a PTY the class ioctls do nothing, reads and writes fail.
	struct ptymode m = {};
	EXPECT_EQ(PTY_IOCtl(a, PTY_IOCTL_GETMODE, &m), 0);
	char buf[4];
	EXPECT_EQ(PTY_ReadServer(a, 0, sizeof(buf), buf, 0), kFail);
	EXPECT_EQ(errno, EIO);

	EXPECT_EQ(PTY_IOCtl(b, PTY_IOCTL_SETID, (void *)"term"), 0);
	// The error code is the return value itself here, where other failures of PTY_IOCtl return -1
	// and set errno.
	EXPECT_EQ(PTY_IOCtl(b, PTY_IOCTL_SETID, (void *)"again"), EALREADY);
	tPTY *p = (tPTY *)b->ImplPtr;
	EXPECT_EQ(p->ServerNode, b);
	// A client node already belongs to a PTY, so it can never be given another name.
	EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_SETID, (void *)"x"), EALREADY);
	PTY_CloseServer(a); // no PTY: the node alone goes
	PTY_CloseServer(b); // no client references: all of it goes
	EXPECT_EQ(giPTY_NamedCount, 0);
}

TEST_F(PTYTest, SetIdRefusesBadNames)
{
	const std::string tooLong(PTY_MAX_NAME + 10, 'q');
	for (const char *name : {"a/b", "5", tooLong.c_str()}) {
		SCOPED_TRACE(name);
		tVFS_Node *s = Ptmx(nullptr, false);
		errno = 0;
		// A bad name gives 1, while a string that cannot be read gives -1 further down. Both set
		// EINVAL, so callers must not test for -1 alone.
		EXPECT_EQ(PTY_IOCtl(s, PTY_IOCTL_SETID, (void *)name), 1);
		EXPECT_EQ(errno, EINVAL);
		// After a refusal the node is still bare. It could be given a proper name later, and
		// closing it frees the node alone.
		EXPECT_EQ(s->ImplPtr, nullptr);
		PTY_CloseServer(s);
	}
	// A string the caller cannot read.
	tVFS_Node *s = Ptmx(nullptr, false);
	// The page is marked unmapped in the host's page table, so the driver has to reject the
	// pointer before reading it; a real access to 0x7000 would crash the test. SetUp clears the
	// mark for the next test.
	HostShim_SetPages((void *)0x7000, 0x1000, HostPage::Unmapped);
	EXPECT_EQ(PTY_IOCtl(s, PTY_IOCTL_SETID, (void *)0x7000), -1);
	EXPECT_EQ(errno, EINVAL);
	PTY_CloseServer(s);
}

TEST_F(PTYTest, ServerAndClientTalk)
{
	tVFS_Node *srv = Ptmx("talk");
	tPTY *p = (tPTY *)srv->ImplPtr;
	p->Mode.InputMode = kCanonEcho;

	// The server writes what a user would type. All 5 bytes are taken, but the erase removes "i",
	// so the client reads "ho\n".
	EXPECT_EQ(PTY_WriteServer(srv, 0, 5, "hi\bo\n", 0), 5u);
	EXPECT_EQ(Drain(p), "ho\n");
	char buf[64];
	size_t n = PTY_ReadServer(srv, 0, sizeof(buf), buf, VFS_IO_NONBLOCK);
	ASSERT_NE(n, kFail);
	// A PTY from ptmx has no output callback, so echoes go into the output ring and the server
	// reads them back.
	EXPECT_EQ(std::string(buf, n), "hi\b \bo\n");

	EXPECT_EQ(PTY_WriteClient(&p->ClientNode, 0, 4, "out!", 0), 4u);
	n = PTY_ReadServer(srv, 0, sizeof(buf), buf, VFS_IO_NONBLOCK);
	ASSERT_NE(n, kFail);
	EXPECT_EQ(std::string(buf, n), "out!");
	EXPECT_EQ(PTY_ReadServer(srv, 0, sizeof(buf), buf, VFS_IO_NONBLOCK), kFail);
	EXPECT_EQ(errno, EWOULDBLOCK);
	PTY_CloseServer(srv);
}

TEST_F(PTYTest, OutputRingFills)
{
	tVFS_Node *srv = Ptmx("fill");
	tPTY *p = (tPTY *)srv->ImplPtr;
	const std::string big(1500, 'o');
	// Blocking: the wait hook drains the ring as the server would.
	ptyshim::SetWaitHook([](tVFS_Node *, int) {
		char buf[2048];
		tPTY *q = gpPTY_FirstNamedPTY;
		PTY_ReadServer(q->ServerNode, 0, sizeof(buf), buf, VFS_IO_NONBLOCK);
	});
	EXPECT_EQ(PTY_WriteClient(&p->ClientNode, 0, big.size(), big.data(), 0), big.size());
	ptyshim::SetWaitHook(nullptr);
	char buf[2048];
	// The first 1023 bytes fill the ring, the wait lets the hook empty it, and the remaining 477
	// are still there to read.
	EXPECT_EQ(PTY_ReadServer(srv, 0, sizeof(buf), buf, VFS_IO_NONBLOCK), 1500u - 1023u);
	// Non-blocking: a full ring refuses.
	EXPECT_EQ(PTY_WriteClient(&p->ClientNode, 0, 1023, big.data(), VFS_IO_NONBLOCK), 1023u);
	// The mark sits on the client's node, because it is the client that can no longer write.
	EXPECT_EQ(p->ClientNode.BufferFull, 1);
	EXPECT_EQ(PTY_WriteClient(&p->ClientNode, 0, 1, "x", VFS_IO_NONBLOCK), kFail);
	EXPECT_EQ(errno, EWOULDBLOCK);
	// Server input stops while echoes have nowhere to go.
	p->Mode.InputMode = PTY_INPUT_ECHO;
	// The input ring has room, but an echo would be lost in the full output ring. The server's
	// bytes are held back with a count of 0, so it can send them again.
	EXPECT_EQ(PTY_WriteServer(srv, 0, 3, "abc", VFS_IO_NONBLOCK), 0u);
	PTY_CloseServer(srv);
}

TEST_F(PTYTest, FullInputRingEndsServerWrites)
{
	tVFS_Node *srv = Ptmx("raw");
	tPTY *p = (tPTY *)srv->ImplPtr;
	p->Mode.InputMode = PTY_INPUT_RAW;
	const std::string big(kRing + 200, 'w');
	// A non-blocking write that got part of its data in reports that part. Only the next write,
	// which can place nothing, fails with EWOULDBLOCK.
	EXPECT_EQ(PTY_WriteServer(srv, 0, big.size(), big.data(), VFS_IO_NONBLOCK), kRing);
	EXPECT_EQ(srv->BufferFull, 1);
	EXPECT_EQ(PTY_WriteServer(srv, 0, 1, "w", VFS_IO_NONBLOCK), kFail);
	EXPECT_EQ(errno, EWOULDBLOCK);
	// Blocking: waits for the client to read, then goes on.
	ptyshim::SetWaitHook([](tVFS_Node *, int) {
		char buf[PTY_INPUT_RING_SIZE];
		tPTY *q = gpPTY_FirstNamedPTY;
		PTY_ReadClient(&q->ClientNode, 0, sizeof(buf), buf, VFS_IO_NONBLOCK);
	});
	// The ring is still full from the write above, so this call waits first. The hook empties it,
	// kRing bytes go in, a second wait empties it again, and the last 200 bytes remain for the
	// check below.
	EXPECT_EQ(PTY_WriteServer(srv, 0, big.size(), big.data(), 0), big.size());
	ptyshim::SetWaitHook(nullptr);
	EXPECT_EQ(Drain(p).size(), big.size() - kRing);
	PTY_CloseServer(srv);
}

// The wait hook cannot capture, so the server node to close is passed to it through this global.
tVFS_Node *gpClosing;

// Closing the server wakes a blocked client, which then sees it gone.
TEST_F(PTYTest, ServerCloseWakesBlockedClients)
{
	for (bool reader : {true, false}) {
		SCOPED_TRACE(reader ? "reader" : "writer");
		FreeAll();
		ptyshim::Reset();
		gpClosing = Ptmx("hup");
		tPTY *p = (tPTY *)gpClosing->ImplPtr;
		p->ControllingProcGroup = 12;
		// Without this reference the close in the hook would free the PTY while the blocked call
		// is still using it.
		p->ClientNode.ReferenceCount = 1; // the client's open
		if (!reader) {
			// A writer blocks only on a full output ring, so its 1023 bytes are filled first. The
			// reader blocks without preparation, because its ring is empty.
			std::string fill(1023, 'f');
			PTY_WriteClient(&p->ClientNode, 0, fill.size(), fill.data(), VFS_IO_NONBLOCK);
		}
		ptyshim::SetWaitHook([](tVFS_Node *, int) { PTY_CloseServer(gpClosing); });
		char buf[8];
		errno = 0;
		const size_t n = reader ? PTY_ReadClient(&p->ClientNode, 0, sizeof(buf), buf, 0)
		                        : PTY_WriteClient(&p->ClientNode, 0, 1, "x", 0);
		EXPECT_EQ(n, kFail);
		EXPECT_EQ(errno, EIO);
		// The hangup goes to the controlling group during the close, so it is recorded first. A
		// writer then also gets SIGPIPE itself, recorded with group 0; a reader gets only the
		// error.
		ASSERT_GE(ptyshim::SignalCount(), 1);
		EXPECT_EQ(ptyshim::SignalAt(0).Group, 12u);
		EXPECT_EQ(ptyshim::SignalAt(0).Signal, kSIGHUP);
		if (!reader) {
			ASSERT_EQ(ptyshim::SignalCount(), 2);
			EXPECT_EQ(ptyshim::SignalAt(1).Group, 0u);
			EXPECT_EQ(ptyshim::SignalAt(1).Signal, kSIGPIPE);
		}
		ptyshim::SetWaitHook(nullptr);
		// Gone from the listing already; freed with the client's close.
		EXPECT_EQ(giPTY_NamedCount, 0);
		// This gives back the last reference, and the PTY is freed here. p must not be used after
		// it.
		PTY_CloseClient(&p->ClientNode);
	}
}

TEST_F(PTYTest, AfterServerCloseClientFails)
{
	tVFS_Node *srv = Ptmx("gone");
	tPTY *p = (tPTY *)srv->ImplPtr;
	p->ClientNode.ReferenceCount = 1;
	PTY_CloseServer(srv);
	char buf[4];
	EXPECT_EQ(PTY_ReadClient(&p->ClientNode, 0, sizeof(buf), buf, 0), kFail);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(PTY_WriteClient(&p->ClientNode, 0, 1, "x", 0), kFail);
	EXPECT_EQ(errno, EIO);
	// No controlling group was set, so the close sent no hangup, and the failed read sends nothing
	// either. The one signal comes from the write.
	ASSERT_EQ(ptyshim::SignalCount(), 1);
	EXPECT_EQ(ptyshim::SignalAt(0).Signal, kSIGPIPE);
	PTY_CloseClient(&p->ClientNode);
}

// ---- Ioctls ----------------------------------------------------------------------------------

int gRefuse;
int RefuseMode(void *, const struct ptymode *)
{
	// Any value but 0 makes the back end refuse, so one callback serves both halves of
	// ModeAndSizeRules.
	return gRefuse;
}
int RefuseSize(void *, const struct ptydims *)
{
	return gRefuse;
}

TEST_F(PTYTest, CommonIoctls)
{
	tPTY *p = Make(kCanonEcho);
	tVFS_Node *n = &p->ClientNode;
	char ident[8] = {};
	EXPECT_EQ(PTY_IOCtl(n, DRV_IOCTL_TYPE, nullptr), DRV_TYPE_TERMINAL);
	EXPECT_EQ(PTY_IOCtl(n, DRV_IOCTL_IDENT, ident), 0);
	EXPECT_STREQ(ident, "PTY");
	EXPECT_EQ(PTY_IOCtl(n, DRV_IOCTL_IDENT, nullptr), -1);
	EXPECT_EQ(PTY_IOCtl(n, DRV_IOCTL_VERSION, nullptr), 0x100);
	EXPECT_EQ(PTY_IOCtl(n, DRV_IOCTL_LOOKUP, (void *)"anything"), 0);
	for (int id : {11, 100, -1}) {
		errno = 0;
		EXPECT_EQ(PTY_IOCtl(n, id, nullptr), -1);
		EXPECT_EQ(errno, ENOSYS);
	}
	char name[16];
	// The result counts the terminator, 4 + 1 for "test". A null buffer only asks for the size, so
	// a caller can allocate before asking again.
	EXPECT_EQ(PTY_IOCtl(n, PTY_IOCTL_GETID, nullptr), 5);
	EXPECT_EQ(PTY_IOCtl(n, PTY_IOCTL_GETID, name), 5);
	EXPECT_STREQ(name, "test");
	for (int id : {PTY_IOCTL_GETMODE, PTY_IOCTL_SETMODE, PTY_IOCTL_GETDIMS, PTY_IOCTL_SETDIMS}) {
		errno = 0;
		EXPECT_EQ(PTY_IOCtl(n, id, nullptr), -1);
		EXPECT_EQ(errno, EINVAL);
	}
}

TEST_F(PTYTest, ModeAndSizeRules)
{
	const struct ptymode fb = {TERM_MODE_FB, 0};
	const struct ptydims dims = {100, 40, 0, 0};
	// A PTY without an output callback has no framebuffer.
	tVFS_Node *srv = Ptmx("ms");
	tPTY *p = (tPTY *)srv->ImplPtr;
	EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_SETMODE, (void *)&fb), -1);
	EXPECT_EQ(errno, EINVAL);
	// From the server: a resize tells the controlling group.
	p->ControllingProcGroup = 5;
	// The same request means different things on the two nodes: from the server it sets the size
	// and signals the controlling group.
	EXPECT_EQ(PTY_IOCtl(srv, PTY_IOCTL_SETDIMS, (void *)&dims), 0);
	ASSERT_EQ(ptyshim::SignalCount(), 1);
	EXPECT_EQ(ptyshim::SignalAt(0).Signal, kSIGWINCH);
	struct ptydims got = {};
	EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_GETDIMS, &got), 0);
	EXPECT_EQ(got.W, 100);
	EXPECT_EQ(got.H, 40);
	EXPECT_EQ(HostShim_CountLog("TODO: Inform server of client resize request"), 0);
	EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_SETDIMS, (void *)&dims), 0);
	EXPECT_EQ(HostShim_CountLog("TODO: Inform server of client resize request"), 1);
	PTY_CloseServer(srv);

	// A back end may refuse the client's mode and size.
	const struct ptymode raw = {TERM_MODE_TEXT, PTY_INPUT_RAW};
	// The size callback comes before the mode callback in PTY_Create, so keep the two in this
	// order.
	tPTY *vt = PTY_Create("vtx", nullptr, CaptureEcho, RefuseSize, RefuseMode, nullptr, nullptr);
	// Refusal is tried first, while mode and size are still 0. A driver that stored the value
	// before asking the back end would be caught by the checks below.
	for (int refuse : {1, 0}) {
		gRefuse = refuse;
		EXPECT_EQ(PTY_IOCtl(&vt->ClientNode, PTY_IOCTL_SETMODE, (void *)&raw), refuse ? -1 : 0);
		EXPECT_EQ(PTY_IOCtl(&vt->ClientNode, PTY_IOCTL_SETDIMS, (void *)&dims), refuse ? -1 : 0);
		EXPECT_EQ(vt->Mode.InputMode, refuse ? 0u : (Uint32)PTY_INPUT_RAW);
		EXPECT_EQ(vt->Dims.W, refuse ? 0 : 100);
	}
	// gRefuse is 0 by now, and this PTY has an output callback, so the framebuffer mode refused
	// above is accepted here.
	EXPECT_EQ(PTY_IOCtl(&vt->ClientNode, PTY_IOCTL_SETMODE, (void *)&fb), 0);
}

TEST_F(PTYTest, ControllingGroupBelongsToTheCaller)
{
	tPTY *p = Make(kCanonEcho);
	ptyshim::AddProcess(40, 1000);
	ptyshim::AddProcess(41, 0);
	ptyshim::AddProcess(42, 1000);
	// Group 42 has members of two users, so user 1000 may not take it although one of its
	// processes is theirs.
	ptyshim::AddProcess(42, 1001);
	// User 0 may set any group, even 99, which has no processes. Other users need a group that is
	// wholly their own, or 0 to clear it. A successful call returns the group now in force.
	struct {
		tUID Uid;
		tPGID Group;
		int Result; // -1: refused with EPERM
	} cases[] = {
	    {1000, 40, 40}, {1000, 41, -1}, {1000, 42, -1}, {1000, 99, -1},
	    {1000, 0, 0},   {0, 41, 41},    {0, 99, 99},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.Uid << " group " << c.Group);
		// A value that appears in no row, so a refused call that changed the group anyway would be
		// seen.
		p->ControllingProcGroup = 77;
		ptyshim::SetUID(c.Uid);
		tPGID g = c.Group;
		errno = 0;
		EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_SETPGRP, &g), c.Result);
		if (c.Result < 0) {
			EXPECT_EQ(errno, EPERM);
			EXPECT_EQ(p->ControllingProcGroup, 77u);
		}
	}
	ptyshim::SetUID(0);
	// A null pointer changes nothing and returns the current group, here the 99 set by the last
	// row.
	EXPECT_EQ(PTY_IOCtl(&p->ClientNode, PTY_IOCTL_SETPGRP, nullptr), 99);
	// Two rows ask for group 41, but only the one by user 0 succeeds, so a refused request must
	// not be logged.
	EXPECT_EQ(HostShim_CountLog("PTY: Set controlling PGID to 41"), 1);
}

// ---- Serial terminal --------------------------------------------------------------------------------

class SerialTest : public PTYTest
{
  protected:
	void SetUp() override
	{
		PTYTest::SetUp();
		// The debug mode is a global that a previous test may have left on, which would send typed
		// bytes to the debug hook.
		serial_debug_mode = 0;
		ASSERT_EQ(Serial_Install(nullptr), 0);
		// The base SetUp emptied the lists, so the first named PTY must be the one Serial_Install
		// has just made.
		pty = gpPTY_FirstNamedPTY;
		ASSERT_NE(pty, nullptr);
	}
	void TearDown() override
	{
		PTYTest::TearDown();
		// The port goes after the PTYs, whose output leads to it. Clearing the pointer keeps later
		// code from using freed memory.
		free(gSerial_KernelDebugPort);
		gSerial_KernelDebugPort = nullptr;
	}
	void Type(const std::string &S)
	{
		for (char c : S)
			Serial_ByteReceived(gSerial_KernelDebugPort, c);
	}
	tPTY *pty = nullptr;
};

TEST_F(SerialTest, TypedLineReachesReaderAndEchoes)
{
	EXPECT_STREQ(pty->Name, "serial0");
	EXPECT_EQ(pty->Dims.W, 80);
	EXPECT_EQ(pty->Dims.H, 25);
	// The Enter key of a serial line sends CR. The line discipline treats CR as an ordinary byte,
	// so the serial driver has to turn it into a newline before passing it on.
	Type("ls\r");
	EXPECT_EQ(Drain(pty), "ls\n");
	EXPECT_EQ(std::string(ptyshim::DebugOutput(), ptyshim::DebugOutputLen()), "ls\n");
	// Client writes go out byte by byte.
	EXPECT_EQ(PTY_WriteClient(&pty->ClientNode, 0, 3, "ok\n", 0), 3u);
	// The debug output is not cleared in between, so it holds the echo of the typed line and then
	// the client's text.
	EXPECT_EQ(std::string(ptyshim::DebugOutput(), ptyshim::DebugOutputLen()), "ls\nok\n");
}

TEST_F(SerialTest, DebugEscape)
{
	// After 0x18 one byte goes to the hook and the next is typed as usual, so "hh" is split
	// between the two. "~" keeps the hook listening until ".", and neither of them is passed on. A
	// second 0x18 sends the byte itself to the terminal.
	struct {
		const char *Name;
		std::string Typed;
		const char *Hook;
		std::string Delivered;
	} cases[] = {
	    {"one command", "\x18hh\n", "h", "h\n"},
	    {"sticky until dot", "\x18~mh.x\n", "mh", "x\n"},
	    {"doubled escape", "\x18\x18\n", "", "\x18\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		ptyshim::Reset();
		serial_debug_mode = 0;
		Type(c.Typed);
		EXPECT_STREQ(ptyshim::HookInput(), c.Hook);
		EXPECT_EQ(Drain(pty), c.Delivered);
	}
	Serial_ByteReceived(nullptr, 'x'); // no port: nothing
}

// ---- Keyboard input ---------------------------------------------------------------------------------

constexpr Uint32 Sym(Uint32 S)
{
	// A key arrives as 32-bit events with the kind in the flag bits and the rest as payload: first
	// the key symbol, then a press or repeat with the character, or a release without one.
	return KEY_EVENT_KEYSYM | S;
}
constexpr Uint32 Press(Uint32 C = 0)
{
	return KEY_EVENT_PRESS | C;
}
constexpr Uint32 Held(Uint32 C = 0)
{
	return KEY_EVENT_REPEAT | C;
}
constexpr Uint32 Up()
{
	return KEY_EVENT_RELEASE;
}

class KeyboardTest : public PTYTest
{
  protected:
	void SetUp() override
	{
		PTYTest::SetUp();
		// The modifier state is global and outlasts a test that ends with Ctrl or Alt still down,
		// as ConsoleSwitches does with Alt.
		gbVT_CtrlDown = gbVT_AltDown = 0;
		for (int i = 0; i < NUM_VTS; i++) {
			tVTerm &t = gVT_Terminals[i];
			t = tVTerm{};
			t.Mode = TERM_MODE_TEXT;
			t.TextWidth = 80;
			t.TextHeight = 30;
			// There is one place for the digit, so these names work for up to ten terminals.
			char name[4] = {'v', 't', (char)('0' + i), 0};
			// Raw input lets tests read exactly what the key handler sent. In canonical mode a
			// 0x03 would be taken as an interrupt and arrow sequences would wait for a newline.
			const struct ptymode raw = {TERM_MODE_TEXT, PTY_INPUT_RAW};
			t.PTY = PTY_Create(name, &t, CaptureEcho, nullptr, nullptr, nullptr, &raw);
		}
		gpVT_CurTerm = &gVT_Terminals[0];
		giVT_Scrollback = 4;
	}
	static void Keys(std::initializer_list<Uint32> Events)
	{
		for (Uint32 e : Events)
			VT_KBCallBack(e);
	}
	static std::string Got(int Term = 0) { return Drain(gVT_Terminals[Term].PTY); }
};

// A key pressed and released on its own.
std::vector<Uint32> Tap(Uint32 S, Uint32 C = 0)
{
	// The release repeats the key symbol, because a release event does not say which key it means.
	return {Sym(S), Press(C), Sym(S), Up()};
}

TEST_F(KeyboardTest, SpecialKeysSendSequences)
{
	struct {
		Uint32 Key;
		const char *Bytes;
	} cases[] = {
	    {KEYSYM_UPARROW, "\033[A"},
	    {KEYSYM_KP8, "\033[A"},
	    {KEYSYM_DOWNARROW, "\033[B"},
	    {KEYSYM_KP2, "\033[B"},
	    {KEYSYM_RIGHTARROW, "\033[C"},
	    {KEYSYM_KP6, "\033[C"},
	    {KEYSYM_LEFTARROW, "\033[D"},
	    {KEYSYM_KP4, "\033[D"},
	    {KEYSYM_HOME, "\033OH"},
	    {KEYSYM_KP7, "\033OH"},
	    {KEYSYM_END, "\033OF"},
	    {KEYSYM_KP1, "\033OF"},
	    {KEYSYM_INSERT, "\033[2~"},
	    {KEYSYM_KP0, "\033[2~"},
	    {KEYSYM_DELETE, "\033[3~"},
	    {KEYSYM_KPPERIOD, "\033[3~"},
	    {KEYSYM_PGUP, "\033[5~"},
	    {KEYSYM_KP9, "\033[5~"},
	    {KEYSYM_PGDN, "\033[6~"},
	    {KEYSYM_KP3, "\033[6~"},
	    {KEYSYM_F5, ""},
	    {KEYSYM_LEFTSHIFT, ""},
	    {KEYSYM_KP5, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Key);
		// No character is given, so keypad keys act as their navigation keys: KP8 sends the same
		// bytes as the up arrow. Keys without a sequence must send nothing at all.
		for (Uint32 e : Tap(c.Key))
			VT_KBCallBack(e);
		EXPECT_EQ(Got(), c.Bytes);
	}
}

TEST_F(KeyboardTest, ControlKeys)
{
	// With Ctrl down a letter sends its place in the alphabet, 1 for "a" and 0x1a for "z". Some
	// digits send the control codes that have no letter, while "9" and "/" go out unchanged.
	// Ctrl+2 sends a NUL, which needs the string built with a length.
	struct {
		Uint32 Ctrl;
		Uint32 Key;
		Uint32 Char;
		std::string Bytes;
	} cases[] = {
	    {KEYSYM_LEFTCTRL, KEYSYM_c, 'c', "\x03"},  {KEYSYM_RIGHTCTRL, KEYSYM_a, 'a', "\x01"},
	    {KEYSYM_LEFTCTRL, KEYSYM_z, 'z', "\x1a"},  {KEYSYM_LEFTCTRL, KEYSYM_2, '2', std::string(1, '\0')},
	    {KEYSYM_LEFTCTRL, KEYSYM_3, '3', "\x1b"},  {KEYSYM_LEFTCTRL, KEYSYM_7, '7', "\x1f"},
	    {KEYSYM_LEFTCTRL, KEYSYM_8, '8', "\x7f"},  {KEYSYM_LEFTCTRL, KEYSYM_9, '9', "9"},
	    {KEYSYM_LEFTCTRL, KEYSYM_SLASH, '/', "/"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Key);
		Keys({Sym(c.Ctrl), Press()});
		for (Uint32 e : Tap(c.Key, c.Char))
			VT_KBCallBack(e);
		Keys({Sym(c.Ctrl), Up()});
		EXPECT_EQ(gbVT_CtrlDown, 0);
		for (Uint32 e : Tap(c.Key, c.Char)) // released: the plain character
			VT_KBCallBack(e);
		// Both taps are read together. For Ctrl+C the result is 0x03 from the first and a plain
		// "c" from the second, which also shows that the Ctrl state ended with its release.
		EXPECT_EQ(Got(), c.Bytes + std::string(1, (char)c.Char));
	}
}

TEST_F(KeyboardTest, CharactersAreUTF8)
{
	// The code points cover all four lengths of UTF-8: 0x41 takes one byte, 0xE9 and 0x3C9 two,
	// 0x20AC and 0xFFFD three, and the last two four.
	for (Uint32 code : {0x41u, 0xE9u, 0x3C9u, 0x20ACu, 0xFFFDu, 0x1F600u, 0x10FFFFu}) {
		SCOPED_TRACE(code);
		const std::string want = oracle::HostUTF8(code);
		if (want == "?")
			GTEST_SKIP() << "no C.UTF-8 locale";
		for (Uint32 e : Tap(KEYSYM_a, code))
			VT_KBCallBack(e);
		EXPECT_EQ(Got(), want);
	}
	HostShim_ClearLog();
	// This is one past the last code point of Unicode. No bytes may go out, not even a partial
	// sequence, and the log must say so once.
	for (Uint32 e : Tap(KEYSYM_a, 0x110000))
		VT_KBCallBack(e);
	EXPECT_EQ(Got(), "");
	EXPECT_EQ(HostShim_CountLog("Codepoint (110000) is unrepresentable in UTF-8"), 1);
}

TEST_F(KeyboardTest, HeldKeysRepeat)
{
	// The press and each repeat send the character, three in all; the release sends nothing.
	// Special keys repeat in the same way, without a character in the event.
	Keys({Sym(KEYSYM_a), Press('a'), Held('a'), Held('a'), Sym(KEYSYM_a), Up()});
	Keys({Sym(KEYSYM_UPARROW), Press(), Held()});
	EXPECT_EQ(Got(), "aaa\033[A\033[A");
}

TEST_F(KeyboardTest, ConsoleSwitches)
{
	Keys({Sym(KEYSYM_LEFTCTRL), Press(), Sym(KEYSYM_RIGHTALT), Press()});
	Keys({Sym(KEYSYM_F2), Press()});
	EXPECT_EQ(ptyshim::SwitchCount(), 1);
	EXPECT_EQ(ptyshim::LastSwitch(), 1);
	EXPECT_EQ(gpVT_CurTerm, &gVT_Terminals[1]);
	// These keys have no terminal or action behind them. They must neither switch nor leave an
	// out-of-range ID with VT_SetTerminal.
	for (Uint32 k : {KEYSYM_F10, KEYSYM_F12, KEYSYM_DELETE, KEYSYM_F9})
		Keys({Sym(k), Press()});
	EXPECT_EQ(ptyshim::SwitchCount(), 1);
	Keys({Sym(KEYSYM_F8), Press()});
	EXPECT_EQ(ptyshim::LastSwitch(), 7);
	// While Ctrl and Alt are both down, keys without an action are swallowed too, on the old
	// terminal and on the new one.
	for (int i = 0; i < NUM_VTS; i++)
		EXPECT_EQ(Got(i), "") << "vt" << i;
	// Alt alone switches nothing and the key's own bytes go out.
	Keys({Sym(KEYSYM_LEFTCTRL), Up(), Sym(KEYSYM_F2), Press()});
	EXPECT_EQ(ptyshim::SwitchCount(), 2);
	// Right Alt has its own bit, value 2, so the two Alt keys can be told apart and released
	// separately.
	EXPECT_EQ(gbVT_AltDown, 2);
	Keys({Sym(KEYSYM_F3), Press()});
	EXPECT_EQ(ptyshim::SwitchCount(), 2);
}

TEST_F(KeyboardTest, HistoryScrolling)
{
	tVTerm &t = gVT_Terminals[0];
	Keys({Sym(KEYSYM_LEFTCTRL), Press(), Sym(KEYSYM_LEFTALT), Press()});
	// A step is half the 30 rows, so 100 becomes 85 and 90 becomes 105. The ends are clamped: 10 -
	// 15 gives 0, and 110 + 15 gives 120, which is the scrollback of 4 times 30 rows. The rows are
	// unsigned, so the lower end has to be checked before subtracting.
	struct {
		size_t From;
		Uint32 Key;
		size_t To;
	} cases[] = {
	    {100, KEYSYM_PGUP, 85}, {10, KEYSYM_PGUP, 0},    {0, KEYSYM_PGUP, 0},
	    {90, KEYSYM_PGDN, 105}, {110, KEYSYM_PGDN, 120}, {120, KEYSYM_PGDN, 120},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.From << " " << c.Key);
		t.ViewTopRow = c.From;
		const int redraws = ptyshim::RedrawCount();
		Keys({Sym(c.Key), Press()});
		EXPECT_EQ(t.ViewTopRow, c.To);
		// A redraw comes even when the row stays the same, as from 0 to 0. The fake redraw panics
		// if the terminal's lock is not held.
		EXPECT_EQ(ptyshim::RedrawCount(), redraws + 1);
	}
	// The alternate screen has no history, so the view must stay where it is.
	t.Flags |= VT_FLAG_ALTSCREEN;
	t.ViewTopRow = 50;
	Keys({Sym(KEYSYM_PGUP), Press()});
	EXPECT_EQ(t.ViewTopRow, 50u);
	EXPECT_EQ(Got(), "");
}

TEST_F(KeyboardTest, FramebufferTerminalGetsRawEvents)
{
	tVTerm &t = gVT_Terminals[0];
	t.Mode = TERM_MODE_FB;
	// Each event is sent as four bytes with the lowest first, so an event of 0x11223344 would
	// arrive as 44 33 22 11.
	auto bytes = [](std::initializer_list<Uint32> Events) {
		std::string s;
		for (Uint32 e : Events)
			for (int i = 0; i < 4; i++)
				s += (char)((e >> (8 * i)) & 0xFF);
		return s;
	};
	const std::vector<Uint32> seq = {Sym(KEYSYM_a), Press('a'), Held('a'), Sym(KEYSYM_a), Up()};
	for (Uint32 e : seq)
		VT_KBCallBack(e);
	EXPECT_EQ(Got(), bytes({seq[0], seq[1], seq[2], seq[3], seq[4]}));
	// Ctrl+Alt+PgUp reaches it, Ctrl+Alt+F3 switches instead.
	Keys({Sym(KEYSYM_LEFTCTRL), Press(), Sym(KEYSYM_LEFTALT), Press()});
	// The Ctrl and Alt events also reach a framebuffer terminal. They are read and dropped here so
	// that the next comparison starts clean.
	Got();
	Keys({Sym(KEYSYM_PGUP), Press(), Sym(KEYSYM_F3), Press()});
	// The F3 key symbol has already gone out when its press triggers the switch, so terminal 0
	// sees the symbol but not the press.
	EXPECT_EQ(Got(), bytes({Sym(KEYSYM_PGUP), Press(), Sym(KEYSYM_F3)}));
	EXPECT_EQ(ptyshim::LastSwitch(), 2);
}

TEST_F(KeyboardTest, NoTerminalYet)
{
	// There is nothing to compare in this test; it passes if no null pointer is followed. The PTY
	// is still in the driver's list, so TearDown frees it all the same.
	gVT_Terminals[0].PTY = nullptr;
	Keys({Sym(KEYSYM_a), Press('a'), Sym(KEYSYM_UPARROW), Press()});
	gVT_Terminals[0].Mode = TERM_MODE_FB;
	Keys({Sym(KEYSYM_a), Press('a')});
	// The last case has no current terminal at all, as before the terminals are set up.
	gpVT_CurTerm = nullptr;
	Keys({Sym(KEYSYM_a), Press('a')});
	gpVT_CurTerm = &gVT_Terminals[0];
}

TEST_F(KeyboardTest, RegistersWithTheInputDevice)
{
	VT_InitInput();
	EXPECT_EQ(ptyshim::RegisteredCallback(), (void *)VT_KBCallBack);
	char *saved = gsVT_InputDevice;
	// The fake VFS_Open knows only the keyboard's path, so this one fails and the handle becomes
	// -1.
	gsVT_InputDevice = (char *)"/Devices/None";
	VT_InitInput();
	EXPECT_EQ(giVT_InputDevHandle, -1);
	EXPECT_EQ(HostShim_CountLog("VTerm: Can't open the input device '/Devices/None'"), 1);
	// SetUp does not reset this global, so the test has to put it back itself.
	gsVT_InputDevice = saved;
}

} // namespace
