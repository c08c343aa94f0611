// The USB drivers' pure logic against what qemu's devices send (bytes
// taken from per-device pcaps of usb-kbd, usb-mouse, usb-tablet,
// usb-storage and usb-hub) and against hand-made hostile copies: the
// configuration walk, strings, the hub descriptor, the HID item walk and
// report decoders, bulk-only wrappers and SCSI reads, and the UHCI
// descriptor words and interrupt placement.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include <string>
#include <vector>

#include "../../KernelLand/Modules/USB/Core/usb_desc.h"
#include "../../KernelLand/Modules/USB/EHCI/ehci_regs.h"
#include "../../KernelLand/Modules/USB/HID/hid_parse.h"
#include "../../KernelLand/Modules/USB/MSC/msc_bot.h"
#include "../../KernelLand/Modules/USB/UHCI/uhci_sched.h"

namespace
{

using Bytes = std::vector<Uint8>;

// Turns pairs of hex digits into bytes. The string must hold digits only, since a space would
// shift every later pair; an unpaired last digit is dropped, because the loop needs two characters
// to go on.
Bytes Hex(const char *s)
{
	Bytes out;
	for (; s[0] && s[1]; s += 2)
		out.push_back((Uint8)std::stoi(std::string(s, 2), nullptr, 16));
	return out;
}

// Configuration descriptors as qemu's devices answered them.
const char *kKbdConfig = "09022200010108a032090400000103010100092111010001223f000705810308000a";
const char *kMouseConfig = "09022200010106a0320904000001030102000921010000012234000705810304000a";
const char *kTabletConfig = "09022200010107a032090400000103000000092101000001224a000705810308000a";
// Offsets that HostileCopies patches: configuration header at 0, interface at 9, endpoint 0x81 at
// 18, endpoint 0x02 at 25, 32 bytes in all. Changing this string means recomputing each patch and
// cut there.
const char *kStorageConfig = "09022000010104c0000904000002080650000705810240000007050202400000";
const char *kHubConfig = "09021900010100e000090400000109000000070581030200ff";

// Report descriptors.
const char *kKbdReport =
    "05010906a10175019508050719e029e715002501810295017508810195057501050819012905910295017503"
    "910195067508150025ff0507190029ff8100c0";
const char *kMouseReport =
    "05010902a1010901a1000509190129051500250195057501810295017503810105010930093109381581257f"
    "750895038106c0c0";
const char *kTabletReport =
    "05010902a1010901a10005091901290315002501950375018102950175058101050109300931150026ff7f35"
    "0046ff7f751095028102050109381581257f35004500750895018106c0c0";

// One descriptor and what ParseConfig must make of it. Addr0, Attr0 and Mps0 describe the first
// endpoint of the first interface; nEndpoints counts that interface's endpoints too.
struct ConfigCase {
	const char *Name;
	const char *Hex;
	int nInterfaces;
	Uint32 Class; // first interface
	int nEndpoints;
	Uint8 Addr0, Attr0;
	Uint16 Mps0;
	Uint32 ClassLen; // class descriptors plus endpoints after the interface
};

TEST(UsbConfig, QemuDevices)
{
	const ConfigCase cases[] = {
	    {"kbd", kKbdConfig, 1, 0x030101, 1, 0x81, 3, 8, 16},
	    {"mouse", kMouseConfig, 1, 0x030102, 1, 0x81, 3, 4, 16},
	    {"tablet", kTabletConfig, 1, 0x030000, 1, 0x81, 3, 8, 16},
	    {"storage", kStorageConfig, 1, 0x080650, 2, 0x81, 2, 64, 14},
	    {"hub", kHubConfig, 1, 0x090000, 1, 0x81, 3, 2, 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		const Bytes b = Hex(c.Hex);
		usbdesc::Config cfg;
		ASSERT_TRUE(usbdesc::ParseConfig(b.data(), b.size(), cfg));
		EXPECT_EQ(cfg.Notes, 0u);
		EXPECT_EQ(cfg.ConfigValue, 1);
		// ASSERT rather than EXPECT, because the lines below index Interfaces[0] and Endpoints[0];
		// a wrong count has to end the test before they are read.
		ASSERT_EQ(cfg.nInterfaces, c.nInterfaces);
		const auto &i0 = cfg.Interfaces[0];
		// Descriptor bytes 5 to 7 are class, subclass and protocol, packed here into one number:
		// the keyboard's 03 01 01 becomes 0x030101.
		EXPECT_EQ((Uint32)(i0.Desc[5] << 16 | i0.Desc[6] << 8 | i0.Desc[7]), c.Class);
		ASSERT_EQ(i0.nEndpoints, c.nEndpoints);
		EXPECT_EQ(i0.Endpoints[0].Address, c.Addr0);
		EXPECT_EQ(i0.Endpoints[0].Attributes, c.Attr0);
		EXPECT_EQ(i0.Endpoints[0].MaxPacket, c.Mps0);
		// 9 bytes of configuration header plus 9 of interface descriptor. From there ClassLen runs
		// on: 9 for the HID descriptor plus 7 for the endpoint gives the keyboard's 16, two
		// endpoints of 7 give storage its 14.
		EXPECT_EQ(i0.ClassOfs, 18u);
		EXPECT_EQ(i0.ClassLen, c.ClassLen);
	}
	// Storage: IN 0x81 and OUT 0x02 are told apart by direction.
	const Bytes s = Hex(kStorageConfig);
	usbdesc::Config cfg;
	ASSERT_TRUE(usbdesc::ParseConfig(s.data(), s.size(), cfg));
	EXPECT_EQ(cfg.Interfaces[0].Endpoints[1].Address, 0x02);
}

// Hostile copies of the storage configuration, each patched at one place.
struct HostileCase {
	const char *Name;
	// Pairs of byte offset and new value, applied to the full 32 bytes before Cut shortens them.
	std::vector<std::pair<int, Uint8>> Patch;
	size_t Cut; // bytes received (0: all)
	bool Usable;
	int nInterfaces, nEndpoints;
	Uint32 Notes;
};

TEST(UsbConfig, HostileCopies)
{
	// A bad endpoint is dropped with a note and the walk goes on, so the other endpoint still
	// counts. In "interface bLength 5" the walk steps from 9 to 14, reads a length of 8 there,
	// lands on 22 and finds 0x40; 22 + 64 passes the end at 32, which is why kTruncated joins
	// kShortDesc. A wTotalLength larger than the data is cut to what came and leaves no note.
	const HostileCase cases[] = {
	    {"under 9 bytes", {}, 8, false, 0, 0, 0},
	    {"wTotalLength 8", {{2, 8}}, 0, false, 0, 0, 0},
	    {"wTotalLength beyond what came", {{2, 0xFF}, {3, 0xFF}}, 0, true, 1, 2, 0},
	    {"cut in the second endpoint", {}, 28, true, 1, 1, usbdesc::kTruncated},
	    {"endpoint bLength 0", {{18, 0}}, 0, true, 1, 0, usbdesc::kZeroLength},
	    {"endpoint bLength past the end", {{25, 0x40}}, 0, true, 1, 1, usbdesc::kTruncated},
	    {"interface bLength 5", {{9, 5}}, 0, true, 0, 0, usbdesc::kShortDesc | usbdesc::kTruncated},
	    {"endpoint number 15", {{20, 0x8F}}, 0, true, 1, 1, usbdesc::kBadEndpoint},
	    {"reserved address bits", {{20, 0xC1}}, 0, true, 1, 1, usbdesc::kBadEndpoint},
	    {"wMaxPacketSize 0", {{22, 0}, {23, 0}}, 0, true, 1, 1, usbdesc::kBadEndpoint},
	    {"endpoint 0x81 twice", {{27, 0x81}}, 0, true, 1, 1, usbdesc::kDuplicate},
	    {"alternate setting 1", {{12, 1}}, 0, true, 0, 0, usbdesc::kAlternate},
	    {"bNumEndpoints 1", {{13, 1}}, 0, true, 1, 1, usbdesc::kTooMany},
	    {"bNumInterfaces 0", {{4, 0}}, 0, true, 0, 0, usbdesc::kTooMany},
	    {"header bLength 200", {{0, 200}}, 0, true, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.Name);
		Bytes b = Hex(kStorageConfig);
		for (auto [at, v] : c.Patch)
			b[at] = v;
		const size_t got = c.Cut ? c.Cut : b.size();
		// The walk reads only the bytes received: give it exactly those.
		Bytes exact(b.begin(), b.begin() + got);
		usbdesc::Config cfg;
		ASSERT_EQ(usbdesc::ParseConfig(exact.data(), exact.size(), cfg), c.Usable);
		if (!c.Usable)
			continue;
		EXPECT_EQ(cfg.nInterfaces, c.nInterfaces);
		if (cfg.nInterfaces)
			EXPECT_EQ(cfg.Interfaces[0].nEndpoints, c.nEndpoints);
		EXPECT_EQ(cfg.Notes, c.Notes);
		// These hold for every usable copy, whatever was patched: the class range stays inside the
		// received bytes, and a kept endpoint has a packet size from 1 to 0x7FF, so later code can
		// divide by it or size buffers from it.
		for (int i = 0; i < cfg.nInterfaces; i++) {
			const auto &it = cfg.Interfaces[i];
			EXPECT_LE(it.ClassOfs + it.ClassLen, got);
			for (int e = 0; e < it.nEndpoints; e++) {
				EXPECT_NE(it.Endpoints[e].MaxPacket, 0);
				EXPECT_LE(it.Endpoints[e].MaxPacket, 0x7FF);
			}
		}
	}
}

TEST(UsbConfig, EndpointWalkStopsAtNextInterface)
{
	// Interface 0 claims 2 endpoints but has 1; interface 1 has its own.
	const Bytes b = Hex("09022900020104c000"
	                    "090400000203010100"
	                    "0705810308000a"
	                    "090401000108065000"
	                    "07058202400000");
	usbdesc::Config cfg;
	ASSERT_TRUE(usbdesc::ParseConfig(b.data(), b.size(), cfg));
	ASSERT_EQ(cfg.nInterfaces, 2);
	EXPECT_EQ(cfg.Interfaces[0].nEndpoints, 1);
	// Only the 7 bytes of the one endpoint: the range ends where the next interface descriptor
	// begins, although bNumEndpoints promised another.
	EXPECT_EQ(cfg.Interfaces[0].ClassLen, 7u);
	ASSERT_EQ(cfg.Interfaces[1].nEndpoints, 1);
	EXPECT_EQ(cfg.Interfaces[1].Endpoints[0].Address, 0x82);
	// wMaxPacketSize 0xFFFF keeps bits 10..0.
	Bytes big = b;
	// Interface 0's endpoint starts at 18, so its wMaxPacketSize sits at 22 and 23, low byte
	// first.
	big[22] = 0xFF;
	big[23] = 0xFF;
	ASSERT_TRUE(usbdesc::ParseConfig(big.data(), big.size(), cfg));
	EXPECT_EQ(cfg.Interfaces[0].Endpoints[0].MaxPacket, 0x7FF);
}

TEST(UsbStrings, Descriptors)
{
	// Got is the number of bytes received and can differ from the bLength in Raw[0]; the shorter
	// of the two bounds the text. Len is the UTF-8 length without the terminator, or -1 for a
	// refused descriptor, in which case Text is null and the buffer isn't looked at. A header
	// alone (length 2) is a valid empty string. Surrogates differ by kind: a lone low one becomes
	// '?', a high one followed by a letter vanishes, and a proper pair becomes four bytes.
	struct Case {
		const char *Name;
		Bytes Raw;
		size_t Got;
		int Len;
		const char *Text;
	} cases[] = {
	    {"qemu kbd product", Hex("1a0348004900440020004b006500790062006f00610072006400"), 26, 12,
	     "HID Keyboard"},
	    {"storage serial", Hex("060353003100"), 6, 2, "S1"},
	    {"length 2", Hex("0203"), 2, 0, ""},
	    {"length 1", Hex("0103"), 2, -1, nullptr},
	    {"not a string", Hex("06024100420043"), 6, -1, nullptr},
	    {"bLength beyond what came", Hex("ff0341004200"), 6, 2, "AB"},
	    {"lone low surrogate", Hex("040300dc"), 4, 1, "?"},
	    {"pair", Hex("06033dd800de"), 6, 4, "\xF0\x9F\x98\x80"},
	    {"high then letter", Hex("06033dd84100"), 6, 1, "A"},
	    {"odd length", Hex("0503410042"), 5, 1, "A"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.Name);
		char out[400];
		ASSERT_EQ(usbdesc::StringToUTF8(c.Raw.data(), c.Got, out, sizeof out), c.Len);
		if (c.Text)
			EXPECT_STREQ(out, c.Text);
	}
	// 127 units of U+FFFF fill 381 bytes and no more.
	Bytes full(256);
	full[0] = 0xFF;
	full[1] = 3;
	for (int i = 2; i < 256; i++)
		full[i] = 0xFF;
	char out[127 * 3 + 1];
	// A bLength of 255 leaves 253 bytes after the header, which is 126 whole units and one odd
	// byte that is dropped. U+FFFF takes three bytes in UTF-8, hence 378.
	EXPECT_EQ(usbdesc::StringToUTF8(full.data(), full.size(), out, sizeof out), 126 * 3);
}

TEST(UsbStrings, Cleaned)
{
	// CleanString edits in place, so the tests use writable arrays instead of literals. Its second
	// argument is a cap on the text length, not the size of the array: 32 is larger than the first
	// two arrays, and 4 cuts the third to "0123".
	char a[] = "ab/cd";
	usbdesc::CleanString(a, 32);
	EXPECT_STREQ(a, "ab_cd");
	char b[] = "x\x1b[31my\\z \x7f\xc3\xa9";
	usbdesc::CleanString(b, 32);
	// Escape, backslash, space, DEL and both bytes of the two-byte UTF-8 character each become one
	// underscore. The replacement works byte by byte, so the length doesn't change.
	EXPECT_STREQ(b, "x_[31my_z____");
	char c[] = "0123456789";
	usbdesc::CleanString(c, 4);
	EXPECT_STREQ(c, "0123");
}

TEST(UsbHub, Descriptor)
{
	usbdesc::HubInfo hi;
	const Bytes q = Hex("0a29080a0001000000ff");
	ASSERT_TRUE(usbdesc::ParseHubDescriptor(q.data(), q.size(), hi));
	EXPECT_EQ(hi.nPorts, 8);
	// Byte 5 counts in units of 2 ms, so 1 reads as 2 ms here and 50 as 100 ms below.
	EXPECT_EQ(hi.PowerOnDelay, 2);
	Bytes many = q;
	many[2] = 255;
	many[5] = 50;
	ASSERT_TRUE(usbdesc::ParseHubDescriptor(many.data(), many.size(), hi));
	// Too many ports is clamped, not refused: 255 comes back as kMaxHubPorts. Zero ports, 6
	// received bytes or a type other than 0x29 fail the parse instead.
	EXPECT_EQ(hi.nPorts, usbdesc::kMaxHubPorts);
	EXPECT_EQ(hi.PowerOnDelay, 100);
	Bytes none = q;
	none[2] = 0;
	EXPECT_FALSE(usbdesc::ParseHubDescriptor(none.data(), none.size(), hi));
	EXPECT_FALSE(usbdesc::ParseHubDescriptor(q.data(), 6, hi));
	Bytes wrong = q;
	wrong[1] = 0x2A;
	EXPECT_FALSE(usbdesc::ParseHubDescriptor(wrong.data(), wrong.size(), hi));
}

// ---- HID ---------------------------------------------------------------------------

struct Recorder {
	// One line of text for each callback, in call order, so a test can compare the whole sequence
	// at once.
	std::vector<std::string> Calls;
	hid::MouseState Mouse{};
	// When set, RecInput also passes each input item to AddFields, which builds up Mouse for
	// DecodeMouse.
	bool MouseMode = false;
	int Depth = 0;
};
// The callbacks get no user pointer of their own, so they find the current recorder here. Parse
// sets it, and it must point to a live Recorder for as long as ParseItems runs.
Recorder *gRec;

void RecInput(sUSBInterface *, tHID_ReportGlobalState *G, tHID_ReportLocalState *L, Uint32 V)
{
	gRec->Calls.push_back("in " + std::to_string(G->ReportCount) + "x" + std::to_string(G->ReportSize) +
	                      " usages " + std::to_string(L->Usages.nItems) + " flags " + std::to_string(V));
	if (gRec->MouseMode)
		hid::AddFields(gRec->Mouse, *G, *L, V);
}
void RecOutput(sUSBInterface *, tHID_ReportGlobalState *G, tHID_ReportLocalState *, Uint32)
{
	gRec->Calls.push_back("out " + std::to_string(G->ReportCount) + "x" + std::to_string(G->ReportSize));
}
tHID_ReportCallbacks gRecCBs;
tHID_ReportCallbacks *RecCollection(sUSBInterface *, tHID_ReportGlobalState *, tHID_ReportLocalState *L,
                                    Uint32 V)
{
	gRec->Calls.push_back("col " + std::to_string(V) + " usage " +
	                      (L->Usages.nItems ? std::to_string(L->Usages.Items[0]) : std::string("-")));
	// The returned table serves the items inside the collection. Handing back the same one keeps
	// nested items going to the same recorder.
	return &gRecCBs;
}
void RecEnd(sUSBInterface *)
{
	gRec->Calls.push_back("end");
}

// Runs ParseItems over B with the recording callbacks and leaves the calls in R. The interface
// pointer is null, which works because the recorders ignore it.
hid::ParseResult Parse(const Bytes &B, Recorder &R)
{
	gRec = &R;
	gRecCBs = {RecInput, RecOutput, nullptr, RecCollection, RecEnd};
	// Shared by all calls, so ParseItems has to start from a clean state each time. HostileItems
	// relies on this: its inputs are expected as "0x0" even after a keyboard parse in the same
	// process that ended with 6 fields of 8 bits.
	static hid::ParserState state;
	return hid::ParseItems(nullptr, B.data(), B.size(), &gRecCBs, state);
}

TEST(UsbHid, QemuReportDescriptors)
{
	Recorder kb;
	ASSERT_EQ(Parse(Hex(kKbdReport), kb), hid::kParsed);
	// Usages carry the page in the upper 16 bits: 65542 is 0x10006, page 1 usage 6. The 1x8
	// padding shows 0 usages after an item with 8, since local items are dropped after each main
	// item while the globals stay in force.
	const std::vector<std::string> kbWant = {"col 1 usage 65542",
	                                         "in 8x1 usages 8 flags 2",
	                                         "in 1x8 usages 0 flags 1",
	                                         "out 5x1",
	                                         "out 1x3",
	                                         "in 6x8 usages 256 flags 0",
	                                         "end"};
	EXPECT_EQ(kb.Calls, kbWant);

	Recorder m;
	m.MouseMode = true;
	ASSERT_EQ(Parse(Hex(kMouseReport), m), hid::kParsed);
	EXPECT_FALSE(m.Mouse.Broken);
	// Five buttons, one 3-bit constant pad and three axes. The pad needs its own mapping to keep
	// the axes at the right bit offset: 5 + 3 + 3 x 8 = 32 bits.
	ASSERT_EQ(m.Mouse.nMappings, 5 + 1 + 3);
	EXPECT_EQ(m.Mouse.TotalBits, 32u);
	Uint32 buttons;
	int axes[3];
	// Buttons 1 and 3, X -2, Y 5, wheel -1.
	const Uint8 rep[4] = {0x05, 0xFE, 0x05, 0xFF};
	ASSERT_TRUE(hid::DecodeMouse(m.Mouse, rep, 4, buttons, axes));
	EXPECT_EQ(buttons, 0x5u);
	EXPECT_EQ(axes[0], -2);
	EXPECT_EQ(axes[1], 5);
	EXPECT_EQ(axes[2], -1);
	EXPECT_FALSE(hid::DecodeMouse(m.Mouse, rep, 3, buttons, axes)); // one byte short

	Recorder t;
	t.MouseMode = true;
	ASSERT_EQ(Parse(Hex(kTabletReport), t), hid::kParsed);
	// Three buttons, 5 bits of padding, two 16-bit axes and an 8-bit wheel: 3 + 5 + 32 + 8 = 48.
	EXPECT_EQ(t.Mouse.TotalBits, 48u);
	// Absolute: the first report moves from 0, later ones by the change.
	const Uint8 a[6] = {0x01, 0x00, 0x40, 0xFF, 0x7F, 0x00};
	ASSERT_TRUE(hid::DecodeMouse(t.Mouse, a, 6, buttons, axes));
	EXPECT_EQ(buttons, 1u);
	EXPECT_EQ(axes[0], 0x4000);
	EXPECT_EQ(axes[1], 0x7FFF);
	// X goes from 0x4000 to 0x2000 and Y from 0x7FFF to 0, so both deltas are negative. The wheel
	// is a relative field, so its 2 is passed on as it is. DecodeMouse keeps the last absolute
	// position in the state, which makes the order of these two reports matter.
	const Uint8 b[6] = {0x00, 0x00, 0x20, 0x00, 0x00, 0x02};
	ASSERT_TRUE(hid::DecodeMouse(t.Mouse, b, 6, buttons, axes));
	EXPECT_EQ(axes[0], 0x2000 - 0x4000);
	EXPECT_EQ(axes[1], -0x7FFF);
	EXPECT_EQ(axes[2], 2);
}

TEST(UsbHid, HostileItems)
{
	// Calls lists the callbacks expected before the parse ended, so a failing descriptor can still
	// have produced some: the lone end item is reported to the callback and then yields
	// kImbalance.
	struct Case {
		const char *Name;
		const char *Hex;
		hid::ParseResult Result;
		std::vector<std::string> Calls;
	} cases[] = {
	    // Usage Minimum 0, Usage Maximum 0xFFFFFFFF (4-byte items): cut to the list's room.
	    {"huge usage range", "1b000000002bffffffff8100", hid::kParsed, {"in 0x0 usages 256 flags 0"}},
	    {"reversed usage range", "190529018100", hid::kParsed, {"in 0x0 usages 0 flags 0"}},
	    {"huge designator range", "4900 59ff 8100", hid::kParsed, {"in 0x0 usages 0 flags 0"}},
	    {"truncated item", "0501 26ff", hid::kTruncated, {}},
	    {"end without collection", "c0", hid::kImbalance, {"end"}},
	    {"long item skipped", "fe0200aabb 8100", hid::kParsed, {"in 0x0 usages 0 flags 0"}},
	    {"long item cut", "fe0400aabb", hid::kTruncated, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.Name);
		std::string h;
		// The spaces in the table only separate items for the reader; Hex can't take them, so they
		// go first.
		for (const char *p = c.Hex; *p; p++)
			if (*p != ' ')
				h += *p;
		Recorder r;
		EXPECT_EQ(Parse(Hex(h.c_str()), r), c.Result);
		EXPECT_EQ(r.Calls, c.Calls);
	}
}

TEST(UsbHid, DeepCollections)
{
	// Nine nested collections: callbacks stop below depth 7 and resume.
	std::string h;
	for (int i = 0; i < 9; i++)
		h += "a100";
	h += "8100";
	for (int i = 0; i < 9; i++)
		h += "c0";
	h += "8100";
	Recorder r;
	// Nesting past the depth with callbacks isn't an error. The parser still counts the levels, so
	// nine ends balance nine starts, and the last input item is seen at the root again.
	ASSERT_EQ(Parse(Hex(h.c_str()), r), hid::kParsed);
	int cols = 0, ends = 0, ins = 0;
	for (auto &c : r.Calls) {
		// rfind with position 0 tests for a prefix, and the bool it yields adds 0 or 1.
		cols += c.rfind("col", 0) == 0;
		ends += c == "end";
		ins += c.rfind("in", 0) == 0;
	}
	EXPECT_EQ(cols, 8); // the root's and depths 1..7
	EXPECT_EQ(ends, 7); // the eighth's end runs at depth 8, without a table
	EXPECT_EQ(ins, 1);  // the one at depth 0; the one at depth 9 ran without a table
}

TEST(UsbHid, HostileMouseFields)
{
	hid::MouseState m{};
	tHID_ReportGlobalState g{};
	tHID_ReportLocalState l{};
	// Page 1, usage 0x30: the X axis. The usage list points at this local and doesn't own it.
	Uint32 u = 0x10030;
	l.Usages = sHID_IntList{1, 1, &u};
	g.ReportSize = 8;
	g.ReportCount = 0xFFFFFFFF; // Report Count x Size bounded
	// The flags 6 mean a variable, relative field. 0xFFFFFFFF x 8 doesn't fit in 32 bits, so a
	// limit tested on the wrapped product alone could be fooled; the field must be refused before
	// any mapping is stored.
	hid::AddFields(m, g, l, 6);
	EXPECT_TRUE(m.Broken);
	EXPECT_EQ(m.nMappings, 0);
	hid::MouseState w{};
	g.ReportCount = 1;
	g.ReportSize = 33;
	hid::AddFields(w, g, l, 6);
	EXPECT_TRUE(w.Broken);
	Uint32 buttons;
	int axes[3];
	const Uint8 rep[8] = {};
	// Eight bytes would be long enough for the field, so it is the Broken mark that makes the
	// decoder refuse.
	EXPECT_FALSE(hid::DecodeMouse(w, rep, 8, buttons, axes));
	EXPECT_EQ(hid::ReadBits(rep, 0, 40), 0u);
}

TEST(UsbHid, KeyboardReports)
{
	// The steps share one KbState, so each list of events is the difference from the last accepted
	// report. Reordering or removing a step changes what the later ones must yield.
	struct Step {
		Bytes Report;
		std::vector<Uint32> Events;
	};
	// Set in an event for a release, clear for a press. The low bits hold the key usage; modifier
	// bit n is reported as 0xE0 + n, so 0x02 gives 0xE1.
	const Uint32 R = 0x80000000;
	const std::vector<Step> steps = {
	    {Hex("0000000000000000"), {}},     // first report, nothing held
	    {Hex("0000040000000000"), {0x04}}, // A
	    {Hex("0000040500000000"), {0x05}}, // B added
	    {Hex("0000050400000000"), {}},     // same keys, other order
	    {Hex("0200050400000000"), {0xE1}}, // left shift
	    {Hex("00000000000000"), {}},       // under 8 bytes: ignored
	    {Hex("0200010101010101"), {}},     // ErrorRollOver: ignored
	    {Hex("0100000000000000"), {0xE0, R | 0xE1, R | 0x05, R | 0x04}},
	    {Hex("0000060600000000"), {R | 0xE0, 0x06}}, // a key twice counts once
	    {Hex("0000000000000000"), {R | 0x06}},
	};
	hid::KbState s{};
	for (size_t i = 0; i < steps.size(); i++) {
		SCOPED_TRACE(i);
		// The most one report can cause: 8 modifier changes, 6 releases and 6 presses. KbReport
		// isn't told the size, so the array must not be smaller.
		Uint32 ev[20];
		const int n = hid::KbReport(s, steps[i].Report.data(), steps[i].Report.size(), ev);
		EXPECT_EQ(std::vector<Uint32>(ev, ev + n), steps[i].Events);
	}
	// 0x22 sets modifier bits 1 and 5, which come back as 0xE1 and 0xE5. KbReleaseAll lists
	// modifiers first, then the keys in the order of the report.
	const Bytes held = Hex("2200070800000000");
	Uint32 ev[20];
	hid::KbReport(s, held.data(), held.size(), ev);
	const int n = hid::KbReleaseAll(s, ev);
	EXPECT_EQ(std::vector<Uint32>(ev, ev + n),
	          (std::vector<Uint32>{R | 0xE1, R | 0xE5, R | 0x07, R | 0x08}));
}

// ---- Mass storage ------------------------------------------------------------------

TEST(UsbMsc, ReadCommands)
{
	// Len selects the command form: 6, 10 or 16 bytes. The 6-byte form writes 256 blocks as 0, so
	// 257 needs the 10-byte one, and so does a start at 0x100000. Two blocks from 0xFFFFFFFF take
	// the 16-byte form because the last one, 0x100000000, no longer fits in 32 bits even though
	// the first does.
	struct Case {
		Uint64 Block;
		Uint32 Count;
		size_t Len;
		Bytes Want;
	} cases[] = {
	    {0x12345, 256, 6,
	     Hex("0801234500"
	         "00")},
	    {0x12345, 257, 10, Hex("28000001234500010100")},
	    {0x100000, 1, 10, Hex("28000010000000000100")},
	    {0xFFFFF, 1, 6,
	     Hex("080f"
	         "ffff0100")},
	    {1ull << 32, 8, 16, Hex("88000000000100000000000000080000")},
	    {0xFFFFFFFF, 2, 16, Hex("880000000000ffffffff000000020000")},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.Block);
		Uint8 cmd[16];
		ASSERT_EQ(msc::MakeRead(cmd, c.Block, c.Count), c.Len);
		EXPECT_EQ(Bytes(cmd, cmd + c.Len), c.Want);
	}
}

TEST(UsbMsc, Wrappers)
{
	msc::CBW cbw;
	const Uint8 rc[10] = {0x25};
	ASSERT_TRUE(msc::MakeCBW(cbw, 7, true, rc, 10, 8));
	// The struct is compared as raw bytes because it goes over the bus as it lies in memory:
	// signature, tag and data length, each low byte first, then the direction flag, the unit and
	// the command length.
	const Uint8 *p = (const Uint8 *)&cbw;
	EXPECT_EQ(Bytes(p, p + 15), Hex("55534243"
	                                "07000000"
	                                "08000000"
	                                "80"
	                                "00"
	                                "0a"));
	// A command block holds 1 to 16 bytes. The length of 17 must be refused before copying, as rc
	// has only 10.
	EXPECT_FALSE(msc::MakeCBW(cbw, 7, true, rc, 0, 8));
	EXPECT_FALSE(msc::MakeCBW(cbw, 7, true, rc, 17, 8));

	// kFailed means a valid wrapper reporting that the command didn't do all its work;
	// kResetNeeded means the wrapper can't be believed or reports a phase error. Moved is the byte
	// count seen on the data pipe, checked against the 512 asked for: 500 bytes fail even with
	// status 0 and no residue. The residue of 513 shows that an impossible value outranks an
	// ordinary status of 1.
	struct Case {
		const char *Name;
		msc::CSW Csw;
		size_t Got;
		Uint32 Moved;
		msc::Verdict Want;
	} cases[] = {
	    {"passed", {msc::kCSWSignature, 5, 0, 0}, 13, 512, msc::kPassed},
	    {"status 1", {msc::kCSWSignature, 5, 0, 1}, 13, 512, msc::kFailed},
	    {"residue", {msc::kCSWSignature, 5, 12, 0}, 13, 500, msc::kFailed},
	    {"short data, no residue", {msc::kCSWSignature, 5, 0, 0}, 13, 500, msc::kFailed},
	    {"phase error", {msc::kCSWSignature, 5, 0, 2}, 13, 512, msc::kResetNeeded},
	    {"bad signature", {0x12345678, 5, 0, 0}, 13, 512, msc::kResetNeeded},
	    {"other tag", {msc::kCSWSignature, 6, 0, 0}, 13, 512, msc::kResetNeeded},
	    {"short CSW", {msc::kCSWSignature, 5, 0, 0}, 12, 512, msc::kResetNeeded},
	    {"residue above the length", {msc::kCSWSignature, 5, 513, 1}, 13, 0, msc::kResetNeeded},
	    {"status 7", {msc::kCSWSignature, 5, 0, 7}, 13, 512, msc::kResetNeeded},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.Name);
		EXPECT_EQ(msc::CheckCSW(c.Csw, c.Got, 5, 512, c.Moved), c.Want);
	}
}

