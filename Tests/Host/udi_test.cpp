// The UDI environment's pure parts on the host: the properties parser over
// a table of blocks (each in an exact-size heap copy, so ASan sees any read
// past the block) and a seeded fuzzer; the PIO interpreter against a fake
// I/O window that records every access; buffers against a flat byte array;
// and the layouts of our UDI headers against the sizes and offsets the
// metalanguages' marshalling depends on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <udi.h>
#include <udi_nic.h>
#include <udi_physio.h>
#include "udi_int.h"
#include "physio/pio_interp.h"

// ---- Layouts (checked at compile time, 32-bit x86) ----
static_assert(sizeof(udi_cb_t) == 20);
// Offsets are pinned as well as sizes, because two fields of equal size can change places without
// changing sizeof.
static_assert(offsetof(udi_cb_t, initiator_context) == 12);
static_assert(sizeof(udi_enumerate_cb_t) == 44 && sizeof(udi_usage_cb_t) == 28 &&
              sizeof(udi_channel_event_cb_t) == 36);
static_assert(sizeof(udi_gio_bind_cb_t) == 36 && sizeof(udi_gio_xfer_cb_t) == 32 &&
              sizeof(udi_gio_event_cb_t) == 28);
static_assert(offsetof(udi_gio_xfer_cb_t, data_buf) == 28);
static_assert(sizeof(udi_bus_bind_cb_t) == 20 && sizeof(udi_intr_attach_cb_t) == 28 &&
              sizeof(udi_intr_detach_cb_t) == 24 && sizeof(udi_intr_event_cb_t) == 28);
static_assert(offsetof(udi_intr_event_cb_t, event_buf) == 20);
static_assert(offsetof(udi_intr_attach_cb_t, preprocessing_handle) == 24);
static_assert(sizeof(udi_nic_cb_t) == 20 && sizeof(udi_nic_bind_cb_t) == 64 &&
              sizeof(udi_nic_ctrl_cb_t) == 32 && sizeof(udi_nic_status_cb_t) == 24 &&
              sizeof(udi_nic_info_cb_t) == 68 && sizeof(udi_nic_tx_cb_t) == 32 &&
              sizeof(udi_nic_rx_cb_t) == 32);
// An odd offset, so the address is reached through byte-sized fields; a wider field or padding
// ahead of it would move it.
static_assert(offsetof(udi_nic_bind_cb_t, mac_addr) == 43);
static_assert(offsetof(udi_nic_ctrl_cb_t, data_buf) == 28);
static_assert(offsetof(udi_nic_tx_cb_t, chain) == 20 && offsetof(udi_nic_tx_cb_t, tx_buf) == 24);
static_assert(offsetof(udi_nic_rx_cb_t, chain) == 20 && offsetof(udi_nic_rx_cb_t, rx_buf) == 24);
// The two-byte length at 96 ends the record at 98, with no padding up to a multiple of four.
static_assert(sizeof(udi_instance_attr_list_t) == 98 &&
              offsetof(udi_instance_attr_list_t, attr_length) == 96);
// Four bytes per entry hold an operation, a size and a 16-bit operand, which is why wider
// immediates in the PIO lists below run on into further entries.
static_assert(sizeof(udi_pio_trans_t) == 4 && sizeof(udi_init_context_t) == 28);
static_assert(sizeof(udi_ops_init_t) == 16 && sizeof(udi_cb_init_t) == 16 && sizeof(udi_init_t) == 24);

// ---- What the parser needs from the rest of the environment ----
namespace
{
// A C++ array needs at least one element; this zeroed one serves all four records below.
const tUDI_MetaLangCb kNoCbs[1] = {};
} // namespace
extern "C" {
// The parser's results are compared with the addresses of these objects, so each metalanguage must
// exist exactly once.
tUDI_MetaLang cMetaLang_Management = {"udi_mgmt", nullptr, 0, kNoCbs};
tUDI_MetaLang cMetaLang_GIO = {"udi_gio", nullptr, 0, kNoCbs};
tUDI_MetaLang cMetaLang_BusBridge = {"udi_bridge", nullptr, 0, kNoCbs};
tUDI_MetaLang cMetaLang_NIC = {"udi_nic", nullptr, 0, kNoCbs};
// Management is not among the names searched, and an unknown name gives null. That null is how the
// "meta udi_scsi" case comes to be refused.
tUDI_MetaLang *UDI_int_GetMetaLangByName(const char *Name)
{
	for (tUDI_MetaLang *m : {&cMetaLang_BusBridge, &cMetaLang_GIO, &cMetaLang_NIC})
		if (strcmp(m->Name, Name) == 0)
			return m;
	return nullptr;
}
}

