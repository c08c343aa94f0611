// The input path without hardware: PS/2 scan code set 1 bytes through the
// PS/2 keyboard decoder and the keyboard layer to a recording consumer,
// the en-us keymap, the keyboard device's ioctls and chords, PS/2 mouse
// packets through the decoder into the mouse layer, and the pointer file.
//
// Oracles: Linux's input-event-codes.h numbers the keys of the PC main
// block and keypad by their set 1 make codes (KEY_ESC 1 .. KEY_KPDOT 83,
// KEY_F11 87, KEY_F12 88), so the plain-code table is checked against it;
// mouse movements are checked for every byte and sign bit against 9-bit
// sign extension done a second way.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <climits>
#include <string>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include "input_shim.h"
#include "vfs_core_shim.h"
#include <kovra.h>
#include "Input/Keyboard/keyboard_int.h"
#include "Input/Mouse/mouse_int.h"
#include "Input/PS2KbMouse/ps2.h"

namespace {

// Every word the keyboard layer hands to the callback, in order. Tests clear it to leave setup
// keys out of the comparison.
std::vector<Uint32> gEvents;
void Record(Uint32 Value) { gEvents.push_back(Value); }
// A second callback that tags its values, so an event delivered here could not pass for one
// delivered to Record.
void Other(Uint32 Value) { gEvents.push_back(0xDEAD0000u | Value); }

tVFS_Node *KbNode() { return &gKB_DevInfo.RootNode; }

// Press = fresh press, Repeat = press of a key already down, Release.
Uint32 Sym(Uint32 Usage) { return KEY_EVENT_KEYSYM | Usage; }
// An event is two words, the key and then its kind and character. A fresh press has no kind bits,
// so its second word is the bare character, or 0 when the key has none.
std::vector<Uint32> Press(Uint32 Usage, Uint32 Ch) { return {Sym(Usage), Ch}; }
std::vector<Uint32> Repeat(Uint32 Usage, Uint32 Ch) { return {Sym(Usage), KEY_EVENT_REPEAT | Ch}; }
std::vector<Uint32> Release(Uint32 Usage) { return {Sym(Usage), KEY_EVENT_RELEASE}; }
// Joins the word pairs of several events into the flat sequence that gEvents holds.
std::vector<Uint32> Cat(std::initializer_list<std::vector<Uint32>> Parts)
{
	std::vector<Uint32> all;
	for (const auto &p : Parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// Empties the device between tests. The keyboards form a list starting at the node's ImplPtr, and
// ImplInt holds the callback. Since only the first callback is kept, ImplInt must go back to 0
// before another can be set.
void FreeKeyboards()
{
	auto *kb = (tKeyboard *)KbNode()->ImplPtr;
	while (kb) {
		tKeyboard *next = kb->Next;
		free(kb);
		kb = next;
	}
	KbNode()->ImplPtr = nullptr;
	KbNode()->ImplInt = 0;
}

// Gives each test one PS/2 keyboard with Record as its callback. The node, the decoder's variables
// and gEvents are globals, so whatever a test leaves in them has to be undone here.
class Input : public ::testing::Test {
  protected:
	void SetUp() override
	{
		HostShim_ResetPages();
		HostShim_ClearLog();
		InputShim_Reset();
		VfsCoreShim_SetIds(0, 0);
		FreeKeyboards();
		gEvents.clear();
		// Returns 1 only because FreeKeyboards emptied the callback slot and the ids are 0;
		// another user's call is refused.
		ASSERT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, (void *)Record), 1);
		// The prefix layer and the release flag outlive a scan code. A test that stopped after a
		// prefix byte would otherwise change the meaning of the next test's first byte.
		giPS2Kb_Layer = 0;
		gbPS2Kb_KeyUp = 0;
		ASSERT_EQ(KB_Install(nullptr), 0);
		// Borrowed from the driver: FreeKeyboards frees it through the node's list, so kb must not
		// be used after that call.
		kb = gPS2Kb_Info;
	}
	void TearDown() override { FreeKeyboards(); }

	void Key(Uint32 Usage) { Keyboard_HandleKey(kb, Usage); }
	// A release is the same usage with the release flag set, in a single call to the layer.
	void Up(Uint32 Usage) { Keyboard_HandleKey(kb, Usage | KEY_RELEASE_FLAG); }
	void Scan(std::initializer_list<int> Bytes)
	{
		for (int b : Bytes)
			KB_HandleScancode((Uint32)b);
	}

	tKeyboard *kb = nullptr;
};

// ---- Scan codes -----------------------------------------------------------------------

struct PlainKey {
	int LinuxCode; // = the set 1 make code
	Uint32 Usage;
};

// clang-format off
const PlainKey kPlainKeys[] = {
	{KEY_ESC, KEYSYM_ESC}, {KEY_1, KEYSYM_1}, {KEY_2, KEYSYM_2}, {KEY_3, KEYSYM_3}, {KEY_4, KEYSYM_4},
	{KEY_5, KEYSYM_5}, {KEY_6, KEYSYM_6}, {KEY_7, KEYSYM_7}, {KEY_8, KEYSYM_8}, {KEY_9, KEYSYM_9},
	{KEY_0, KEYSYM_0}, {KEY_MINUS, KEYSYM_MINUS}, {KEY_EQUAL, KEYSYM_EQUALS},
	{KEY_BACKSPACE, KEYSYM_BACKSP}, {KEY_TAB, KEYSYM_TAB},
	{KEY_Q, KEYSYM_q}, {KEY_W, KEYSYM_w}, {KEY_E, KEYSYM_e}, {KEY_R, KEYSYM_r}, {KEY_T, KEYSYM_t},
	{KEY_Y, KEYSYM_y}, {KEY_U, KEYSYM_u}, {KEY_I, KEYSYM_i}, {KEY_O, KEYSYM_o}, {KEY_P, KEYSYM_p},
	{KEY_LEFTBRACE, KEYSYM_SQUARE_OPEN}, {KEY_RIGHTBRACE, KEYSYM_SQUARE_CLOSE},
	{KEY_ENTER, KEYSYM_RETURN}, {KEY_LEFTCTRL, KEYSYM_LEFTCTRL},
	{KEY_A, KEYSYM_a}, {KEY_S, KEYSYM_s}, {KEY_D, KEYSYM_d}, {KEY_F, KEYSYM_f}, {KEY_G, KEYSYM_g},
	{KEY_H, KEYSYM_h}, {KEY_J, KEYSYM_j}, {KEY_K, KEYSYM_k}, {KEY_L, KEYSYM_l},
	{KEY_SEMICOLON, KEYSYM_SEMICOLON}, {KEY_APOSTROPHE, KEYSYM_QUOTE}, {KEY_GRAVE, KEYSYM_GRAVE_TILDE},
	{KEY_LEFTSHIFT, KEYSYM_LEFTSHIFT}, {KEY_BACKSLASH, KEYSYM_BACKSLASH},
	{KEY_Z, KEYSYM_z}, {KEY_X, KEYSYM_x}, {KEY_C, KEYSYM_c}, {KEY_V, KEYSYM_v}, {KEY_B, KEYSYM_b},
	{KEY_N, KEYSYM_n}, {KEY_M, KEYSYM_m}, {KEY_COMMA, KEYSYM_COMMA}, {KEY_DOT, KEYSYM_PERIOD},
	{KEY_SLASH, KEYSYM_SLASH}, {KEY_RIGHTSHIFT, KEYSYM_RIGHTSHIFT}, {KEY_KPASTERISK, KEYSYM_KPSTAR},
	{KEY_LEFTALT, KEYSYM_LEFTALT}, {KEY_SPACE, KEYSYM_SPACE}, {KEY_CAPSLOCK, KEYSYM_CAPS},
	{KEY_F1, KEYSYM_F1}, {KEY_F2, KEYSYM_F2}, {KEY_F3, KEYSYM_F3}, {KEY_F4, KEYSYM_F4}, {KEY_F5, KEYSYM_F5},
	{KEY_F6, KEYSYM_F6}, {KEY_F7, KEYSYM_F7}, {KEY_F8, KEYSYM_F8}, {KEY_F9, KEYSYM_F9}, {KEY_F10, KEYSYM_F10},
	{KEY_NUMLOCK, KEYSYM_NUMLOCK}, {KEY_SCROLLLOCK, KEYSYM_SCROLLLOCK},
	{KEY_KP7, KEYSYM_KP7}, {KEY_KP8, KEYSYM_KP8}, {KEY_KP9, KEYSYM_KP9}, {KEY_KPMINUS, KEYSYM_KPMINUS},
	{KEY_KP4, KEYSYM_KP4}, {KEY_KP5, KEYSYM_KP5}, {KEY_KP6, KEYSYM_KP6}, {KEY_KPPLUS, KEYSYM_KPPLUS},
	{KEY_KP1, KEYSYM_KP1}, {KEY_KP2, KEYSYM_KP2}, {KEY_KP3, KEYSYM_KP3}, {KEY_KP0, KEYSYM_KP0},
	{KEY_KPDOT, KEYSYM_KPPERIOD}, {KEY_F11, KEYSYM_F11}, {KEY_F12, KEYSYM_F12},
};
// clang-format on

TEST_F(Input, PlainScanCodesFollowTheSet1Layout)
{
	// Codes 1 to 83 make 83 entries, and 87 and 88 make 85. The count catches a row lost from the
	// table.
	ASSERT_EQ(std::size(kPlainKeys), 85u);
	bool mapped[128] = {};
	for (const PlainKey &k : kPlainKeys) {
		SCOPED_TRACE(k.LinuxCode);
		// Remembers which codes the table covers, so that the loop at the end can demand 0 for the
		// rest.
		mapped[k.LinuxCode] = true;
		EXPECT_EQ(gp101_to_HID_1[k.LinuxCode], k.Usage);
		// Through the decoder and the layer: press, then release.
		gEvents.clear();
		// A release is the make code with bit 7 set: KEY_A is 30 (0x1E), so its release is 0x9E.
		Scan({k.LinuxCode, k.LinuxCode | 0x80});
		// Two events of two words each. This must hold before the elements are indexed below.
		ASSERT_EQ(gEvents.size(), 4u);
		EXPECT_EQ(gEvents[0], Sym(k.Usage));
		// Only the kind is checked here, since the character differs from key to key and the
		// keymap tests cover it.
		EXPECT_EQ(gEvents[1] & KEY_EVENT_KIND_MASK, KEY_EVENT_PRESS);
		EXPECT_EQ(gEvents[2], Sym(k.Usage));
		EXPECT_EQ(gEvents[3], KEY_EVENT_RELEASE);
	}
	// Every other plain code is unknown.
	for (int code = 0; code < 128; code++) {
		// For example 84 (0x54) and 86 (0x56), which lie between the keypad and F11 and have no
		// row above.
		if (!mapped[code])
			EXPECT_EQ(gp101_to_HID_1[code], 0u) << code;
	}
	// The log was last cleared in SetUp, so this covers all the presses and releases sent above.
	EXPECT_EQ(HostShim_CountLog("Unknown scancode"), 0);
}

// One byte sequence with the exact events it must give. An empty Events means that the bytes must
// produce nothing at all.
struct ScanCase {
	const char *Name;
	std::vector<int> Bytes;
	std::vector<Uint32> Events;
	const char *Log; // a line that must be logged, or nullptr for none at all
};

// The log lines show the decoder's layer before the code: 0 for plain codes, 1 after E0, 2 after
// E1. Releases are logged without bit 7, so 0xD6 appears as 0x56. The decoder is not reset between
// cases, so a row must not end on a prefix byte.
const ScanCase kScanCases[] = {
	{"up arrow", {0xE0, 0x48, 0xE0, 0xC8}, Cat({Press(KEYSYM_UPARROW, 0), Release(KEYSYM_UPARROW)}), nullptr},
	{"E0 applies to one code", {0xE0, 0x48, 0x48}, Cat({Press(KEYSYM_UPARROW, 0), Press(KEYSYM_KP8, 0)}), nullptr},
	{"fake shift ignored", {0xE0, 0x2A, 0xE0, 0xAA}, {}, nullptr},
	{"print screen", {0xE0, 0x2A, 0xE0, 0x37}, Press(KEYSYM_PRINTSCREEN, 0), nullptr},
	{"keypad enter and slash", {0xE0, 0x1C, 0xE0, 0x35},
	 Cat({Press(KEYSYM_KPENTER, '\n'), Press(KEYSYM_KPSLASH, '/')}), nullptr},
	{"right ctrl and alt", {0xE0, 0x1D, 0xE0, 0x38}, Cat({Press(KEYSYM_RIGHTCTRL, 0), Press(KEYSYM_RIGHTALT, 0)}),
	 nullptr},
	{"navigation block", {0xE0, 0x47, 0xE0, 0x49, 0xE0, 0x4B, 0xE0, 0x4D, 0xE0, 0x4F, 0xE0, 0x50, 0xE0, 0x51, 0xE0, 0x52},
	 Cat({Press(KEYSYM_HOME, 0), Press(KEYSYM_PGUP, 0), Press(KEYSYM_LEFTARROW, 0), Press(KEYSYM_RIGHTARROW, 0),
	      Press(KEYSYM_END, 0), Press(KEYSYM_DOWNARROW, 0), Press(KEYSYM_PGDN, 0), Press(KEYSYM_INSERT, 0)}),
	 nullptr},
	{"delete", {0xE0, 0x53}, Press(KEYSYM_DELETE, 0x7F), nullptr},
	{"gui, menu and power", {0xE0, 0x5B, 0xE0, 0x5C, 0xE0, 0x5D, 0xE0, 0x5E},
	 Cat({Press(KEYSYM_LEFTGUI, 0), Press(KEYSYM_RIGHTGUI, 0), Press(KEYSYM_APPLICATION, 0), Press(KEYSYM_POWER, 0)}),
	 nullptr},
	{"pause", {0xE1, 0x1D}, Press(KEYSYM_PAUSE, 0), nullptr},
	{"acknowledge ignored", {0xFA, 0x1E}, Press(KEYSYM_a, 'a'), nullptr},
	{"unmapped press", {0x54}, {}, "PS2Kb: Unknown scancode 0:0x54 press"},
	{"unmapped release", {0xD6}, {}, "PS2Kb: Unknown scancode 0:0x56 release"},
	{"unmapped after E0", {0xE0, 0x10}, {}, "PS2Kb: Unknown scancode 1:0x10 press"},
	{"unmapped after E1", {0xE1, 0x45}, {}, "PS2Kb: Unknown scancode 2:0x45 press"},
};

TEST_F(Input, PrefixedAndOddScanCodes)
{
	for (const ScanCase &c : kScanCases) {
		SCOPED_TRACE(c.Name);
		// Needed on every pass, because the releases that end the loop are reported as events even
		// for keys that were already up.
		gEvents.clear();
		HostShim_ClearLog();
		for (int b : c.Bytes)
			KB_HandleScancode((Uint32)b);
		// Compares the whole sequence, so an extra event fails as surely as a missing one.
		EXPECT_EQ(gEvents, c.Events);
		if (c.Log)
			EXPECT_EQ(HostShim_CountLog(c.Log), 1) << HostShim_Log();
		else
			EXPECT_EQ(HostShim_CountLog("Unknown scancode"), 0) << HostShim_Log();
		// Leave every key up for the next case.
		for (Uint32 u = 0; u < KEYSYM_COUNT; u++)
			Keyboard_HandleKey(kb, u | KEY_RELEASE_FLAG);
	}
}

// ---- Keymap ---------------------------------------------------------------------------

struct MapCase {
	// Selects keymap layer 1 in the direct call, and a held shift key in the pass through the
	// keyboard layer.
	bool Shift;
	Uint32 Usage;
	Uint32 Char;
};

// Expected characters, 0 meaning none. Rows with shift set cover both usages that layer 1 holds
// and usages past its end, which must give what layer 0 has.
const MapCase kMapCases[] = {
	{false, KEYSYM_a, 'a'}, {true, KEYSYM_a, 'A'}, {false, KEYSYM_z, 'z'}, {true, KEYSYM_z, 'Z'},
	{false, KEYSYM_1, '1'}, {true, KEYSYM_2, 0x40}, {true, KEYSYM_0, ')'}, {false, KEYSYM_0, '0'},
	{false, KEYSYM_RETURN, 0x0A}, {true, KEYSYM_RETURN, 0x0A}, {false, KEYSYM_ESC, 0x1B}, {false, KEYSYM_BACKSP, 0x08},
	{false, KEYSYM_TAB, 0x09}, {true, KEYSYM_SPACE, ' '}, {true, KEYSYM_MINUS, '_'}, {true, KEYSYM_EQUALS, '+'},
	{false, KEYSYM_QUOTE, 0x27}, {true, KEYSYM_QUOTE, 0x22}, {true, KEYSYM_GRAVE_TILDE, '~'},
	{false, KEYSYM_HASH_TILDE, '#'}, {true, KEYSYM_HASH_TILDE, '~'}, {true, KEYSYM_SLASH, '?'},
	{true, KEYSYM_BACKSLASH, '|'}, {true, KEYSYM_SQUARE_OPEN, '{'}, {true, KEYSYM_COMMA, '<'},
	// Delete, function keys, caps lock and the arrows have no character.
	{false, KEYSYM_DELETE, 0x7F}, {true, KEYSYM_DELETE, 0x7F}, {false, KEYSYM_F1, 0}, {false, KEYSYM_CAPS, 0},
	{false, KEYSYM_UPARROW, 0}, {false, KEYSYM_INSERT, 0},
	// The keypad: operators and Enter from layer 0 (layer 1 ends before
	// them), digits and the point none (the terminal makes sequences).
	{false, KEYSYM_KPSTAR, '*'}, {true, KEYSYM_KPSTAR, '*'}, {true, KEYSYM_KPSLASH, '/'},
	{false, KEYSYM_KPMINUS, '-'}, {true, KEYSYM_KPPLUS, '+'}, {true, KEYSYM_KPENTER, 0x0A},
	{false, KEYSYM_KP8, 0}, {true, KEYSYM_KP5, 0}, {false, KEYSYM_KP0, 0}, {false, KEYSYM_KPPERIOD, 0},
	// Past the end of layer 0: modifiers and usages up to 255.
	{false, KEYSYM_LEFTCTRL, 0}, {true, KEYSYM_RIGHTGUI, 0}, {false, KEYSYM_POWER, 0}, {true, 255, 0},
};

TEST_F(Input, KeymapTranslation)
{
	for (const MapCase &c : kMapCases) {
		SCOPED_TRACE(testing::Message() << "usage " << c.Usage << (c.Shift ? " with shift" : ""));
		// Asks the keymap directly first, so a wrong table entry can be told from a wrong shift
		// state in the check that follows.
		EXPECT_EQ(Keyboard_int_Translate(&gKeymap_KBDUS, c.Shift ? 1 : 0, c.Usage), c.Char);
		// The same through the layer, with either shift key.
		const Uint32 shift = c.Usage % 2 ? KEYSYM_LEFTSHIFT : KEYSYM_RIGHTSHIFT;
		// Odd usages are tried with left shift and even ones with right shift, so 255 goes with
		// the left key. Both keys get exercised without doubling the table.
		if (c.Shift)
			Key(shift);
		// Drops the press of the shift key itself, leaving only the two events of the key under
		// test.
		gEvents.clear();
		Key(c.Usage);
		Up(c.Usage);
		EXPECT_EQ(gEvents, Cat({Press(c.Usage, c.Char), Release(c.Usage)}));
		if (c.Shift)
			Up(shift);
	}
	// The largest possible usage must be caught by the bounds check and not index the layer's
	// table.
	EXPECT_EQ(Keyboard_int_Translate(&gKeymap_KBDUS, 0, 0xFFFFFFFFu), 0u);
	// A layer that the keymap does not have falls back to layer 0, giving the unshifted letter.
	EXPECT_EQ(Keyboard_int_Translate(&gKeymap_KBDUS, 7, KEYSYM_a), (Uint32)'a');
	EXPECT_EQ(Keyboard_int_Translate(nullptr, 0, KEYSYM_a), 0u);
	EXPECT_EQ(std::string(gKeymap_KBDUS.Name), "en-us");
}

// Shift is tracked as one bit per key, so letting go of one shift key must not end the effect of
// the other.
TEST_F(Input, ShiftStateFollowsBothShiftKeys)
{
	Key(KEYSYM_LEFTSHIFT);
	Key(KEYSYM_RIGHTSHIFT);
	Up(KEYSYM_LEFTSHIFT);
	gEvents.clear();
	Key(KEYSYM_b); // right shift still down
	Up(KEYSYM_RIGHTSHIFT);
	Key(KEYSYM_c);
	Key(KEYSYM_CAPS); // caps lock is a key like any other here
	Key(KEYSYM_d);
	const std::vector<Uint32> want = Cat({Press(KEYSYM_b, 'B'), Release(KEYSYM_RIGHTSHIFT), Press(KEYSYM_c, 'c'),
					      Press(KEYSYM_CAPS, 0), Press(KEYSYM_d, 'd')});
	// B is upper case because right shift was still held; c and d are lower case because both were
	// up by then. Caps lock in between changes nothing.
	EXPECT_EQ(gEvents, want);
	// b, c, caps lock and d are still down here, yet the state is 0: it records modifiers and not
	// ordinary keys.
	EXPECT_EQ(kb->State, 0u);
}

// ---- Event protocol ---------------------------------------------------------------------

TEST_F(Input, HoldAndRelease)
{
	Key(KEYSYM_a);
	Key(KEYSYM_a);
	Key(KEYSYM_a);
	Up(KEYSYM_a);
	// Three presses without a release give one fresh press and two repeats. The repeats carry the
	// character again; the release does not.
	EXPECT_EQ(gEvents, Cat({Press(KEYSYM_a, 0x61), Repeat(KEYSYM_a, 0x61), Repeat(KEYSYM_a, 0x61), Release(KEYSYM_a)}));
	// A release of a key that is up is still reported.
	gEvents.clear();
	Up(KEYSYM_F1);
	EXPECT_EQ(gEvents, Release(KEYSYM_F1));
}

// Whether a key counts as held is decided across all keyboards, while the modifier state belongs
// to each one. The test checks both halves of that rule.
TEST_F(Input, TwoKeyboardsShareKeys)
{
	tKeyboard *usb = Keyboard_CreateInstance(0, "USBKeyboard");
	ASSERT_NE(usb, nullptr);
	EXPECT_EQ(std::string(usb->Name), "USBKeyboard");
	EXPECT_EQ(KbNode()->ImplPtr, usb); // newest first
	Key(KEYSYM_a);
	Keyboard_HandleKey(usb, KEYSYM_a);
	Up(KEYSYM_a); // still down on the USB keyboard: no event
	Keyboard_HandleKey(usb, KEYSYM_a | KEY_RELEASE_FLAG);
	// The second keyboard's press counts as a repeat since the key is already held. Of the two
	// releases, only the one that leaves the key up everywhere is reported.
	EXPECT_EQ(gEvents, Cat({Press(KEYSYM_a, 0x61), Repeat(KEYSYM_a, 0x61), Release(KEYSYM_a)}));

	// The USB keyboard reports usages up to 231 with MaxSym 0: each has its
	// own bit (ASan watches the bitmap's bounds), and the other keyboard
	// sees them held.
	for (Uint32 u : {(Uint32)KEYSYM_LEFTCTRL, (Uint32)KEYSYM_RIGHTGUI, (Uint32)255}) {
		SCOPED_TRACE(u);
		// The same exchange with the roles swapped: the USB keyboard presses first and its release
		// is the silent one. Each usage is up on both keyboards again before the next pass.
		gEvents.clear();
		Keyboard_HandleKey(usb, u);
		Key(u);
		Keyboard_HandleKey(usb, u | KEY_RELEASE_FLAG);
		Up(u);
		EXPECT_EQ(gEvents, Cat({Press(u, 0), Repeat(u, 0), Release(u)}));
	}

	// A shift released while the other keyboard holds it still ends shift here.
	Key(KEYSYM_LEFTSHIFT);
	Keyboard_HandleKey(usb, KEYSYM_LEFTSHIFT);
	// No release event is due, because the other keyboard still holds the key, but this keyboard's
	// own state must still change.
	Up(KEYSYM_LEFTSHIFT);
	EXPECT_EQ(kb->State, 0u);
	EXPECT_EQ(usb->State, KB_STATE_LSHIFT);
}

TEST_F(Input, BadHandlesAndUsages)
{
	// Must log and return, since a null handle has no node to look for a callback in.
	Keyboard_HandleKey(nullptr, KEYSYM_a);
	EXPECT_EQ(HostShim_CountLog("Keyboard: Passed NULL handle"), 1);
	// Zeroed and never registered, so its node pointer is null. The layer has to notice that
	// before following it.
	tKeyboard orphan{};
	Keyboard_HandleKey(&orphan, KEYSYM_a);
	EXPECT_EQ(HostShim_CountLog("Keyboard: Passed handle with NULL node"), 1);
	// Usages beyond one byte have no key state: dropped.
	Key(256);
	Key(0x7FFFFFFF);
	// The release path needs the same range check as the press path, or it would clear a bit
	// outside the key bitmap.
	Up(0x12345);
	EXPECT_TRUE(gEvents.empty());
	// Out of memory.
	HostShim_FailAllocations(1);
	// The one allocation that was set to fail. The call below gets memory again, which shows that
	// the failure left nothing behind.
	EXPECT_EQ(Keyboard_CreateInstance(231, "x"), nullptr);
	// A null name is accepted and stored as an empty string. The new keyboard joins the node's
	// list, so TearDown frees it.
	EXPECT_EQ(Keyboard_CreateInstance(231, nullptr)->Name[0], '\0');
}

// ---- Device ------------------------------------------------------------------------------

TEST_F(Input, KeyboardIoctls)
{
	char ident[32] = {};
	// Arg is whatever the ioctl expects: a name to look up, a buffer to fill or nothing. Want is
	// the exact return value.
	struct {
		int ID;
		void *Arg;
		int Want;
	} cases[] = {
		{DRV_IOCTL_TYPE, nullptr, DRV_TYPE_KEYBOARD},
		{DRV_IOCTL_VERSION, nullptr, 0x100},
		{DRV_IOCTL_IDENT, ident, 1},
		{DRV_IOCTL_LOOKUP, (void *)"type", 0},
		{DRV_IOCTL_LOOKUP, (void *)"lookup", 3},
		{DRV_IOCTL_LOOKUP, (void *)"getset_repeat_rate", 4},
		{DRV_IOCTL_LOOKUP, (void *)"getset_repeat_delay", 5},
		{DRV_IOCTL_LOOKUP, (void *)"set_callback", 6},
		{DRV_IOCTL_LOOKUP, (void *)"set_axis", -1},
		{DRV_IOCTL_LOOKUP, (void *)16, -1}, // unmapped page 0
		{KB_IOCTL_REPEATRATE, nullptr, -1},
		{KB_IOCTL_REPEATDELAY, nullptr, -1},
		{7, nullptr, -1},
		{-1, nullptr, -1},
	};
	// Lookup turns a name into a command number, or -1 for an unknown name. The highest number it
	// gives here is 6, so 7 and -1 test both sides of the valid range.
	for (const auto &c : cases)
		EXPECT_EQ(Keyboard_IOCtl(KbNode(), c.ID, c.Arg), c.Want) << c.ID;
	// Filled in by the DRV_IOCTL_IDENT row during the loop above.
	EXPECT_STREQ(ident, "Keyboard");
}

TEST_F(Input, OnlyTheFirstKernelCallbackIsKept)
{
	// Removes the callback that SetUp installed, so that the slot is free. It also frees the
	// keyboard kb points to, which is why this test creates its own.
	FreeKeyboards();
	static Uint8 userPage[4096] __attribute__((aligned(4096)));
	HostShim_SetPages(userPage, sizeof userPage, HostPage::User);
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, nullptr), -1);
	// A callback in user memory is refused even for user 0, as the layer would call it from the
	// kernel.
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, userPage), -1);
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, (void *)16), -1);
	VfsCoreShim_SetIds(1000, 1000);
	// A valid kernel function, refused only because the caller is not user 0.
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, (void *)Record), -1);
	// None of the refused calls may have stored anything, or the valid one below would find the
	// slot taken.
	EXPECT_EQ(KbNode()->ImplInt, 0u);
	VfsCoreShim_SetIds(0, 0);
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, (void *)Record), 1);
	// Returns 0 and leaves Record in place. Had Other replaced it, the next events would carry its
	// 0xDEAD0000 tag.
	EXPECT_EQ(Keyboard_IOCtl(KbNode(), KB_IOCTL_SETCALLBACK, (void *)Other), 0);
	tKeyboard *k = Keyboard_CreateInstance(231, "k");
	Keyboard_HandleKey(k, KEYSYM_x);
	EXPECT_EQ(gEvents, Press(KEYSYM_x, 'x'));
	// Without a callback, events go nowhere.
	KbNode()->ImplInt = 0;
	Keyboard_HandleKey(k, KEYSYM_y);
	// Still the two words from x: the press of y was handled without a callback to call.
	EXPECT_EQ(gEvents.size(), 2u);
}