TEST(UsbMsc, Capacity)
{
	msc::Capacity cap;
	const Bytes q = Hex("00001fff00000200");
	ASSERT_TRUE(msc::ParseCapacity10(q.data(), q.size(), cap));
	// The device reports its last block, not a count: 0x1FFF means 0x2000 blocks. With 0xFFFFFFFF
	// the 10-byte command has run out of range, and Need16 asks for the longer one.
	EXPECT_EQ(cap.Blocks, 0x2000u);
	EXPECT_EQ(cap.BlockSize, 512u);
	const Bytes big = Hex("ffffffff00000200");
	ASSERT_TRUE(msc::ParseCapacity10(big.data(), big.size(), cap));
	EXPECT_TRUE(cap.Need16);
	const Bytes c16 = Hex("000000017fffffff00001000");
	ASSERT_TRUE(msc::ParseCapacity16(c16.data(), c16.size(), cap));
	EXPECT_EQ(cap.Blocks, 0x180000000ull);
	EXPECT_EQ(cap.BlockSize, 4096u);
	// Block sizes 256, 768, 8192 and 0: too small, not a power of two, too large, and zero.
	for (const char *bad :
	     {"0000000000000100", "0000000000000300", "0000000000002000", "0000000000000000"}) {
		SCOPED_TRACE(bad);
		const Bytes b = Hex(bad);
		EXPECT_FALSE(msc::ParseCapacity10(b.data(), b.size(), cap));
	}
	EXPECT_FALSE(msc::ParseCapacity10(q.data(), 7, cap));
	// Adding one to this last block would wrap the 64-bit count to 0, so the answer is refused.
	const Bytes all = Hex("ffffffffffffffff00000200");
	EXPECT_FALSE(msc::ParseCapacity16(all.data(), all.size(), cap));
}