namespace
{

// A block from lines joined by NULs; Final adds the last NUL.
std::string Block(std::vector<std::string> lines, bool Final = true)
{
	// {"a", "b"} becomes a, NUL, b, NUL, and without Final the last NUL goes, so the text ends
	// right at the block's edge. The NUL is added as a one-character string because appending the
	// literal "\0" would add nothing.
	std::string s;
	for (auto &l : lines)
		s += l + std::string(1, '\0');
	if (!Final && !s.empty())
		s.pop_back();
	return s;
}

// rc is 0 when the block was accepted. m is set in both cases and has to go to UDI_int_FreeModule
// even after a refusal.
struct Parsed {
	int rc;
	tUDI_DriverModule *m;
};

// Parses from an exact-size heap copy; the caller frees m.
Parsed Parse(const std::string &block)
{
	char *copy = (char *)::operator new(block.size() ? block.size() : 1);
	memcpy(copy, block.data(), block.size());
	// Zeroed, so that a module whose parsing stopped halfway has null pointers and zero counts in
	// the parts not reached.
	tUDI_DriverModule *m = (tUDI_DriverModule *)calloc(1, sizeof(tUDI_DriverModule));
	const int rc = UDI_int_ParseProps(m, copy, block.size());
	::operator delete(copy);
	// The block is already gone when the checks run, so a module field still pointing into it
	// would show up under ASan.
	return {rc, m};
}

// The smallest set the table builds on: metalanguage index 1 is GIO, index 2 is the bus bridge,
// and region 0 exists. The numbers in the extra lines refer to these.
std::vector<std::string> Base()
{
	return {"properties_version 0x101", "module test", "meta 1 udi_gio", "meta 2 udi_bridge", "region 0"};
}

std::vector<std::string> With(std::vector<std::string> extra)
{
	auto b = Base();
	b.insert(b.end(), extra.begin(), extra.end());
	return b;
}

// check may be null and runs only after a successful parse.
struct PropsCase {
	const char *name;
	std::string block;
	bool ok;
	void (*check)(tUDI_DriverModule *m);
};

// Pairs around the limits: a name of 31 characters passes and 32 fails; a value of 63 passes and
// 64 fails.
const std::string k31(31, 'n'), k32(32, 'n'), k63(63, 'v'), k64(64, 'v');

TEST(UdiProps, Table)
{
	const PropsCase cases[] = {
	    {"minimal", Block(Base()), true,
	     [](tUDI_DriverModule *m) {
		     EXPECT_STREQ(m->ModuleName, "test");
		     EXPECT_EQ(m->nMetaLangs, 2);
		     EXPECT_EQ(m->MetaLangs[1].metalang, &cMetaLang_BusBridge);
	     }},
	    {"no final NUL", Block(With({"message 7 last line"}), false), true,
	     [](tUDI_DriverModule *m) {
		     // An ASSERT here leaves only this lambda, which is enough to keep the next line from
		     // indexing an empty list.
		     ASSERT_EQ(m->nMessages, 1);
		     EXPECT_STREQ(m->Messages[0].string, "last line");
	     }},
	    {"empty lines skipped", Block({"properties_version 0x101", "", "", "module x", ""}), true,
	     nullptr},
	    {"version 0x100", Block({"properties_version 0x100", "module x"}), false, nullptr},
	    {"version 257", Block({"properties_version 257", "module x"}), true, nullptr},
	    {"unknown keyword", Block(With({"provides udi_gio 0x101"})), true, nullptr},
	    {"meta udi_scsi", Block(With({"meta 3 udi_scsi"})), false, nullptr},
	    {"meta index 300", Block(With({"meta 300 udi_nic"})), false, nullptr},
	    {"meta index 256", Block(With({"meta 256 udi_nic"})), false, nullptr},
	    {"meta 1x", Block(With({"meta 1x udi_nic"})), false, nullptr},
	    {"meta 0", Block(With({"meta 0 udi_nic"})), false, nullptr},
	    {"attr name 31", Block(With({"device 1 1 " + k31 + " string v"})), true,
	     [](tUDI_DriverModule *m) { EXPECT_EQ(strlen(m->Devices[0]->Attribs[0].attr_name), 31u); }},
	    {"attr name 32", Block(With({"device 1 1 " + k32 + " string v"})), false, nullptr},
	    {"attr value 63", Block(With({"device 1 1 n string " + k63})), true,
	     [](tUDI_DriverModule *m) { EXPECT_EQ(m->Devices[0]->Attribs[0].attr_length, 63); }},
	    {"attr value 64", Block(With({"device 1 1 n string " + k64})), false, nullptr},
	    {"attr value 200", Block(With({"device 1 1 n string " + std::string(200, 'x')})), false, nullptr},
	    {"escapes", Block(With({"device 1 1 name\\_x string a\\Hb\\\\"})), true,
	     [](tUDI_DriverModule *m) {
		     auto &a = m->Devices[0]->Attribs[0];
		     EXPECT_STREQ(a.attr_name, "name x");
		     EXPECT_EQ(a.attr_length, 4);
		     EXPECT_EQ(std::string((char *)a.attr_value, 4), "a#b\\");
	     }},
	    {"ubit32 and boolean", Block(With({"device 2 2 n ubit32 0x1b36 f boolean true"})), true,
	     [](tUDI_DriverModule *m) {
		     auto *d = m->Devices[0];
		     ASSERT_GE(d->nAttribs, 2);
		     // A ubit32 is stored low byte first: 0x1b36 gives 0x36, then 0x1b.
		     EXPECT_EQ(d->Attribs[0].attr_value[0], 0x36);
		     EXPECT_EQ(d->Attribs[0].attr_value[1], 0x1b);
		     EXPECT_EQ(d->Attribs[1].attr_value[0], 1);
		     // The second number of a device line is the metalanguage index, here 2.
		     EXPECT_EQ(d->Metalang, &cMetaLang_BusBridge);
	     }},
	    {"boolean junk", Block(With({"device 2 2 f boolean x"})), false, nullptr},
	    {"array", Block(With({"device 2 2 f array 00"})), false, nullptr},
	    {"ubit32 trailing", Block(With({"device 2 2 f ubit32 12z"})), false, nullptr},
	    {"device unknown meta", Block(With({"device 2 9 n string v"})), false, nullptr},
	    {"device without attributes", Block(With({"device 2 1"})), true, nullptr},
	    {"regions", Block(With({"region 1 type fp", "region 1 priority hi", "region 2"})), true,
	     [](tUDI_DriverModule *m) {
		     // Regions 0, 1 and 2: the two lines for region 1 add to one entry instead of making
		     // two.
		     EXPECT_EQ(m->nRegionTypes, 3);
		     EXPECT_EQ(m->RegionTypes[1].Type, UDI_REGIONTYPE_FP);
		     EXPECT_EQ(m->RegionTypes[1].Priority, UDI_REGIONPRIO_HI);
	     }},
	    {"no region 0 line", Block({"properties_version 0x101", "module x", "region 3", "region 4"}),
	     true, [](tUDI_DriverModule *m) { EXPECT_EQ(m->nRegionTypes, 3); }},
	    {"internal_bind_ops regions",
	     Block(With({"internal_bind_ops 1 5 1 2 3", "internal_bind_ops 1 6 1 2 3"})), true,
	     [](tUDI_DriverModule *m) {
		     // Regions 5 and 6 have no region line of their own; the bind lines add them after
		     // region 0. The last number on the line ends up in BindCb.
		     EXPECT_EQ(m->nRegionTypes, 3);
		     EXPECT_EQ(m->RegionTypes[2].RegionIdx, 6);
		     EXPECT_EQ(m->RegionTypes[2].BindCb, 3);
	     }},
	    {"region bad value", Block(With({"region 1 type odd"})), false, nullptr},
	    {"region unknown attr", Block(With({"region 1 colour red"})), true, nullptr},
	    {"parent bind", Block(With({"parent_bind_ops 2 0 1 1"})), true,
	     [](tUDI_DriverModule *m) {
		     // The numbers are metalanguage, region, ops and control block, and the last is the
		     // one checked. A second parent_bind_ops line is refused, as the next case shows.
		     ASSERT_EQ(m->nParents, 1);
		     EXPECT_EQ(m->Parents[0].bind_cb_idx, 1);
	     }},
	    {"two parent binds", Block(With({"parent_bind_ops 2 0 1 1", "parent_bind_ops 1 0 2 1"})), false,
	     nullptr},
	    {"bind to unknown region", Block(With({"child_bind_ops 1 7 1"})), false, nullptr},
	    {"bind to unknown meta", Block(With({"child_bind_ops 9 0 1"})), false, nullptr},
	    {"bind short", Block(With({"child_bind_ops 1 0"})), false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Parsed p = Parse(c.block);
		EXPECT_EQ(p.rc == 0, c.ok);
		// The module is freed after a refusal too, so the table also exercises the cleanup of
		// half-filled modules.
		if (p.rc == 0 && c.check)
			c.check(p.m);
		UDI_int_FreeModule(p.m);
	}
}

TEST(UdiProps, SeededFuzz)
{
	// A valid block with device, message, region and all three bind lines, so that small edits
	// reach many parser branches instead of failing at the first line.
	const std::string seed =
	    Block(With({"device 1 1 bus_type string pci pci_vendor_id ubit32 0x1b36 ok boolean t",
	                "message 3 hello", "region 1 type normal latency retryable",
	                "internal_bind_ops 1 1 1 0 0", "child_bind_ops 1 1 2", "parent_bind_ops 2 0 1 1"}));
	std::mt19937 rng(0x5D1);
	// Characters with a meaning to the parser, among them blank, tab, backslash and an embedded
	// NUL. The minus one below leaves out only the literal's own terminator.
	const char alphabet[] = " \t\\\0_H01xz9";
	for (int iter = 0; iter < 3000; iter++) {
		std::string b = seed;
		const int edits = 1 + rng() % 8;
		for (int e = 0; e < edits; e++) {
			const size_t at = rng() % b.size();
			switch (rng() % 4) {
			case 0:
				b[at] = alphabet[rng() % (sizeof(alphabet) - 1)];
				break;
			case 1:
				// erase stops at the end of the string, so a count that is too large is harmless.
				b.erase(at, 1 + rng() % 8);
				break;
			case 2:
				// Up to 80 equal letters, enough to push names past 31 and values past 63
				// characters.
				b.insert(at, std::string(1 + rng() % 80, (char)('a' + rng() % 26)));
				break;
			default:
				b[at] = (char)(rng() & 0xFF);
				break;
			}
			// Keeps the size above zero, since the next edit computes rng() % b.size().
			if (b.empty())
				b = "x";
		}
		// The return code is not checked, as an edited block may be accepted or refused. What
		// counts is that parsing and freeing both finish without a memory error.
		Parsed p = Parse(b);
		UDI_int_FreeModule(p.m);
	}
}

// ---- PIO ----
struct Access {
	Uint32 ofs;
	int size;
	bool out;
	// For reads this is the full scripted word, not the part delivered: a one-byte read of 0x1FF
	// is recorded as 0x1FF although only 0xFF reaches the interpreter.
	Uint32 value;
	// Lets EXPECT_EQ compare whole traces, order included.
	bool operator==(const Access &o) const
	{
		return ofs == o.ofs && size == o.size && out == o.out && value == o.value;
	}
};

struct FakeWindow {
	std::vector<Access> trace;
	std::vector<Uint32> reads; // answered in order, then 0
	size_t next = 0;
	// The size comes as a power of two: 0 is one byte, 2 is four. Wider accesses carry only their
	// low four bytes. The fake accepts any offset and returns 0, so staying inside the window is
	// left to the interpreter, and an access outside it would show in the trace.
	static int IO(void *ctx, udi_ubit32_t ofs, udi_ubit8_t log2, void *data, bool out)
	{
		FakeWindow *w = (FakeWindow *)ctx;
		const int size = 1 << log2;
		Uint32 v = 0;
		if (out) {
			memcpy(&v, data, size < 4 ? size : 4);
		} else {
			v = w->next < w->reads.size() ? w->reads[w->next++] : 0;
			memcpy(data, &v, size < 4 ? size : 4);
		}
		w->trace.push_back({ofs, size, out, v});
		return 0;
	}
};

struct FlatBuf {
	std::vector<Uint8> bytes;
	static int Read(void *ctx, udi_ubit32_t ofs, void *dst, udi_size_t len)
	{
		auto *b = (FlatBuf *)ctx;
		// Added in 64 bits, because a 32-bit sum of an offset near the top and a length could wrap
		// and pass. A refused access copies nothing.
		if ((Uint64)ofs + len > b->bytes.size())
			return -1;
		memcpy(dst, b->bytes.data() + ofs, len);
		return 0;
	}
	static int Write(void *ctx, udi_ubit32_t ofs, const void *src, udi_size_t len)
	{
		auto *b = (FlatBuf *)ctx;
		if ((Uint64)ofs + len > b->bytes.size())
			return -1;
		memcpy(b->bytes.data() + ofs, src, len);
		return 0;
	}
};

struct PioRig {
	FakeWindow win;
	FlatBuf buf;
	Uint8 scratch[16] = {};
	Uint8 mem[64] = {};
	udi_pio::Env env = {};
	// env points at this object's own members, so a copied rig would still work on the original's
	// areas. The areas differ in size: window, scratch and buffer have 16 bytes, memory has 64.
	PioRig(Uint32 length = 16)
	{
		env.IO = FakeWindow::IO;
		env.IOCtx = &win;
		env.Length = length;
		env.Scratch = scratch;
		env.ScratchSize = sizeof(scratch);
		env.BufRead = FlatBuf::Read;
		env.BufWrite = FlatBuf::Write;
		env.BufCtx = &buf;
		env.Mem = mem;
		env.MemSize = sizeof(mem);
		// The step limit that lets endless lists come to an end.
		env.Budget = 10000;
		buf.bytes.assign(16, 0);
	}
	// Builds a new machine for each run, but registers and step count live in env, where the
	// checks read them once the machine is gone. The start label defaults to 0.
	udi_status_t Run(std::vector<udi_pio_trans_t> list, int label = 0, udi_ubit16_t *result = nullptr)
	{
		udi_ubit16_t r = 0;
		udi_pio::Machine m(env, list.data(), (int)list.size());
		const udi_status_t s = m.Run((udi_index_t)label, &r);
		if (result)
			*result = r;
		return s;
	}
};

using T = udi_pio_trans_t;
constexpr udi_ubit8_t B1 = UDI_PIO_1BYTE, B2 = UDI_PIO_2BYTE, B4 = UDI_PIO_4BYTE, B8 = UDI_PIO_8BYTE;

struct PioCase {
	const char *name;
	std::vector<T> list;
	// Where the run starts: 0 is the head of the list, another number the matching LABEL entry.
	// With label 5, the "start label" case never meets the END_IMM at its head.
	int label;
	std::vector<Uint32> reads;
	// Every window access in order. In "REP_OUT_IND buffer, both strides" two-byte items are taken
	// from buffer offsets 0, 4 and 8 (stride 2) and go to window offsets 0, 2 and 4 (stride 1).
	std::vector<Access> trace;
	udi_status_t status;
	// The value the list ends with, 0 when no END is reached. In "CSKIP conditions" zero skips the
	// first END_IMM and 0x8000 is negative in two bytes, so it skips the second. In four bytes it
	// is positive, so the third runs and gives 3.
	udi_ubit16_t result;
	void (*check)(PioRig &r);
};

// Each case runs one list on a fresh rig and compares status, result and window trace, then
// registers and areas where a check is given. Entries read as operation, size, operand. For area
// modes the register in the operation holds the offset into the area, and the operand of IN and
// OUT is the window offset.
TEST(UdiPio, Opcodes)
{
	const PioCase cases[] = {
	    {"IN direct sizes then END",
	     {{UDI_PIO_IN | UDI_PIO_R0, B1, 3},
	      {UDI_PIO_IN | UDI_PIO_R1, B2, 4},
	      {UDI_PIO_IN | UDI_PIO_R2, B4, 8},
	      {UDI_PIO_END, B2, UDI_PIO_R1}},
	     0,
	     {0x1FF, 0xABCD, 0x12345678},
	     {{3, 1, false, 0x1FF}, {4, 2, false, 0xABCD}, {8, 4, false, 0x12345678}},
	     UDI_OK,
	     0xABCD,
	     [](PioRig &r) {
		     // One byte was asked for, so the upper part of 0x1FF must not reach the register.
		     EXPECT_EQ(r.env.Regs[0][0], 0xFFu);
		     EXPECT_EQ(r.env.Regs[2][0], 0x12345678u);
	     }},
	    {"OUT direct and from every area",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x1234},
	      {UDI_PIO_OUT | UDI_PIO_R0, B1, 1},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 4},
	      {UDI_PIO_OUT | UDI_PIO_SCRATCH | UDI_PIO_R1, B2, 2},
	      {UDI_PIO_OUT | UDI_PIO_MEM | UDI_PIO_R1, B1, 3},
	      {UDI_PIO_OUT | UDI_PIO_BUF | UDI_PIO_R1, B4, 4},
	      {UDI_PIO_END_IMM, B2, 7}},
	     0,
	     {},
	     {{1, 1, true, 0x34}, {2, 2, true, 0xBEEF}, {3, 1, true, 0x42}, {4, 4, true, 0x07060504}},
	     UDI_OK,
	     7,
	     nullptr},
	    {"IN into areas",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 2},
	      {UDI_PIO_IN | UDI_PIO_SCRATCH | UDI_PIO_R1, B2, 0},
	      {UDI_PIO_IN | UDI_PIO_MEM | UDI_PIO_R1, B1, 0},
	      {UDI_PIO_IN | UDI_PIO_BUF | UDI_PIO_R1, B1, 0}},
	     0,
	     {0x5566, 0x77, 0x88},
	     {{0, 2, false, 0x5566}, {0, 1, false, 0x77}, {0, 1, false, 0x88}},
	     UDI_OK,
	     0,
	     [](PioRig &r) {
		     // R1 holds 2, so the word 0x5566 lands at scratch offsets 2 and 3, low byte first.
		     EXPECT_EQ(r.scratch[2], 0x66);
		     EXPECT_EQ(r.scratch[3], 0x55);
		     EXPECT_EQ(r.mem[2], 0x77);
		     EXPECT_EQ(r.buf.bytes[2], 0x88);
	     }},
	    {"LOAD and STORE",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0xFFFF},
	      {UDI_PIO_LOAD | UDI_PIO_R0, B1, UDI_PIO_R3},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 8},
	      {UDI_PIO_STORE | UDI_PIO_MEM | UDI_PIO_R1, B2, UDI_PIO_R0},
	      {UDI_PIO_LOAD | UDI_PIO_MEM | UDI_PIO_R1, B1, UDI_PIO_R4},
	      {UDI_PIO_STORE | UDI_PIO_R5, B2, UDI_PIO_R0}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     0,
	     [](PioRig &r) {
		     // LOAD goes from the register in the operation to the one in the operand, and the
		     // size cuts the value: one byte of 0xFFFF is 0xFF.
		     EXPECT_EQ(r.env.Regs[3][0], 0xFFu);
		     // STORE goes the other way, from the operand's register to the place the operation
		     // names: two bytes at the offset in R1, which is 8.
		     EXPECT_EQ(r.mem[8], 0xFF);
		     EXPECT_EQ(r.mem[9], 0xFF);
		     EXPECT_EQ(r.env.Regs[4][0], 0xFFu);
		     EXPECT_EQ(r.env.Regs[5][0], 0xFFFFu);
	     }},
	    {"LOAD_IMM 4 and 8 bytes take following operands",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B4, 1},
	      {0, 0, 2},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R1, B8, 1},
	      {0, 0, 2},
	      {0, 0, 3},
	      {0, 0, 4},
	      {UDI_PIO_END, B2, UDI_PIO_R0}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     1,
	     [](PioRig &r) {
		     // Operands supply 16 bits each, lowest first: 1 and 2 make 0x20001, and for eight
		     // bytes 3 and 4 make the second word, 0x40003. If the extra entries were not skipped
		     // they would run as operations.
		     EXPECT_EQ(r.env.Regs[0][0], 0x20001u);
		     EXPECT_EQ(r.env.Regs[1][0], 0x20001u);
		     EXPECT_EQ(r.env.Regs[1][1], 0x40003u);
	     }},
	    {"CSKIP conditions",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0},
	      {UDI_PIO_CSKIP | UDI_PIO_R0, B2, UDI_PIO_Z},
	      {UDI_PIO_END_IMM, B2, 1},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0x8000},
	      {UDI_PIO_CSKIP | UDI_PIO_R0, B2, UDI_PIO_NEG},
	      {UDI_PIO_END_IMM, B2, 2},
	      {UDI_PIO_CSKIP | UDI_PIO_R0, B4, UDI_PIO_NEG},
	      {UDI_PIO_END_IMM, B2, 3},
	      {UDI_PIO_END_IMM, B2, 4}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     3,
	     nullptr},
	    {"IN_IND and OUT_IND",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R7, B2, 6},
	      {UDI_PIO_IN_IND | UDI_PIO_R0, B1, UDI_PIO_R7},
	      {UDI_PIO_OUT_IND | UDI_PIO_R0, B1, UDI_PIO_R7}},
	     0,
	     {0x99},
	     {{6, 1, false, 0x99}, {6, 1, true, 0x99}},
	     UDI_OK,
	     0,
	     nullptr},
	    {"shifts across words",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B8, 0},
	      {0, 0, 0x8000},
	      {0, 0, 0},
	      {0, 0, 0},
	      {UDI_PIO_SHIFT_LEFT | UDI_PIO_R0, B8, 1},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0x80},
	      {UDI_PIO_SHIFT_RIGHT | UDI_PIO_R1, B2, 7}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     0,
	     [](PioRig &r) {
		     // The start value is 0x80000000 in the low word; shifting left by one moves its top
		     // bit into the second word. R1 goes from 0x80 to 1.
		     EXPECT_EQ(r.env.Regs[0][0], 0u);
		     EXPECT_EQ(r.env.Regs[0][1], 1u);
		     EXPECT_EQ(r.env.Regs[1][0], 1u);
	     }},
	    {"logic and arithmetic with carry and borrow",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B8, 0xFFFF},
	      {0, 0, 0xFFFF},
	      {0, 0, 0},
	      {0, 0, 0},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R1, B8, 1},
	      {0, 0, 0},
	      {0, 0, 0},
	      {0, 0, 0},
	      {UDI_PIO_ADD | UDI_PIO_R0, B8, UDI_PIO_R1},
	      {UDI_PIO_LOAD | UDI_PIO_R0, B8, UDI_PIO_R2},
	      {UDI_PIO_SUB | UDI_PIO_R2, B8, UDI_PIO_R1},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R3, B2, 0xF0F0},
	      {UDI_PIO_AND_IMM | UDI_PIO_R3, B2, 0x0FF0},
	      {UDI_PIO_OR_IMM | UDI_PIO_R3, B2, 0x1},
	      {UDI_PIO_XOR | UDI_PIO_R3, B2, UDI_PIO_R3},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R4, B1 + 1, 0xFFFF},
	      {UDI_PIO_ADD_IMM | UDI_PIO_R4, B2, 2}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     0,
	     [](PioRig &r) {
		     // 0xFFFFFFFF plus 1 carries into the second word. R2 takes a copy of that sum, and
		     // subtracting 1 borrows it back to 0xFFFFFFFF and 0.
		     EXPECT_EQ(r.env.Regs[0][0], 0u);
		     EXPECT_EQ(r.env.Regs[0][1], 1u);
		     EXPECT_EQ(r.env.Regs[2][0], 0xFFFFFFFFu);
		     EXPECT_EQ(r.env.Regs[2][1], 0u);
		     // 0xF0F0 and 0x0FF0 leave 0x00F0, the OR makes it 0x00F1, and XOR with itself clears
		     // it.
		     EXPECT_EQ(r.env.Regs[3][0], 0u);
		     // 0xFFFF plus 2 is 0x10001, cut to two bytes.
		     EXPECT_EQ(r.env.Regs[4][0], 1u);
	     }},
	    {"BRANCH to a label and to an absent one",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B2, 0},
	      {UDI_PIO_ADD_IMM | UDI_PIO_R0, B2, 1},
	      {UDI_PIO_BRANCH, 0, 3},
	      {UDI_PIO_END_IMM, B2, 9},
	      {UDI_PIO_LABEL, 0, 3},
	      {UDI_PIO_END, B2, UDI_PIO_R0}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     1,
	     nullptr},
	    {"start label",
	     {{UDI_PIO_END_IMM, B2, 1}, {UDI_PIO_LABEL, 0, 5}, {UDI_PIO_END_IMM, B2, 5}},
	     5,
	     {},
	     {},
	     UDI_OK,
	     5,
	     nullptr},
	    {"REP_IN_IND memory, pio stride 0, memory stride 1",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 4},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R2, B2, 2},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R3, B2, 4},
	      {UDI_PIO_REP_IN_IND, B1,
	       UDI_PIO_REP_ARGS(UDI_PIO_MEM, UDI_PIO_R1, UDI_PIO_STRIDE_1, UDI_PIO_R2, 0, UDI_PIO_R3)}},
	     0,
	     {1, 2, 3, 4},
	     {{2, 1, false, 1}, {2, 1, false, 2}, {2, 1, false, 3}, {2, 1, false, 4}},
	     UDI_OK,
	     0,
	     [](PioRig &r) {
		     // Four one-byte reads from window offset 2 fill memory 4 to 7, as only the memory
		     // side has a stride.
		     EXPECT_EQ(r.mem[4], 1);
		     EXPECT_EQ(r.mem[7], 4);
		     // The repeat steps its own copy of the offset; R1 still holds the start.
		     EXPECT_EQ(r.env.Regs[1][0], 4u);
	     }},
	    {"REP_OUT_IND buffer, both strides",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 0},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R2, B2, 0},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R3, B2, 3},
	      {UDI_PIO_REP_OUT_IND, B2,
	       UDI_PIO_REP_ARGS(UDI_PIO_BUF, UDI_PIO_R1, UDI_PIO_STRIDE_2, UDI_PIO_R2, UDI_PIO_STRIDE_1,
	                        UDI_PIO_R3)}},
	     0,
	     {},
	     {{0, 2, true, 0x0100}, {2, 2, true, 0x0504}, {4, 2, true, 0x0908}},
	     UDI_OK,
	     0,
	     nullptr},
	    {"no END overruns the list", {{UDI_PIO_LABEL, 0, 1}}, 0, {}, {}, UDI_OK, 0, nullptr},
	    {"misaligned scratch transfer is skipped",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 1},
	      {UDI_PIO_OUT | UDI_PIO_SCRATCH | UDI_PIO_R1, B2, 0},
	      {UDI_PIO_END_IMM, B2, 2}},
	     0,
	     {},
	     {},
	     UDI_OK,
	     2,
	     nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PioRig r;
		// Each buffer byte holds its own index, so a four-byte read at offset 4 gives 0x07060504
		// and wrong offsets are easy to spot.
		for (int i = 0; i < 16; i++)
			r.buf.bytes[i] = (Uint8)i, r.scratch[i] = 0;
		// Source values for the OUT case, all at offset 4, where its R1 points: scratch gives
		// 0xBEEF, memory 0x42.
		r.scratch[4] = 0xEF, r.scratch[5] = 0xBE, r.mem[4] = 0x42;
		r.win.reads = c.reads;
		udi_ubit16_t result = 0xDEAD;
		EXPECT_EQ(r.Run(c.list, c.label, &result), c.status);
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(r.win.trace, c.trace);
		// -1 means the list is accepted. Every list here must also pass the check made before any
		// run.
		EXPECT_EQ(udi_pio::Validate(c.list.data(), (int)c.list.size()), -1);
		if (c.check)
			c.check(r);
	}
}