TEST_F(Input, DebugAndResetChords)
{
	// Left Ctrl + Left Alt: the character goes to the debug hook too.
	Key(KEYSYM_LEFTCTRL);
	Key(KEYSYM_LEFTALT);
	gEvents.clear();
	Key(KEYSYM_h);
	Key(KEYSYM_m);
	Key(KEYSYM_LEFTSHIFT);
	Key(KEYSYM_GRAVE_TILDE); // "~" is not passed
	Key(KEYSYM_p);
	// Left shift has no character and "~" is held back, so of five keys three reach the hook. The
	// p arrives as P because shift is down by then.
	EXPECT_STREQ(InputShim_HookBytes(), "hmP"); // keys without a character pass nothing
	// The hook gets a copy. The normal callback still sees every key, "~" included.
	EXPECT_EQ(gEvents, Cat({Press(KEYSYM_h, 'h'), Press(KEYSYM_m, 'm'), Press(KEYSYM_LEFTSHIFT, 0),
				 Press(KEYSYM_GRAVE_TILDE, '~'), Press(KEYSYM_p, 'P')}));
	EXPECT_EQ(InputShim_Resets(), 0);
	// Releases everything, or the left Ctrl still held from above would turn the reset chord below
	// into a debug key.
	for (Uint32 u = 0; u < KEYSYM_COUNT; u++)
		Up(u);

	// Right Ctrl + Left Alt + Delete resets; with Left Ctrl down it does not.
	Key(KEYSYM_RIGHTCTRL);
	Key(KEYSYM_LEFTALT);
	Key(KEYSYM_DELETE);
	EXPECT_EQ(InputShim_Resets(), 1);
	Key(KEYSYM_LEFTCTRL);
	// Delete has been down since the reset, so this is a repeat, and the hook gets repeats as
	// well.
	Key(KEYSYM_DELETE); // now a debug key: Delete's character goes to the hook
	EXPECT_EQ(InputShim_Resets(), 1);
	EXPECT_STREQ(InputShim_HookBytes(), "hmP\x7F");
	Up(KEYSYM_LEFTCTRL);
	Up(KEYSYM_LEFTALT);
	// Right Alt does not stand in for left Alt: with right Ctrl and Delete held, the reset count
	// stays at 1.
	Key(KEYSYM_RIGHTALT);
	Key(KEYSYM_DELETE);
	EXPECT_EQ(InputShim_Resets(), 1);
	for (Uint32 u = 0; u < KEYSYM_COUNT; u++)
		Up(u);

	// The chord is per keyboard: Ctrl and Alt held on another one do not count.
	tKeyboard *other = Keyboard_CreateInstance(0, "other");
	Keyboard_HandleKey(other, KEYSYM_LEFTCTRL);
	Keyboard_HandleKey(other, KEYSYM_LEFTALT);
	Key(KEYSYM_t);
	Keyboard_HandleKey(other, KEYSYM_RIGHTCTRL);
	Key(KEYSYM_DELETE);
	// The four calls are h, m, P and Delete's 0x7F from the first part. The t and the Delete
	// pressed here add nothing, as the modifiers are down on the other keyboard only.
	EXPECT_EQ(InputShim_HookCalls(), 4);
	EXPECT_EQ(InputShim_Resets(), 1);
}