// ---- UHCI --------------------------------------------------------------------------

TEST(UsbUhci, DescriptorWords)
{
	// SETUP to address 0 endpoint 0, DATA0, 8 bytes.
	EXPECT_EQ(uhci::TDToken(uhci::kPidSetup, 0, 0, 0, 8), 0x00E0002Du);
	// IN from 5.1, DATA1, 64 bytes; OUT of nothing encodes 0x7FF.
	EXPECT_EQ(uhci::TDToken(uhci::kPidIn, 5, 1, 1, 64), 0x07E88569u);
	EXPECT_EQ(uhci::TDToken(uhci::kPidOut, 5, 2, 0, 0) >> 21, 0x7FFu);
	const Uint32 c = uhci::TDControl(true, true, true);
	EXPECT_EQ(c & uhci::kCtlActive, uhci::kCtlActive);
	EXPECT_EQ(c & (uhci::kCtlLowSpeed | uhci::kCtlSPD | uhci::kCtlIOC),
	          uhci::kCtlLowSpeed | uhci::kCtlSPD | uhci::kCtlIOC);
	EXPECT_EQ(uhci::TDControl(false, false, false) & (uhci::kCtlLowSpeed | uhci::kCtlSPD | uhci::kCtlIOC),
	          0u);
	// Field is the n - 1 form from the descriptor: 63 means 64 bytes and 0x7FF means none. The
	// result never exceeds Req, so a field of 100 for an 8-byte request counts as 8.
	struct Len {
		Uint32 Field, Req, Want;
	} lens[] = {{0x7FF, 64, 0}, {0x7FF, 0, 0}, {0, 64, 1},          {63, 64, 64},
	            {7, 8, 8},      {100, 8, 8},   {0x7FE, 4096, 0x7FF}};
	for (auto &l : lens)
		EXPECT_EQ(uhci::TDActualLength(l.Field, l.Req), l.Want) << l.Field;
}