// Lists a driver could hand over: every one ends with a status (never an
// abort) and never reaches outside the window or the areas.
TEST(UdiPio, HostileLists)
{
	struct Hostile {
		const char *name;
		std::vector<T> list;
		// Whether Validate can refuse the list by itself. It sees only the entries, so a bad size
		// or register number is caught there. What depends on register contents, the window's
		// length or the number of steps shows only in the run.
		bool refusedAtMap;
	};
	// The run-time cases break a bound by a little or by wrapping: IN at 14 needs bytes up to 18
	// of 16, the buffer case reaches 17, and the stride case fits at 0, 4, 8 and 12 but not at 16.
	// Memory offset 0xFFFFFFFC plus 4 wraps to 0 in 32 bits, so a check on the plain sum would let
	// it through.
	const Hostile cases[] = {
	    {"register operand 8", {{UDI_PIO_AND | UDI_PIO_R0, B2, 8}}, true},
	    {"LOAD to register 9", {{UDI_PIO_LOAD | UDI_PIO_R0, B2, 9}}, true},
	    {"1-byte LOAD_IMM", {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B1, 1}}, true},
	    {"short LOAD_IMM", {{UDI_PIO_LOAD_IMM | UDI_PIO_R0, B8, 1}, {0, 0, 2}}, true},
	    {"size 6", {{UDI_PIO_IN | UDI_PIO_R0, 6, 0}}, true},
	    {"END of 4 bytes", {{UDI_PIO_END, B4, 0}}, true},
	    {"END_IMM of 1 byte", {{UDI_PIO_END_IMM, B1, 0}}, true},
	    {"class C 0xF9", {{0xF9, 0, 0}}, true},
	    {"shift 33", {{UDI_PIO_SHIFT_LEFT | UDI_PIO_R0, B4, 33}}, true},
	    {"endless loop", {{UDI_PIO_LABEL, 0, 1}, {UDI_PIO_BRANCH, 0, 1}}, false},
	    {"branch to 0 forever", {{UDI_PIO_BRANCH, 0, 0}}, false},
	    {"huge REP count",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R3, B4, 0xFFFF},
	      {0, 0, 0xFFFF},
	      {UDI_PIO_REP_IN_IND, B1,
	       UDI_PIO_REP_ARGS(UDI_PIO_DIRECT, UDI_PIO_R0, 0, UDI_PIO_R1, 0, UDI_PIO_R3)}},
	     false},
	    {"IN past the window", {{UDI_PIO_IN | UDI_PIO_R0, B4, 14}}, false},
	    {"IN_IND far away",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B4, 0xFFF0},
	      {0, 0, 0xFFFF},
	      {UDI_PIO_IN_IND | UDI_PIO_R0, B4, UDI_PIO_R1}},
	     false},
	    {"REP stride walks out",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R3, B2, 100},
	      {UDI_PIO_LOAD_IMM | UDI_PIO_R2, B2, 0},
	      {UDI_PIO_REP_OUT_IND, B4,
	       UDI_PIO_REP_ARGS(UDI_PIO_DIRECT, UDI_PIO_R0, 0, UDI_PIO_R2, UDI_PIO_STRIDE_4, UDI_PIO_R3)}},
	     false},
	    {"scratch offset past the area",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 16}, {UDI_PIO_IN | UDI_PIO_SCRATCH | UDI_PIO_R1, B1, 0}},
	     false},
	    {"memory offset wraps",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B4, 0xFFFC},
	      {0, 0, 0xFFFF},
	      {UDI_PIO_STORE | UDI_PIO_MEM | UDI_PIO_R1, B4, 0}},
	     false},
	    {"buffer past its end",
	     {{UDI_PIO_LOAD_IMM | UDI_PIO_R1, B2, 15}, {UDI_PIO_IN | UDI_PIO_BUF | UDI_PIO_R1, B2, 0}},
	     false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		PioRig r;
		// Some lists use registers they never load, such as the offsets of the huge REP; zero
		// keeps those accesses at offset 0, so the count alone has to stop it.
		for (int i = 0; i < 8; i++)
			for (int w = 0; w < 8; w++)
				r.env.Regs[i][w] = 0;
		// Run is called without Validate first, so the machine must refuse malformed entries by
		// itself as well.
		EXPECT_EQ(r.Run(c.list), udi_pio::kFail);
		EXPECT_EQ(udi_pio::Validate(c.list.data(), (int)c.list.size()) >= 0, c.refusedAtMap);
		for (const Access &a : r.win.trace)
			EXPECT_LE(a.ofs + a.size, 16u);
		// One more than the budget is allowed, for the step that goes over it. This also holds for
		// a REP count of 0xFFFFFFFF, so repeats must be charged per item or refused.
		EXPECT_LE(r.env.Steps, (int)r.env.Budget + 1);
	}
	// Without an area at all, the mode fails instead of touching memory.
	PioRig r;
	// MemSize stays at 64, so the null pointer itself has to be noticed, not the size.
	r.env.Mem = nullptr;
	// The callbacks stay set and would follow this null context, so the interpreter must test it
	// before calling them.
	r.env.BufCtx = nullptr;
	EXPECT_EQ(r.Run({{UDI_PIO_IN | UDI_PIO_MEM | UDI_PIO_R1, B1, 0}}), udi_pio::kFail);
	EXPECT_EQ(r.Run({{UDI_PIO_OUT | UDI_PIO_BUF | UDI_PIO_R1, B1, 0}}), udi_pio::kFail);
}