// ---- Mouse ---------------------------------------------------------------------------------

class Mouse : public ::testing::Test {
  protected:
	// Installs the mouse layer once for the whole suite. What a test changes in it is put back by
	// Reset, not by installing again.
	static void SetUpTestSuite() { Mouse_Install(nullptr); }
	void SetUp() override
	{
		HostShim_ResetPages();
		HostShim_ClearLog();
		InputShim_Reset();
		Reset();
		ASSERT_EQ(PS2Mouse_Install(nullptr), 0);
		// The handle that the PS/2 driver got when it registered. Reset frees it with the other
		// devices, so it is valid within one test only.
		ps2 = gpPS2Mouse_Handle;
	}
	void TearDown() override { Reset(); }
	// Frees every registered mouse and clears the shared pointer. It runs before and after each
	// test, so tests neither inherit devices nor leave any allocated.
	static void Reset()
	{
		tPointer &p = gMouse_Pointer;
		for (tMouse *m = p.FirstDev; m;) {
			tMouse *next = m->Next;
			free(m);
			m = next;
		}
		p.FirstDev = nullptr;
		memset(p.FileData, 0, sizeof p.FileData);
		memset(p.AxisLimits, 0, sizeof p.AxisLimits);
		// With no axes yet, the buttons start right after the header. Each axis that gets
		// registered moves them further back.
		p.Buttons = p.FileData + sizeof(tJoystick_FileHeader);
		// Position within the three-byte packet. Left over from another test, it would make the
		// next flags byte count as movement.
		giPS2Mouse_Cycle = 0;
		gpPS2Mouse_Handle = nullptr;
	}
	static void Bytes(std::initializer_list<int> List)
	{
		for (int b : List)
			PS2Mouse_HandleInterrupt((Uint32)b);
	}
	// A Value of -1 reads the setting and leaves it as it is; the other values the tests pass set
	// it. The result is the value in force afterwards.
	static int Axis(int Num, int Value, int ID = JOY_IOCTL_GETSETAXISLIMIT)
	{
		tJoystick_NumValue arg = {Num, Value};
		return Mouse_Dev_IOCtl(&gMouse_Pointer.Node, ID, &arg);
	}
	static std::vector<Uint8> Read(size_t Length)
	{
		// The 64 bytes need only hold the largest file built here, 42 bytes, even where a test
		// asks for 100. A larger file would need a larger buffer.
		std::vector<Uint8> buf(64, 0xEE);
		// The offset 12345 lies far beyond the file, yet the data starts at the header: the device
		// ignores offsets.
		const size_t n = Mouse_Dev_Read(&gMouse_Pointer.Node, 12345, Length, buf.data(), 0);
		buf.resize(n == VFS_IO_ERROR ? 0 : n);
		return buf;
	}
	tMouse *ps2 = nullptr;
};

