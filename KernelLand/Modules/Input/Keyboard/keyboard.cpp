/*
 * Keyboard layer: every keyboard driver's instance feeds the one consumer
 * registered on /Devices/Keyboard (the virtual terminals).
 *
 * A driver reports usages; the layer keeps each instance's key bitmap and
 * shift state, turns a press into a character with the keymap and calls
 * the consumer twice per event (key symbol, then the character value, see
 * api_drv_keyboard.h). A key held on two keyboards is one key: its second
 * press is a repeat and only the last release is reported.
 *
 * Every bitmap covers all 256 usage values whatever MaxSym the driver gave
 * (USB passes 0), so no usage a driver can report lands outside it.
 *
 * Context: the PS/2 driver calls in from IRQ 1, USB from its I/O thread.
 * Nothing here sleeps or allocates after creation. glKB_Lock (a short
 * spinlock) guards the instance list, every key bitmap and shift state,
 * and the callback slot; it is never held across the callback, which runs
 * the terminals' input path.
 */
#include "keyboard_int.h"
#include <mm_virt.h>
#include <modules.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

tShortSpinlock glKB_Lock;

constexpr const char *kIdent = "Keyboard";
constexpr int kVersion = 0x100;

const char *csaIOCTL_NAMES[] = {DRV_IOCTLNAMES, DRV_KEYBOARD_IOCTLNAMES, NULL};

bool KeyDown(const tKeyboard *Kb, Uint32 Usage) { return Kb->KeyStates[Usage / 8] & (1u << (Usage % 8)); }

void SetKey(tKeyboard *Kb, Uint32 Usage, bool Down)
{
	const Uint8 bit = (Uint8)(1u << (Usage % 8));
	if (Down)
		Kb->KeyStates[Usage / 8] |= bit;
	else
		Kb->KeyStates[Usage / 8] &= (Uint8)~bit;
}

// Another instance on Source's node has Usage down.
bool HeldElsewhere(const tKeyboard *Source, Uint32 Usage)
{
	for (const tKeyboard *kb = (const tKeyboard *)Source->Node->ImplPtr; kb; kb = kb->Next) {
		if (kb != Source && KeyDown(kb, Usage))
			return true;
	}
	return false;
}

Uint32 LayerEntry(const tKeymapLayer *Layer, Uint32 Usage)
{
	if (!Layer || !Layer->Sym || Layer->nSyms <= 0 || Usage >= (Uint32)Layer->nSyms)
		return 0;
	return Layer->Sym[Usage];
}

} // namespace