TEST(UsbUhci, InterruptPlacement)
{
	// Bytes already placed on each queue head. The heads form a tree: 0 to 63 are the 256 ms ones,
	// 64 to 95 the 128 ms ones, and so on, halving down to the single 4 ms head at 126.
	int load[128] = {};
	// Periods round down to a power of two, so 10 lands among the 8 ms heads and 254 among the 128
	// ms ones. The ends are special: 1 gets the 4 ms head, the fastest there is, while 255 and 300
	// both get a 256 ms head.
	struct P {
		int Period, GroupFirst, GroupCount;
	} ps[] = {{10, 124, 2}, {1, 126, 1}, {255, 0, 64}, {254, 64, 32},
	          {300, 0, 64}, {4, 126, 1}, {16, 120, 4}};
	for (auto &p : ps) {
		const int q = uhci::PlacePoll(load, p.Period);
		EXPECT_GE(q, p.GroupFirst) << p.Period;
		EXPECT_LT(q, p.GroupFirst + p.GroupCount) << p.Period;
	}
	// Two 8-byte polls at 8 ms take the two 8 ms heads.
	const int a = uhci::PlacePoll(load, 8);
	load[a] += 8;
	const int b = uhci::PlacePoll(load, 8);
	EXPECT_NE(a, b);
	// A 256 ms poll avoids the branch already loaded below it.
	load[b] += 8;
	load[a] += 100;
	const int c = uhci::PlacePoll(load, 256);
	// Parent returns a negative number past the last head, which ends the walk. The load counts
	// along the whole path, since a frame that enters at c also runs every head after it.
	for (int q = c; q >= 0; q = uhci::Parent(q))
		EXPECT_NE(q, a);
	// Every path ends at the 4 ms head; every 256 ms head is entered once
	// per 256 frames.
	for (int q = 0; q < uhci::kNumIntQHs; q++) {
		int last = q, steps = 0;
		for (int p = q; p >= 0; p = uhci::Parent(p), steps++)
			last = p;
		EXPECT_EQ(last, 126);
		// One head for each period from 256 ms down to 4 ms makes seven; the limit would also
		// expose a loop in Parent if one were ever hit after reaching 126.
		EXPECT_LE(steps, 7);
	}
	int seen[64] = {};
	// Entry heads change every 4 frames, so 256 frames give 64 entries, one for each 256 ms head.
	for (int f = 0; f < 256; f += 4)
		seen[uhci::FrameQH(f)]++;
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(seen[i], 1) << i;
}

} // namespace