// Expected movement from the packet: the sign bit on top of the byte,
// sign-extended from bit 8.
int NineBit(int Sign, int Byte) { return (int)(Sint16)(Uint16)(((Sign << 8) | Byte) << 7) >> 7; }

// Goes through all 1024 pairings of sign bits and byte value, so both axes see each of their 512
// movements.
TEST_F(Mouse, PacketsDecodeEveryMovement)
{
	for (int sx = 0; sx < 2; sx++)
		for (int sy = 0; sy < 2; sy++)
			for (int b = 0; b < 256; b++) {
				// Bit 3 marks a flags byte, bits 4 and 5 are the X and Y signs, and the low three
				// bits are the buttons, here changing along with b.
				const int flags = 0x08 | (sx << 4) | (sy << 5) | (b & 7);
				const int marks = InputShim_MarksSet();
				// The Y byte runs opposite to the X byte, so swapped axes would show up.
				Bytes({flags, b, 255 - b});
				ASSERT_EQ(InputShim_MarksSet(), marks + 1);
				// With the sign set, byte 0xFF gives -1 and byte 0 gives -256, the lowest value
				// nine bits can hold.
				ASSERT_EQ(ps2->LastAxisVal[0], NineBit(sx, b)) << flags << " " << b;
				// PS/2 counts upward movement as positive and the cursor counts downward, hence
				// the minus. A raw -256 becomes 256, which no longer fits in nine signed bits.
				ASSERT_EQ(ps2->LastAxisVal[1], -NineBit(sy, 255 - b)) << flags << " " << b;
				ASSERT_EQ(ps2->ButtonState, (Uint32)(b & 7));
			}
}

