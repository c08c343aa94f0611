/*
 * Mouse layer internals: the shared pointer, the sources and the devices.
 * Shared by the layer's sources and its tests.
 */
#pragma once

#include "mouse.h"
#include <fs_devfs.h>

KOVRA_EXTERN_C_BEGIN

#define MAX_AXIES 4
#define MAX_BUTTONS 6
#define FILE_SIZE (sizeof(tJoystick_FileHeader) + MAX_AXIES * sizeof(tJoystick_Axis) + MAX_BUTTONS)

typedef struct sPointer tPointer;

struct sMouse {
	tMouse *Next;      // the pointer's sources, newest first
	tPointer *Pointer;
	int NumButtons;    // 0 .. MAX_BUTTONS
	int NumAxies;      // 0 .. MAX_AXIES
	Uint32 ButtonState; // bit i: button i down
	int LastAxisVal[];  // NumAxies: the latest movement
};

struct sPointer {
	tPointer *Next; // unused: there is one pointer
	tMouse *FirstDev;
	tVFS_Node Node; // "system"; ImplPtr = this pointer
	alignas(4) Uint8 FileData[FILE_SIZE]; // the header and axes are read in place
	tJoystick_FileHeader *FileHeader; // into FileData
	tJoystick_Axis *Axies;            // right after the header
	Uint8 *Buttons;                   // right after NAxies axis records
	Uint16 AxisLimits[MAX_AXIES];     // highest cursor position per axis
};

extern tPointer gMouse_Pointer;
extern tDevFS_Driver gMouse_DevInfo;

extern int Mouse_Install(char **Arguments);
extern int Mouse_Cleanup(void);
extern tVFS_Node *Mouse_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern int Mouse_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern size_t Mouse_Dev_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
extern int Mouse_Dev_IOCtl(tVFS_Node *Node, int ID, void *Data);

KOVRA_EXTERN_C_END