namespace
{

// ---- EHCI --------------------------------------------------------------------------

TEST(UsbEhci, QueueWords)
{
	// SETUP of 8 bytes, DATA0, no interrupt: active, three retries.
	EXPECT_EQ(ehci::Token(ehci::kPidSetup, 8, false, false), 0x00080E80u);
	// IN of 512 with DATA1 and interrupt on completion.
	EXPECT_EQ(ehci::Token(ehci::kPidIn, 512, true, true), 0x82008D80u);
	// Left is what the controller still had to move, kept from bit 16 of the token, so 12 left of
	// 512 means 500 moved. A count above Asked gives 0 instead of wrapping below zero.
	struct Moved {
		Uint32 Left, Asked, Want;
	} moved[] = {{0, 512, 512}, {12, 512, 500}, {512, 512, 0}, {0x7FFF, 13, 0}, {0, 0, 0}};
	for (auto &m : moved)
		EXPECT_EQ(ehci::Moved(m.Left << 16, m.Asked), m.Want) << m.Left;
	// High speed, address 5 endpoint 2, 512-byte packets, toggles from the qTDs.
	const Uint32 c = ehci::Chars(5, 2, 512, false);
	EXPECT_EQ(c & 0x7F, 5u);
	EXPECT_EQ((c >> 8) & 0xF, 2u);
	EXPECT_EQ((c >> 12) & 3, 2u);
	// Bit 14 makes the controller take the data toggle from each qTD. Bit 15, set only by the last
	// argument, marks the head of the asynchronous list.
	EXPECT_EQ((c >> 14) & 1, 1u);
	EXPECT_EQ((c >> 15) & 1, 0u);
	EXPECT_EQ((c >> 16) & 0x7FF, 512u);
	EXPECT_EQ(ehci::Chars(0, 0, 64, true) >> 15 & 1, 1u);
}

TEST(UsbEhci, PortHandOff)
{
	using ehci::PortAction;
	// In PortSC bit 0 is connected, bit 1 connect change, bits 10 and 11 the line state and bit 12
	// port power. The first case differs from the others in bit 0, so the line state matters only
	// while a device is present.
	struct Case {
		Uint32 PortSC;
		PortAction Want;
	} cases[] = {
	    {0x1002, PortAction::Disconnect},           // gone
	    {0x1003 | (1u << 10), PortAction::HandOff}, // K: low speed, the companion's
	    {0x1003 | (2u << 10), PortAction::Reset},   // J: reset here, full speed shows after
	    {0x1003, PortAction::Reset},                // SE0 (qemu's value): reset here
	};
	for (auto &c : cases)
		EXPECT_EQ(ehci::OnConnectChange(c.PortSC), c.Want) << std::hex << c.PortSC;
}

} // namespace