struct PacketCase {
	const char *Name;
	std::vector<int> Bytes;
	// How many packets must complete and mark the pointer as readable; 0 for input that is dropped
	// or unfinished.
	int Events;
	Uint32 Buttons;
	int Dx, Dy; // of the last event
};

// In the first row 0x29 is Y sign, bit 3 and left button, and 0xFE with the sign is -2, inverted
// to 2. The Y overflow row has the left button set but expects none, since the whole packet is
// dropped. In the resync row 0x05 and 0x70 lack bit 3 and are skipped, so 0x09 starts the packet.
const PacketCase kPackets[] = {
	{"left button, dx 5, Y -2 inverted", {0x29, 0x05, 0xFE}, 1, 1, 5, 2},
	{"right and middle, up", {0x0E, 0x00, 0x10}, 1, 6, 0, -16},
	{"most negative", {0x38, 0x00, 0x00}, 1, 0, -256, 256},
	{"X overflow dropped", {0x48, 0x10, 0x10}, 0, 0, 0, 0},
	{"Y overflow dropped", {0x89, 0x10, 0x10}, 0, 0, 0, 0},
	{"both overflow dropped", {0xC8, 0x10, 0x10}, 0, 0, 0, 0},
	{"joined midway: resync on bit 3", {0x05, 0x70, 0x09, 0x03, 0x04}, 1, 1, 3, -4},
	{"a stray acknowledge is no packet start", {0xFA, 0x08, 0x01, 0x01}, 1, 0, 1, -1},
	{"two packets", {0x18, 0xFF, 0x00, 0x28, 0x00, 0xFF}, 2, 0, 0, 1},
	{"incomplete packet", {0x09, 0x01}, 0, 0, 0, 0},
};

