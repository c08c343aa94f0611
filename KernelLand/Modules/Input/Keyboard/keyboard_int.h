/*
 * Keyboard layer internals: the instance record, the keymap and the
 * device. Shared by the layer's sources and its tests.
 */
#pragma once

#include "keyboard.h"
#include <fs_devfs.h>

KOVRA_EXTERN_C_BEGIN

typedef struct sKeymapLayer {
	int nSyms;
	const Uint32 *Sym; // character of each usage below nSyms, 0 for none
} tKeymapLayer;

typedef struct sKeymap {
	const char *Name;
	int nLayers;
	const tKeymapLayer *Layers[2]; // 0 plain, 1 with shift
} tKeymap;

// One heap block: the record, the key states and then the name.
struct sKeyboard {
	tKeyboard *Next;  // the node's instance list (ImplPtr holds the first)
	char *Name;       // copied after KeyStates
	tVFS_Node *Node;  // the "Keyboard" node; ImplInt holds the callback
	const tKeymap *Keymap;
	Uint32 State;     // bit 0 left shift down, bit 1 right shift down
	int MaxKeysym;    // as the driver gave it; KeyStates covers every usage anyway
	Uint8 KeyStates[KEYSYM_COUNT / 8]; // bit usage%8 of byte usage/8: down
};

#define KB_STATE_LSHIFT 0x1u
#define KB_STATE_RSHIFT 0x2u

extern const tKeymap gKeymap_KBDUS;
extern const Uint32 gpKBDUS1[89];
extern const Uint32 gpKBDUS1s[57];

extern tDevFS_Driver gKB_DevInfo;
extern tDebugHook gKB_DebugHookInfo;

extern int Keyboard_Install(char **Arguments);
extern int Keyboard_Cleanup(void);
extern int Keyboard_IOCtl(tVFS_Node *Node, int ID, void *Data);
extern tKeymap *Keyboard_int_LoadMap(const char *Name);
extern void Keyboard_int_FreeMap(tKeymap *Keymap);
// The character a usage gives on a layer (0 for none), with the fallback
// to layer 0 for a missing or empty entry; 0 for anything out of range.
extern Uint32 Keyboard_int_Translate(const tKeymap *Keymap, int Layer, Uint32 Usage);
// The reset chord: faults the processor into a reset. Never returns on
// hardware; a seam for the tests.
extern void Keyboard_int_ResetMachine(void);

KOVRA_EXTERN_C_END
