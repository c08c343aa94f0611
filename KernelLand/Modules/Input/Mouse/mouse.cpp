/*
 * Mouse layer: every pointing device feeds one pointer, the file
 * /Devices/Mouse/system in the joystick-file format (api_drv_joystick.h).
 *
 * Each source keeps its button bits and its latest movement; a report moves
 * the cursor positions at once (clamped to 0 .. the axis limit user
 * programs set), and a read sums the latest movements and merges the
 * buttons of all sources into the file image. The file has as many axes
 * and buttons as its richest source, at most 4 and 6.
 *
 * Context: reports come from IRQ 12 (PS/2) and the USB I/O thread, reads
 * and ioctls from user threads. glMouse_Lock, a short spinlock, guards the
 * source list, every source's state, the file image and the limits; a read
 * builds its bytes under it into a buffer on its stack and copies them out
 * after. Readiness is marked outside the lock: VFS_MarkAvaliable takes the
 * select layer's short spinlock, which a thread never holds with
 * interrupts on, so the interrupt cannot wait for it.
 */
#include "mouse_int.h"
#include <kovra.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

tShortSpinlock glMouse_Lock;

constexpr const char *kIdent = "Mouse";
constexpr int kVersion = 0x001; // 0.1
constexpr int kEndOfDir = -5;   // -EINVAL
constexpr size_t kHeaderSize = sizeof(tJoystick_FileHeader);

const char *csaIOCTL_NAMES[] = {DRV_IOCTLNAMES, DRV_JOY_IOCTLNAMES, NULL};

int Clamp(int Value, int Lo, int Hi) { return Value < Lo ? Lo : (Value > Hi ? Hi : Value); }

// File size for the current shape; the caller holds glMouse_Lock.
size_t FileLength(const tPointer &P)
{
	return kHeaderSize + P.FileHeader->NAxies * sizeof(tJoystick_Axis) + P.FileHeader->NButtons;
}

// The shared body of the two axis ioctls: Value -1 reads the axis's limit
// (Limit) or cursor position, any other value sets it.
int AxisIOCtl(tPointer &P, void *Data, bool Limit)
{
	if (!CheckMem(Data, sizeof(tJoystick_NumValue)))
		return -1;
	tJoystick_NumValue arg;
	memcpy(&arg, Data, sizeof arg);
	ShortLockGuard guard(&glMouse_Lock);
	if (arg.Num < 0 || arg.Num >= P.FileHeader->NAxies)
		return 0;
	Uint16 &field = Limit ? P.AxisLimits[arg.Num] : P.Axies[arg.Num].CursorPos;
	if (arg.Value != -1)
		field = (Uint16)arg.Value;
	return field;
}

} // namespace