// ---- Buffers against a flat array ----
std::vector<Uint8> ReadAll(udi_buf_t *b)
{
	// Sized from buf_size, so a buffer whose recorded size disagrees with its data differs from
	// the model.
	std::vector<Uint8> out(b->buf_size);
	if (!out.empty())
		udi_buf_read(b, 0, out.size(), out.data());
	return out;
}

// udi_buf_write hands its result to a callback. Capture keeps the latest one here, and the tests
// use the buffer straight after the call, so they need the callback to have run by then.
udi_buf_t *gResult;
void Capture(udi_cb_t *, udi_buf_t *b)
{
	gResult = b;
}

TEST(UdiBuf, EdgeCases)
{
	udi_buf_t *b = _udi_buf_allocate(nullptr, 0);
	std::vector<Uint8> a(60, 0xA1), c(40, 0xC3);
	// The arguments after the buffer are the offset and the number of old bytes to replace; 0
	// makes this a pure insert.
	udi_buf_write(Capture, nullptr, a.data(), 60, b, 0, 0, nullptr);
	// The same buffer comes back, changed in place, which is why the later calls go on using b.
	ASSERT_EQ(gResult, b);
	udi_buf_write(Capture, nullptr, c.data(), 40, b, 60, 0, nullptr);
	EXPECT_EQ(b->buf_size, 100u);
	auto all = ReadAll(b);
	EXPECT_TRUE(std::equal(a.begin(), a.end(), all.begin()));
	EXPECT_TRUE(std::equal(c.begin(), c.end(), all.begin() + 60));
	// A mid-section insert splits the data.
	udi_buf_write(Capture, nullptr, "XYZ", 3, b, 10, 0, nullptr);
	EXPECT_EQ(b->buf_size, 103u);
	all = ReadAll(b);
	EXPECT_EQ(std::string((char *)&all[10], 3), "XYZ");
	// The byte that was at 10 has moved to 13, behind the three inserted ones.
	EXPECT_EQ(all[13], 0xA1);
	// Out of range: refused, unchanged.
	HostShim_ClearLog();
	// Offset 100 is inside the 103 bytes, but the ten to replace would end at 110.
	udi_buf_write(Capture, nullptr, "Q", 1, b, 100, 10, nullptr);
	EXPECT_EQ(b->buf_size, 103u);
	EXPECT_EQ(HostShim_CountLog("outside"), 1);
	Uint8 dst[4] = {1, 2, 3, 4};
	// 101 plus 4 is beyond 103: the read is refused as a whole, so even the two bytes that exist
	// are not copied.
	udi_buf_read(b, 101, 4, dst);
	EXPECT_EQ(dst[0], 1);
	// The 32-bit sum wraps to 0x10, which looks in range, so the bound must not be tested on the
	// plain sum.
	udi_buf_read(b, 0xFFFFFFF0u, 0x20, dst);
	EXPECT_EQ(dst[0], 1);
	udi_buf_free(b);
	// A sized buffer without data reads as 0xFF.
	b = _udi_buf_allocate(nullptr, 8);
	EXPECT_EQ(ReadAll(b), std::vector<Uint8>(8, 0xFF));
	udi_buf_free(b);
}