TEST_F(Mouse, PacketStream)
{
	for (const PacketCase &c : kPackets) {
		SCOPED_TRACE(c.Name);
		// Each row starts at a packet boundary with nothing recorded, so the zeros expected for
		// dropped packets are real results and not leftovers.
		giPS2Mouse_Cycle = 0;
		ps2->ButtonState = 0;
		ps2->LastAxisVal[0] = ps2->LastAxisVal[1] = 0;
		const int before = InputShim_MarksSet();
		for (int b : c.Bytes)
			PS2Mouse_HandleInterrupt((Uint32)b);
		EXPECT_EQ(InputShim_MarksSet() - before, c.Events);
		EXPECT_EQ(ps2->ButtonState, c.Buttons);
		EXPECT_EQ(ps2->LastAxisVal[0], c.Dx);
		EXPECT_EQ(ps2->LastAxisVal[1], c.Dy);
	}
}

// The cursor stays between 0 and the axis limit, both included, however large the movement is.
TEST_F(Mouse, CursorClampsToTheLimits)
{
	const int right[2] = {20, 0}, left[2] = {-700, 0}, huge[2] = {INT_MAX, INT_MIN};
	Mouse_HandleEvent(ps2, 0, right);
	// The limit is still 0, so moving right by 20 leaves the cursor at 0.
	EXPECT_EQ(Axis(0, -1, JOY_IOCTL_GETSETAXISPOSITION), 0); // no limit yet
	EXPECT_EQ(Axis(0, 639), 639);
	EXPECT_EQ(Axis(1, 479), 479);
	EXPECT_EQ(Axis(0, -1), 639);
	EXPECT_EQ(Axis(0, 630, JOY_IOCTL_GETSETAXISPOSITION), 630);
	Mouse_HandleEvent(ps2, 0, right);
	// 630 plus 20 would be 650, which is cut to the limit.
	EXPECT_EQ(Axis(0, -1, JOY_IOCTL_GETSETAXISPOSITION), 639);
	Mouse_HandleEvent(ps2, 0, left);
	// 639 minus 700 would be -61, which is cut to 0.
	EXPECT_EQ(Axis(0, -1, JOY_IOCTL_GETSETAXISPOSITION), 0);
	// The largest and smallest int must end at the two edges and not wrap round to the opposite
	// side.
	Mouse_HandleEvent(ps2, 0, huge);
	EXPECT_EQ(Axis(0, -1, JOY_IOCTL_GETSETAXISPOSITION), 639);
	EXPECT_EQ(Axis(1, -1, JOY_IOCTL_GETSETAXISPOSITION), 0);
	// PS/2 packets move the same cursor, Y inverted.
	Bytes({0x08, 0x00, 0x20});
	// 0x20 is 32 upward, so -32 for the cursor, which is already at the top and stays there.
	EXPECT_EQ(Axis(1, -1, JOY_IOCTL_GETSETAXISPOSITION), 0);
	Bytes({0x28, 0x00, 0xE0});
	// 0xE0 with the Y sign is -32, inverted to 32 downward.
	EXPECT_EQ(Axis(1, -1, JOY_IOCTL_GETSETAXISPOSITION), 32);
	// Axes that do not exist: 0, nothing changes.
	EXPECT_EQ(Axis(2, 100), 0);
	EXPECT_EQ(Axis(-1, 100), 0);
	EXPECT_EQ(Axis(3, -1, JOY_IOCTL_GETSETAXISPOSITION), 0);
	// The array does have a third slot, so a value stored for a nonexistent axis would be visible
	// here.
	EXPECT_EQ(gMouse_Pointer.AxisLimits[2], 0);
}