extern "C" {

tVFS_NodeType gMouse_RootNodeType = {
	.TypeName = "Mouse Root",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = nullptr,
	.Read = nullptr,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = Mouse_Root_FindDir,
	.ReadDir = Mouse_Root_ReadDir,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

tVFS_NodeType gMouse_DevNodeType = {
	.TypeName = "Mouse Dev",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = Mouse_Dev_IOCtl,
	.Read = Mouse_Dev_Read,
	.Write = nullptr,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tDevFS_Driver gMouse_DevInfo = {
	.Next = nullptr,
	.Name = "Mouse",
	.RootNode = VFS_STATIC_NODE(&gMouse_RootNodeType, 1, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRX),
};

tPointer gMouse_Pointer;

} // extern "C"

// Built-in module "Mouse" v0.1, no dependencies.
MODULE_DEFINE(0, kVersion, Mouse, Mouse_Install, Mouse_Cleanup);

extern "C" int Mouse_Install(char **Arguments)
{
	UNUSED(Arguments);
	tPointer &p = gMouse_Pointer;
	{
		ShortLockGuard guard(&glMouse_Lock);
		p.Node.Type = &gMouse_DevNodeType;
		p.Node.ImplPtr = &p;
		p.Node.NumACLs = 1;
		p.Node.ACLs = &gVFS_ACL_EveryoneRO;
		p.FileHeader = (tJoystick_FileHeader *)p.FileData;
		p.Axies = (tJoystick_Axis *)(p.FileData + kHeaderSize);
		p.Buttons = p.FileData + kHeaderSize + p.FileHeader->NAxies * sizeof(tJoystick_Axis);
	}
	DevFS_AddDevice(&gMouse_DevInfo);
	return MODULE_ERR_OK;
}

extern "C" int Mouse_Cleanup(void) { return 0; }

extern "C" tMouse *Mouse_Register(const char *Name, int NumButtons, int NumAxies)
{
	UNUSED(Name);
	NumAxies = Clamp(NumAxies, 0, MAX_AXIES);
	NumButtons = Clamp(NumButtons, 0, MAX_BUTTONS);
	auto *m = (tMouse *)calloc(1, sizeof(tMouse) + NumAxies * sizeof(int));
	if (!m) {
		Log_Error(kIdent, "malloc() failed");
		return nullptr;
	}
	tPointer &p = gMouse_Pointer;
	m->Pointer = &p;
	m->NumButtons = NumButtons;
	m->NumAxies = NumAxies;

	ShortLockGuard guard(&glMouse_Lock);
	m->Next = p.FirstDev;
	p.FirstDev = m;
	const int oldAxes = p.FileHeader->NAxies;
	if (NumAxies > oldAxes) {
		// The button bytes move up behind the new axis records.
		memset(&p.Axies[oldAxes], 0, (NumAxies - oldAxes) * sizeof(tJoystick_Axis));
		p.FileHeader->NAxies = (Uint16)NumAxies;
		p.Buttons = p.FileData + kHeaderSize + NumAxies * sizeof(tJoystick_Axis);
	}
	if (NumButtons > p.FileHeader->NButtons)
		p.FileHeader->NButtons = (Uint16)NumButtons;
	return m;
}

extern "C" void Mouse_RemoveInstance(tMouse *Handle) { UNUSED(Handle); }

extern "C" void Mouse_HandleEvent(tMouse *Handle, Uint32 ButtonState, const int *AxisDeltas)
{
	if (!Handle || !Handle->Pointer)
		return;
	tPointer &p = *Handle->Pointer;
	{
		ShortLockGuard guard(&glMouse_Lock);
		Handle->ButtonState = ButtonState;
		for (int i = 0; i < Handle->NumAxies; i++) {
			const int delta = AxisDeltas ? AxisDeltas[i] : 0;
			Handle->LastAxisVal[i] = delta;
			// 64-bit sum: a hostile delta cannot wrap past the clamp.
			const Sint64 pos = (Sint64)p.Axies[i].CursorPos + delta;
			p.Axies[i].CursorPos = (Uint16)(pos < 0 ? 0 : (pos > p.AxisLimits[i] ? p.AxisLimits[i] : pos));
		}
	}
	VFS_MarkAvaliable(&p.Node, 1);
}

extern "C" tVFS_Node *Mouse_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name || strcmp(Name, "system") != 0)
		return nullptr;
	return &gMouse_Pointer.Node;
}

extern "C" int Mouse_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos != 0)
		return kEndOfDir;
	strcpy(Dest, "system");
	return 0;
}

extern "C" size_t Mouse_Dev_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Offset);
	UNUSED(Flags);
	if (!Node || !Node->ImplPtr)
		return VFS_IO_ERROR;
	tPointer &p = *(tPointer *)Node->ImplPtr;
	VFS_MarkAvaliable(Node, 0);

	Uint8 image[FILE_SIZE];
	size_t len;
	{
		ShortLockGuard guard(&glMouse_Lock);
		const size_t size = FileLength(p);
		len = Length < size ? Length : size;
		if (len > kHeaderSize) {
			const int nAxes = p.FileHeader->NAxies, nButtons = p.FileHeader->NButtons;
			for (int i = 0; i < nAxes; i++) {
				Sint16 sum = 0;
				for (const tMouse *m = p.FirstDev; m; m = m->Next) {
					if (i < m->NumAxies)
						sum = (Sint16)(sum + (Sint16)m->LastAxisVal[i]);
				}
				p.Axies[i].CurValue = sum;
			}
			for (int b = 0; b < nButtons; b++) {
				bool down = false;
				for (const tMouse *m = p.FirstDev; m; m = m->Next)
					down |= (m->ButtonState >> b) & 1;
				p.Buttons[b] = down ? 255 : 0;
			}
		}
		memcpy(image, p.FileData, len);
	}
	memcpy(Buffer, image, len);
	return len;
}

extern "C" int Mouse_Dev_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tPointer *p = Node ? (tPointer *)Node->ImplPtr : nullptr;
	switch (ID) {
	case DRV_IOCTL_TYPE: return DRV_TYPE_MOUSE;
	case DRV_IOCTL_IDENT: return ModUtil_SetIdent((char *)Data, "Mouse");
	case DRV_IOCTL_VERSION: return kVersion;
	case DRV_IOCTL_LOOKUP: return ModUtil_LookupString(csaIOCTL_NAMES, (const char *)Data);
	case JOY_IOCTL_GETSETAXISLIMIT: return p ? AxisIOCtl(*p, Data, true) : -1;
	case JOY_IOCTL_GETSETAXISPOSITION: return p ? AxisIOCtl(*p, Data, false) : -1;
	case JOY_IOCTL_SETCALLBACK:
	case JOY_IOCTL_SETCALLBACKARG:
	case JOY_IOCTL_GETSETAXISFLAGS:
	case JOY_IOCTL_GETSETBUTTONFLAGS:
	default: return -1;
	}
}