extern "C" {

tVFS_NodeType gKB_NodeType = {
	.TypeName = "Keyboard",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = Keyboard_IOCtl,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tDevFS_Driver gKB_DevInfo = {
	.Next = nullptr,
	.Name = "Keyboard",
	.RootNode = VFS_STATIC_NODE(&gKB_NodeType, 0, 0, &gVFS_ACL_EveryoneRO),
};

tDebugHook gKB_DebugHookInfo;

} // extern "C"

// Built-in module "Keyboard" v1.0, no dependencies.
MODULE_DEFINE(0, kVersion, Keyboard, Keyboard_Install, Keyboard_Cleanup);

extern "C" int Keyboard_Install(char **Arguments)
{
	UNUSED(Arguments);
	DevFS_AddDevice(&gKB_DevInfo);
	return MODULE_ERR_OK;
}

extern "C" int Keyboard_Cleanup(void) { return 0; }

extern "C" tKeyboard *Keyboard_CreateInstance(int MaxSym, const char *Name)
{
	if (!Name)
		Name = "";
	const size_t nameLen = strlen(Name);
	auto *kb = (tKeyboard *)calloc(1, sizeof(tKeyboard) + nameLen + 1);
	if (!kb)
		return nullptr;
	kb->Name = (char *)(kb + 1);
	memcpy(kb->Name, Name, nameLen + 1);
	kb->Node = &gKB_DevInfo.RootNode;
	kb->Keymap = &gKeymap_KBDUS;
	kb->MaxKeysym = MaxSym;

	ShortLockGuard guard(&glKB_Lock);
	kb->Next = (tKeyboard *)kb->Node->ImplPtr;
	kb->Node->ImplPtr = kb;
	return kb;
}

extern "C" void Keyboard_RemoveInstance(tKeyboard *Instance)
{
	UNUSED(Instance);
	Log_Error(kIdent, "TODO: Implement Keyboard_RemoveInstance");
}

extern "C" tKeymap *Keyboard_int_LoadMap(const char *Name)
{
	UNUSED(Name);
	Log_Warning(kIdent, "TOD: Impliment Keyboard_int_LoadMap");
	return nullptr;
}

extern "C" void Keyboard_int_FreeMap(tKeymap *Keymap) { UNUSED(Keymap); }

extern "C" Uint32 Keyboard_int_Translate(const tKeymap *Keymap, int Layer, Uint32 Usage)
{
	if (!Keymap || Keymap->nLayers <= 0)
		return 0;
	if (Layer > 0 && Layer < Keymap->nLayers && Layer < 2) {
		const Uint32 ch = LayerEntry(Keymap->Layers[Layer], Usage);
		if (ch)
			return ch;
	}
	return LayerEntry(Keymap->Layers[0], Usage);
}

extern "C" void Keyboard_HandleKey(tKeyboard *Source, Uint32 HIDKeySym)
{
	if (!Source) {
		Log_Error(kIdent, "Passed NULL handle");
		return;
	}
	if (!Source->Node) {
		Log_Error(kIdent, "Passed handle with NULL node");
		return;
	}
	const bool pressed = !(HIDKeySym & KEY_RELEASE_FLAG);
	const Uint32 usage = HIDKeySym & ~KEY_RELEASE_FLAG;
	// Keyboard-page usages are one byte; nothing else has a state bit.
	if (usage >= KEYSYM_COUNT)
		return;

	Uint32 value = 0, ch = 0;
	bool report = true;
	Uint8 mods; // key states of usages 224-231
	tKeyboardCallback callback;
	{
		ShortLockGuard guard(&glKB_Lock);
		const bool elsewhere = HeldElsewhere(Source, usage);
		if (pressed) {
			if (KeyDown(Source, usage) || elsewhere)
				value = KEY_EVENT_REPEAT;
			SetKey(Source, usage, true);
			ch = Keyboard_int_Translate(Source->Keymap, (Source->State & 3) ? 1 : 0, usage);
			value |= ch & KEY_EVENT_VALUE_MASK;
		} else {
			SetKey(Source, usage, false);
			report = !elsewhere;
			value = KEY_EVENT_RELEASE;
		}
		Uint32 shiftBit = 0;
		if (usage == KEYSYM_LEFTSHIFT)
			shiftBit = KB_STATE_LSHIFT;
		else if (usage == KEYSYM_RIGHTSHIFT)
			shiftBit = KB_STATE_RSHIFT;
		if (pressed)
			Source->State |= shiftBit;
		else
			Source->State &= ~shiftBit;
		mods = Source->KeyStates[KEYSYM_LEFTCTRL / 8];
		callback = (tKeyboardCallback)(tVAddr)Source->Node->ImplInt;
	}

	if (report && callback) {
		callback(KEY_EVENT_KEYSYM | usage);
		callback(value);
	}
	if (!pressed)
		return;

	const auto modDown = [mods](Uint32 Key) { return (mods & (1u << (Key - KEYSYM_LEFTCTRL))) != 0; };
	if (modDown(KEYSYM_LEFTCTRL)) {
		// The console's debug keys: only the typed character goes to the
		// hook (no buffer beyond its encoding); a key without one has
		// nothing to pass.
		if (modDown(KEYSYM_LEFTALT) && ch != '~' && ch != 0) {
			char utf8[4];
			const int len = WriteUTF8(utf8, ch);
			if (len > 0 && len <= 4)
				DebugHook_HandleInput(&gKB_DebugHookInfo, (size_t)len, utf8);
		}
	} else if (usage == KEYSYM_DELETE && modDown(KEYSYM_RIGHTCTRL) && modDown(KEYSYM_LEFTALT)) {
		Keyboard_int_ResetMachine();
	}
}

extern "C" int Keyboard_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	switch (ID) {
	case DRV_IOCTL_TYPE: return DRV_TYPE_KEYBOARD;
	case DRV_IOCTL_IDENT: return ModUtil_SetIdent((char *)Data, "Keyboard");
	case DRV_IOCTL_VERSION: return kVersion;
	case DRV_IOCTL_LOOKUP: return ModUtil_LookupString(csaIOCTL_NAMES, (const char *)Data);
	case KB_IOCTL_REPEATRATE:
	case KB_IOCTL_REPEATDELAY: return -1;
	case KB_IOCTL_SETCALLBACK: {
		// The callback runs in the keyboard interrupt: only the superuser may
		// name one, and only kernel code.
		if (Threads_GetUID() != 0 || !Data || !(MM_GetFlags(Data) & MM_PAGE_KERNEL))
			return -1;
		if (!Node)
			return -1;
		ShortLockGuard guard(&glKB_Lock);
		if (Node->ImplInt)
			return 0;
		Node->ImplInt = (Uint)(tVAddr)Data;
		return 1;
	}
	default: return -1;
	}
}