// Several mice feed one file: movements are added up per axis and a button is down if any mouse
// holds it.
TEST_F(Mouse, FileMergesEverySource)
{
	tMouse *usb = Mouse_Register("USBMouse", 5, 3);
	ASSERT_NE(usb, nullptr);
	EXPECT_EQ(gMouse_Pointer.FirstDev, usb);
	const int usbMove[3] = {-3, 7, 1}, ps2Move[2] = {10, -2};
	// Buttons 0 and 4 on this mouse, button 1 on the other.
	Mouse_HandleEvent(usb, 0x10 | 0x01, usbMove);
	Mouse_HandleEvent(ps2, 0x02, ps2Move);

	// Header only: returned as it is, nothing recomputed.
	const int cleared = InputShim_MarksCleared();
	// Two little-endian 16-bit counts, axes first: the larger of each among the registered mice,
	// here 3 and 5.
	EXPECT_EQ(Read(4), (std::vector<Uint8>{3, 0, 5, 0}));
	EXPECT_EQ(InputShim_MarksCleared(), cleared + 1);
	// The movements above are not in the axis record yet. They are summed only by a read that goes
	// beyond the header.
	EXPECT_EQ(gMouse_Pointer.Axies[0].CurValue, 0);

	const std::vector<Uint8> file = Read(100);
	// 4 bytes of header, three axes of 8 bytes and 5 button bytes.
	ASSERT_EQ(file.size(), 33u);
	tJoystick_Axis axes[3];
	memcpy(axes, file.data() + 4, sizeof axes);
	// X is -3 plus 10 and Y is 7 minus 2. The third axis comes from the USB mouse alone.
	EXPECT_EQ(axes[0].CurValue, 7);
	EXPECT_EQ(axes[1].CurValue, 5);
	EXPECT_EQ(axes[2].CurValue, 1);
	for (const auto &a : axes) {
		EXPECT_EQ(a.MinValue, 0);
		EXPECT_EQ(a.MaxValue, 0);
		EXPECT_EQ(a.CursorPos, 0);
	}
	// The buttons follow the axes at 4 + 3 * 8 = 28, one byte each: 255 when down, 0 when up.
	EXPECT_EQ(std::vector<Uint8>(file.begin() + 28, file.end()), (std::vector<Uint8>{255, 255, 0, 0, 255}));
	EXPECT_EQ(Read(10).size(), 10u);

	// Counts beyond the file's room are cut to 6 buttons and 4 axes.
	ASSERT_NE(Mouse_Register("big", 9, 7), nullptr);
	// 4 + 4 * 8 + 6 = 42, so 9 buttons and 7 axes were cut to what the file can hold.
	EXPECT_EQ(Read(100).size(), 42u);
	ASSERT_NE(Mouse_Register("none", -1, -5), nullptr);
	// A mouse with negative counts registers, but must not shrink or otherwise change the file.
	EXPECT_EQ(Read(100).size(), 42u);
	HostShim_FailAllocations(1);
	EXPECT_EQ(Mouse_Register("oom", 1, 1), nullptr);
	EXPECT_EQ(HostShim_CountLog("Mouse: malloc() failed"), 1);
}

