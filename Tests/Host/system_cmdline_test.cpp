// The start-up text handling: the kernel command line cut into words and
// each word's meaning, the mount and link words, the emergency console's
// splitter held against the host C library's wordexp for lines both accept
// (with its error texts for the lines only it rejects), and the console
// loop itself over scripted terminal handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <wordexp.h>

#include "host_rename.h"
#include <kovra.h>
#include <system.h>

namespace {

using Words = std::vector<std::string>;

// A writable, exact-size copy so ASan sees any step past the line.
struct Line {
	std::vector<char> buf;
	// The range leaves out the terminator, so it is added here; the block is then exactly the
	// text's length plus one.
	explicit Line(const std::string &s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
	char *data() { return buf.data(); }
};

// Passes one slot more than the splitter may fill: the sentinel at index SYSTEM_MAX_ARGS shows a
// write past the limit. The argv pointers lead into the local line, so the words are copied to
// strings before it goes away.
Words SplitCmd(const std::string &Text)
{
	Line line(Text);
	char *argv[SYSTEM_MAX_ARGS + 1];
	argv[SYSTEM_MAX_ARGS] = (char *)"sentinel";
	const int argc = System_int_SplitCommandLine(line.data(), argv);
	EXPECT_LE(argc, SYSTEM_MAX_ARGS);
	EXPECT_STREQ(argv[SYSTEM_MAX_ARGS], "sentinel");
	Words out;
	for (int i = 0; i < argc; i++)
		out.push_back(argv[i]);
	return out;
}

// Numbered(3) gives "w0 w1 w2".
std::string Numbered(int N)
{
	std::string s;
	for (int i = 0; i < N; i++)
		s += (i ? " w" : "w") + std::to_string(i);
	return s;
}

TEST(SystemCmdline, SplitsWords)
{
	struct Case {
		std::string in;
		Words want;
	} cases[] = {
		{"", {}},
		{"   \t ", {}},
		{"kovra.elf", {"kovra.elf"}},
		{"  kovra.elf   INIT=/bin/sh\t-VFAT:x  ", {"kovra.elf", "INIT=/bin/sh", "-VFAT:x"}},
		// A quoted word keeps its opening quote and loses the closing one.
		{"k \"quoted word\" next", {"k", "\"quoted word", "next"}},
		{"k \"a \\\" b\" c", {"k", "\"a \\\" b", "c"}},
		{"k \"a b\"c", {"k", "\"a b", "c"}},
		{"k \"runs to the end", {"k", "\"runs to the end"}},
		{"k mid\"dle quote", {"k", "mid\"dle", "quote"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(SplitCmd(c.in), c.want) << c.in;
}

TEST(SystemCmdline, KeepsAtMost32Words)
{
	Words want;
	for (int i = 0; i < SYSTEM_MAX_ARGS; i++)
		want.push_back("w" + std::to_string(i));
	// Words past the 32nd are dropped without an error, so 32, 33 and 40 words all give the same
	// list.
	EXPECT_EQ(SplitCmd(Numbered(32)), want);
	EXPECT_EQ(SplitCmd(Numbered(33)), want);
	EXPECT_EQ(SplitCmd(Numbered(40) + "   "), want);

	// Beyond the last kept word the buffer is left as it was.
	Line line(Numbered(33));
	char *argv[SYSTEM_MAX_ARGS];
	ASSERT_EQ(System_int_SplitCommandLine(line.data(), argv), SYSTEM_MAX_ARGS);
	EXPECT_STREQ(argv[SYSTEM_MAX_ARGS - 1], "w31");
	// "w31" takes three characters and its separator became the terminator, so four bytes on lies
	// "w32", still unsplit.
	EXPECT_STREQ(argv[SYSTEM_MAX_ARGS - 1] + 4, "w32");
}

TEST(SystemCmdline, NullLineHasNoWords)
{
	char *argv[SYSTEM_MAX_ARGS];
	EXPECT_EQ(System_int_SplitCommandLine(nullptr, argv), 0);
}

// The first character decides before any '=' is looked at: "/lib=/mnt/lib" stays whole in Name for
// System_int_ParseVFSWord to cut. INIT must match exactly and in upper case; "init" and "INITX"
// are plain settings. An empty value differs by kind: "-VFAT:" gives an empty string, "INIT="
// gives null.
TEST(SystemCmdline, ClassifiesWords)
{
	struct Case {
		std::string in;
		int kind;
		const char *name;
		const char *value;  // nullptr: no value
	} cases[] = {
		{"-VFAT:x", SYSWORD_MODULE, "VFAT", "x"},
		{"-VFAT:a,b,,c", SYSWORD_MODULE, "VFAT", "a,b,,c"},
		{"-VFAT:", SYSWORD_MODULE, "VFAT", ""},
		{"-VFAT:x:y", SYSWORD_MODULE, "VFAT", "x:y"},
		{"-VFAT", SYSWORD_MODULE_NOARGS, "VFAT", nullptr},
		{"-", SYSWORD_MODULE_NOARGS, "", nullptr},
		{"INIT=/bin/sh", SYSWORD_INIT, "INIT", "/bin/sh"},
		{"INIT=", SYSWORD_INIT, "INIT", nullptr},
		{"INIT=a=b", SYSWORD_INIT, "INIT", "a=b"},
		{"init=/bin/sh", SYSWORD_SETTING, "init", "/bin/sh"},
		{"INITX=/bin/sh", SYSWORD_SETTING, "INITX", "/bin/sh"},
		{"root=/x", SYSWORD_SETTING, "root", "/x"},
		{"=v", SYSWORD_SETTING, "", "v"},
		{"quiet", SYSWORD_FLAG, "quiet", nullptr},
		{"\"quoted word", SYSWORD_FLAG, "\"quoted word", nullptr},
		{"/mnt=ext2:/Devices/LVM/ata0p1", SYSWORD_VFS, "/mnt=ext2:/Devices/LVM/ata0p1", nullptr},
		{"/lib=/mnt/lib", SYSWORD_VFS, "/lib=/mnt/lib", nullptr},
	};
	for (const auto &c : cases) {
		Line line(c.in);
		tSystem_Word w;
		System_int_ClassifyWord(line.data(), &w);
		EXPECT_EQ(w.Kind, c.kind) << c.in;
		EXPECT_STREQ(w.Name, c.name) << c.in;
		if (c.value)
			EXPECT_STREQ(w.Value, c.value) << c.in;
		else
			EXPECT_EQ(w.Value, nullptr) << c.in;
	}
}

// A '/' right after the '=' makes a link; anything else is a mount, cut at its first ':'. So
// "/mnt=fat:/a:b" has type "fat" and device "/a:b". Missing mount parts come back as empty
// strings, while fields of the other kind are null.
TEST(SystemCmdline, MountAndLinkWords)
{
	struct Case {
		std::string in;
		int kind;
		const char *path, *target, *fstype, *device;
	} cases[] = {
		{"/mnt=ext2:/Devices/LVM/ata0p1", SYSVFS_MOUNT, "/mnt", nullptr, "ext2", "/Devices/LVM/ata0p1"},
		{"/mnt=:/Devices/fdd/0", SYSVFS_MOUNT, "/mnt", nullptr, "", "/Devices/fdd/0"},
		{"/mnt=", SYSVFS_MOUNT, "/mnt", nullptr, "", ""},
		{"/mnt=ext2", SYSVFS_MOUNT, "/mnt", nullptr, "ext2", ""},
		{"/mnt=ext2:", SYSVFS_MOUNT, "/mnt", nullptr, "ext2", ""},
		{"/mnt=fat:/a:b", SYSVFS_MOUNT, "/mnt", nullptr, "fat", "/a:b"},
		{"/lib=/mnt/lib", SYSVFS_LINK, "/lib", "/mnt/lib", nullptr, nullptr},
		{"/lib=/mnt/x=y", SYSVFS_LINK, "/lib", "/mnt/x=y", nullptr, nullptr},
		{"/lib", SYSVFS_BAD, "/lib", nullptr, nullptr, nullptr},
	};
	// A null expectation matches only null, not an empty string, and strcmp is never reached with
	// a null pointer.
	auto same = [](const char *got, const char *want) {
		return want ? (got && !strcmp(got, want)) : got == nullptr;
	};
	for (const auto &c : cases) {
		Line line(c.in);
		tSystem_VFSWord w;
		System_int_ParseVFSWord(line.data(), &w);
		EXPECT_EQ(w.Kind, c.kind) << c.in;
		EXPECT_TRUE(same(w.Path, c.path)) << c.in;
		EXPECT_TRUE(same(w.Target, c.target)) << c.in;
		EXPECT_TRUE(same(w.FSType, c.fstype)) << c.in;
		EXPECT_TRUE(same(w.Device, c.device)) << c.in;
	}
}

// ---- Emergency console splitting ---------------------------------------------

struct SplitResult {
	Words words;
	std::string errors;
};

// Error callback for the splitter. Formats without a conversion simply ignore Ch, and the text is
// appended, so several errors keep their order.
void Collect(void *Ctx, const char *Format, int Ch)
{
	char buf[128];
	snprintf(buf, sizeof(buf), Format, Ch);
	*(std::string *)Ctx += buf;
}

// Splits in two passes, as a caller has to: a null argv only counts the words, then a second call
// on a fresh copy fills an array of that size. Both passes must give the same count, and the first
// must leave the text alone.
SplitResult SplitConsole(const std::string &Text)
{
	SplitResult r;
	Line counted(Text);
	const int n = System_int_SplitArgs(counted.data(), nullptr, Collect, &r.errors);
	EXPECT_EQ(std::string(counted.data()), Text) << "counting must not write";
	// Drops what the counting pass reported, or each error could appear twice.
	r.errors.clear();

	Line line(Text);
	// The spare slot must still be null at the end, which catches a word stored past the count.
	std::vector<char *> argv(n + 1, nullptr);
	EXPECT_EQ(System_int_SplitArgs(line.data(), argv.data(), Collect, &r.errors), n) << Text;
	for (int i = 0; i < n; i++)
		r.words.push_back(argv[i]);
	EXPECT_EQ(argv[n], nullptr);
	return r;
}

// The reference splitter. Command substitution and undefined variables are refused, and a refusal
// becomes a marker word so that the comparison fails visibly instead of matching an empty list.
Words WordExp(const std::string &Text)
{
	wordexp_t we;
	Words out;
	if (wordexp(Text.c_str(), &we, WRDE_NOCMD | WRDE_UNDEF) != 0)
		return {"<wordexp failed>"};
	for (size_t i = 0; i < we.we_wordc; i++)
		out.push_back(we.we_wordv[i]);
	wordfree(&we);
	return out;
}

TEST(SystemConsole, SplitsAsTheShellDoes)
{
	// Covers what each quoting style keeps: 'it\s' holds its backslash, "q\"d" becomes q"d, and ''
	// and "" each give an empty word. Quotes in mid-word join, so the mix'ed line is one word with
	// its inner blanks kept.
	const char *lines[] = {
		"",
		"help",
		"  ls   /Devices  ",
		"ls 'a b'",
		"hd \"a b\" c",
		"x 'it\\s' \"q\\\"d\" \"b\\\\s\"",
		"c\\'d e\\\"f g\\\\h",
		"mix'ed  'quo\"tes  \"here",
		"'' \"\" x",
		"tab\tsep\targs",
	};
	for (const char *l : lines) {
		const SplitResult r = SplitConsole(l);
		EXPECT_EQ(r.words, WordExp(l)) << l;
		EXPECT_EQ(r.errors, "") << l;
	}
}

TEST(SystemConsole, LsWithQuotedBlank)
{
	EXPECT_EQ(SplitConsole("ls 'a b'").words, (Words{"ls", "a b"}));
}

// Carriage return and line feed separate words like blanks do, so a line that holds only a newline
// has no words.
TEST(SystemConsole, NewlineEndsTheLastWord)
{
	EXPECT_EQ(SplitConsole("ls /x\n").words, (Words{"ls", "/x"}));
	EXPECT_EQ(SplitConsole("help\r\n").words, (Words{"help"}));
	EXPECT_EQ(SplitConsole("\n").words, Words{});
}

TEST(SystemConsole, ReportsBadEscapesAndQuotes)
{
	struct Case {
		std::string in;
		Words words;
		std::string errors;
	} cases[] = {
		{"a\\x b", {"a", "b"}, "err: Unkown escape 'x'\n"},
		{"\"a\\nb\"", {"ab"}, "err: Unkown escape 'n'\n"},
		{"ab\\", {"ab"}, "err: Trailing '\\'\n"},
		// Still inside the quotes when the line ends: both are told.
		{"\"ab\\", {"ab"}, "err: Trailing '\\' in \" string\nerr: Unterminated \" string\n"},
		{"a\\ b", {"ab"}, "err: Unkown escape ' '\n"},
		{"ls 'a b", {"ls", "a b"}, "err: Unterminated ' string\n"},
		{"ls \"a b", {"ls", "a b"}, "err: Unterminated \" string\n"},
	};
	for (const auto &c : cases) {
		const SplitResult r = SplitConsole(c.in);
		EXPECT_EQ(r.words, c.words) << c.in;
		EXPECT_EQ(r.errors, c.errors) << c.in;
	}
}

// ---- The console loop over scripted handles -----------------------------------

struct Terminal {
	std::vector<std::string> input;  // one read each; past the end reads fail
	// Index of the entry the next read takes.
	size_t next = 0;
	std::vector<size_t> asked;  // the length of each read
	std::map<int, std::string> out;
} *gTerm;

// Thrown by the Threads_Sleep fake: the only way back to the test from a console that waits
// forever.
struct Slept {};

const std::string kPrompt = "(kernel)$ ";

} // namespace

// Each call uses up one input entry; what exceeds Length is lost, not kept for the next read. An
// empty entry returns 0, the end of input, while running out of entries returns (size_t)-1, a
// failure. The length is recorded first, so failed reads are counted as well.
extern "C" size_t VFS_Read(int FD, size_t Length, void *Buffer)
{
	gTerm->asked.push_back(Length);
	if (FD != 0 || gTerm->next >= gTerm->input.size())
		return (size_t)-1;
	const std::string &s = gTerm->input[gTerm->next++];
	const size_t n = std::min(Length, s.size());
	std::copy(s.begin(), s.begin() + n, (char *)Buffer);
	return n;
}

// Text is kept per handle, so the tests see the order within one handle but not between two.
extern "C" size_t VFS_Write(int FD, size_t Length, const void *Buffer)
{
	gTerm->out[FD].append((const char *)Buffer, Length);
	return Length;
}

// The console only sleeps when it can never read again.
extern "C" void Threads_Sleep(void) { throw Slept{}; }

namespace {

// The I/O fakes reach the terminal through gTerm, which is valid only between SetUp and TearDown.
struct SystemConsoleLoop : ::testing::Test {
	Terminal term;
	void SetUp() override { gTerm = &term; }
	void TearDown() override { gTerm = nullptr; }
};

TEST_F(SystemConsoleLoop, RunsCommandsUntilAnEmptyLine)
{
	// Seven entries need seven prompts; the last has blanks only, gives no words and ends the
	// loop.
	term.input = {"help\n", "ls 'a b'\n", "hd /x\n", "mount a b c\n", "frob  x\n", "a\\q\n", "  \n"};
	EmergencyConsole();
	std::string prompts;
	for (int i = 0; i < 7; i++)
		prompts += kPrompt;
	// The help text follows the first prompt. The other commands write to handle 2, so the six
	// remaining prompts stand together here.
	EXPECT_EQ(term.out[1], kPrompt +
	                           "Commands:\nls <path> - List the contents of a directory\n"
	                           "hd <path> - Dump a file in a 16 bytes/line hex format\n"
	                           "mount <fs> <device> <point> - Mount a filesystem\n" +
	                           prompts.substr(kPrompt.size()));
	// A bad escape does not stop the line: "a\q" is reported and then run as the command "a".
	EXPECT_EQ(term.out[2], "ls: TODO - Implement\nhd: TODO - Implement\nmount: TODO - Implement\n"
	                       "Unknown command 'frob'\n"
	                       "err: Unkown escape 'q'\nUnknown command 'a'\n");
	for (size_t len : term.asked)
		EXPECT_EQ(len, 127u);
}

TEST_F(SystemConsoleLoop, EndOfInputEndsTheConsole)
{
	term.input = {""};
	EmergencyConsole();
	EXPECT_EQ(term.out[1], kPrompt);
}

TEST_F(SystemConsoleLoop, LongLineIsCutAtTheBuffer)
{
	term.input = {std::string(200, 'z'), "\n"};
	EmergencyConsole();
	// The read takes 127 of the 200 characters and the fake drops the other 73, so they do not
	// turn up as a second command.
	EXPECT_EQ(term.out[2], "Unknown command '" + std::string(127, 'z') + "'\n");
}

TEST_F(SystemConsoleLoop, FailedReadWaitsInsteadOfRunningAnything)
{
	term.input = {"help\n"};  // then no terminal to read from
	EXPECT_THROW(EmergencyConsole(), Slept);
	// The help, the second prompt, and nothing after the failed read.
	const std::string &out = term.out[1];
	// Without this check the subtraction below would wrap on short output.
	ASSERT_GE(out.size(), kPrompt.size());
	EXPECT_EQ(out.substr(out.size() - kPrompt.size()), kPrompt);
	// The search starts after the first prompt, and its first hit must be the very end: exactly
	// two prompts were written.
	EXPECT_EQ(out.find(kPrompt, kPrompt.size()), out.size() - kPrompt.size());
	EXPECT_EQ(term.asked.size(), 2u);
	EXPECT_EQ(term.out[2], "");
}

TEST_F(SystemConsoleLoop, DprintfWritesLongTextWhole)
{
	const std::string longText(1000, 'y');
	// 1 + 1000 + 1 + 2 characters, so the return value counts the whole text.
	EXPECT_EQ(dprintf(2, "<%s>%i", longText.c_str(), 42), 1004);
	EXPECT_EQ(dprintf(1, "%c", 'k'), 1);
	EXPECT_EQ(term.out[2], "<" + longText + ">42");
	EXPECT_EQ(term.out[1], "k");
}

} // namespace