TEST(UdiBuf, MatchesFlatArray)
{
	std::mt19937 rng(1234);
	for (int round = 0; round < 40; round++) {
		udi_buf_t *b = _udi_buf_allocate(nullptr, 0);
		std::vector<Uint8> model;
		for (int op = 0; op < 200; op++) {
			const size_t size = model.size();
			// Reaches up to two past the end, so refused offsets occur as well as an append at
			// exactly size.
			const size_t off = rng() % (size + 3);
			const size_t dlen = rng() % 40;
			const size_t slen = rng() % 300;
			std::vector<Uint8> src(slen);
			for (auto &x : src)
				x = (Uint8)rng();
			// About one write in ten has no source; it still inserts slen bytes, which then read
			// as 0xFF.
			const bool nullsrc = rng() % 10 == 0;
			udi_buf_write(Capture, nullptr, nullsrc ? nullptr : src.data(), slen, b, off, dlen,
			              nullptr);
			// The same rule the buffer must apply, with a subtraction that cannot wrap because off
			// is checked first. With size 100, off 90 and dlen 20, only 10 bytes remain, so the
			// model stays as it is and the buffer must too.
			if (off <= size && dlen <= size - off) {
				std::vector<Uint8> ins = nullsrc ? std::vector<Uint8>(slen, 0xFF) : src;
				model.erase(model.begin() + off, model.begin() + off + dlen);
				model.insert(model.begin() + off, ins.begin(), ins.end());
			}
			// Compared after refused writes as well, which must not change the size.
			ASSERT_EQ(b->buf_size, model.size());
			// The full content is compared only about every fifth time, so several edits can pile
			// up between two reads.
			if (rng() % 5 == 0)
				ASSERT_EQ(ReadAll(b), model);
			// Ends the round early to limit the copying; the comparison after the loop still
			// covers the last edits.
			if (model.size() > 20000)
				break;
		}
		ASSERT_EQ(ReadAll(b), model);
		udi_buf_free(b);
	}
}

} // namespace