TEST_F(Mouse, DirectoryAndIoctls)
{
	tVFS_Node *root = &gMouse_DevInfo.RootNode;
	char name[256];
	EXPECT_EQ(root->Type->ReadDir(root, 0, name), 0);
	EXPECT_STREQ(name, "system");
	EXPECT_EQ(root->Type->ReadDir(root, 1, name), -5);
	EXPECT_EQ(root->Type->FindDir(root, "system", 0), &gMouse_Pointer.Node);
	// Names are matched with their case.
	EXPECT_EQ(root->Type->FindDir(root, "System", 0), nullptr);
	EXPECT_EQ(root->Flags & VFS_NODE_DIRECTORY, (Uint32)VFS_NODE_DIRECTORY);

	tVFS_Node *node = &gMouse_Pointer.Node;
	char ident[32] = {};
	struct {
		int ID;
		// Const so that string literals fit without a cast; the call below casts it away to match
		// the ioctl's parameter.
		const void *Arg;
		int Want;
	} cases[] = {
		{DRV_IOCTL_TYPE, nullptr, DRV_TYPE_MOUSE},
		{DRV_IOCTL_VERSION, nullptr, 1},
		{DRV_IOCTL_IDENT, ident, 1},
		{DRV_IOCTL_LOOKUP, "version", 2},
		{DRV_IOCTL_LOOKUP, "set_callback", 4},
		{DRV_IOCTL_LOOKUP, "set_callback_arg", 5},
		{DRV_IOCTL_LOOKUP, "getset_axis_limit", 6},
		{DRV_IOCTL_LOOKUP, "getset_axis_position", 7},
		{DRV_IOCTL_LOOKUP, "getset_axis_flags", 8},
		{DRV_IOCTL_LOOKUP, "getset_button_flags", 9},
		{DRV_IOCTL_LOOKUP, "set_callback ", -1},
		{JOY_IOCTL_SETCALLBACK, nullptr, -1},
		{JOY_IOCTL_SETCALLBACKARG, nullptr, -1},
		{JOY_IOCTL_GETSETAXISFLAGS, nullptr, -1},
		{JOY_IOCTL_GETSETBUTTONFLAGS, nullptr, -1},
		{JOY_IOCTL_GETSETAXISLIMIT, nullptr, -1},
		{JOY_IOCTL_GETSETAXISLIMIT, (void *)8, -1},      // unmapped
		{JOY_IOCTL_GETSETAXISPOSITION, (void *)4092, -1}, // runs into page 1 from page 0
		{10, nullptr, -1},
	};
	// The trailing space in "set_callback " shows that lookup compares whole names. The four
	// unsupported commands fail whatever their argument, and a null argument to the axis limit is
	// refused too.
	for (const auto &c : cases)
		EXPECT_EQ(Mouse_Dev_IOCtl(node, c.ID, (void *)c.Arg), c.Want) << c.ID;
	EXPECT_STREQ(ident, "Mouse");
	// A user program's argument, and one that runs off the end of user memory.
	static Uint8 pages[8192] __attribute__((aligned(4096)));
	// Only the first page is readable, and the one right after it is unmapped, which makes the
	// page boundary the end of the program's memory.
	HostShim_SetPages(pages, 4096, HostPage::User);
	HostShim_SetPages(pages + 4096, 4096, HostPage::Unmapped);
	auto *arg = (tJoystick_NumValue *)pages;
	*arg = {0, 300};
	// Unlike the keyboard's callback, this argument may lie in user memory, since it is only data.
	EXPECT_EQ(Mouse_Dev_IOCtl(node, JOY_IOCTL_GETSETAXISLIMIT, arg), 300);
	// The argument starts 4 bytes before the unmapped page, so its first number is readable and
	// its second is not. Checking the start address alone would let it through.
	EXPECT_EQ(Mouse_Dev_IOCtl(node, JOY_IOCTL_GETSETAXISLIMIT, pages + 4092), -1);
}

} // namespace
