/*
 * VESA display driver, the device "Vesa": video modes through the BIOS's
 * VESA BIOS Extensions (4F00 lists them, 4F01 describes one, 4F02 sets
 * one), run as interrupt 10h calls by the virtual-8086 monitor. Graphics
 * modes are drawn through their linear framebuffer with the video helpers
 * (and a back buffer); the boot mode (id -1) is the VGA text screen at
 * 0xB8000 unless the boot loader left a VBE mode set.
 *
 * What the BIOS hands back is checked where it enters: the 4F00 answer and
 * its signature, the mode list (read byte by byte through the monitor's
 * view of real-mode memory, bounded, and only where that memory is
 * mapped), and every 4F01 description (VBE_int_FillMode_Int). A mode the
 * driver cannot draw on is listed but never set.
 *
 * Locks: glVesa_Lock serialises mode sets and the one-time reading of the
 * mode descriptions, and covers the framebuffer mapping, the back buffer
 * and gVesa_BufInfo's geometry while they change. Writes and pointer
 * updates take no lock: the terminals, the only writers, serialise
 * themselves.
 */
#include <kovra.h>
#include <api_drv_common.h>
#include <fs_devfs.h>
#include <mm_virt.h>
#include <modules.h>
#include <mutex.h>
#include <vfs_static.h>
#include <vm8086.h>
#include "vesa.h"

namespace {

constexpr int kNoMode = -2; // giVesaCurrentMode before the first mode set
constexpr int kMaxListedModes = 512;
constexpr Uint16 kVbeOk = 0x004F;
constexpr Uint16 kVbeUseLFB = 0x4000;
// VBE mode numbers live in bits 0-8; the rest of a number as a loader
// reports it are flags of the set call.
constexpr Uint16 kVbeModeMask = 0x01FF;
constexpr tVAddr kRealModeTop = 0x100000;

} // namespace

extern "C" {

size_t Vesa_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
int Vesa_IOCtl(tVFS_Node *Node, int ID, void *Data);
int VBE_int_GetModeList(void);
void Vesa_int_FillModeList(void);
int VBE_int_GetModeInfo(Uint16 Code, tFarPtr BufPtr);
void Vesa_int_SetCursor(tVideo_IOCtl_Pos *Pos);
void Vesa_int_ShowCursor(void);
void Vesa_int_HideCursor(void);

tVesa_Mode gVesa_BootMode = {0x03, 640, 400, 1280, 12, FLAG_POPULATED, 4000, VESA_TEXT_PHYS};
tVesa_Mode *gVesa_Modes;
int giVesaModeCount;
BOOL gbVesaModesChecked;
tVesa_Mode *gpVesaCurMode = &gVesa_BootMode;
int giVesaCurrentMode = kNoMode;
void *gpVesa_Framebuffer;
int giVesaPageCount;
constinit tDrvUtil_Video_BufInfo gVesa_BufInfo = DrvUtil_Video_InitialBufInfo();
int giVesaCursorX = -1;
int giVesaCursorY = -1;
BOOL gbVesa_CursorVisible;
tVM8086 *gpVesa_BiosState;
BOOL gbVesa_DisableBIOSCalls;
tMutex glVesa_Lock;
int giVesaDriverId;

const char *csaVESA_IOCtls[] = {DRV_IOCTLNAMES, DRV_VIDEO_IOCTLNAMES, nullptr};

tVFS_NodeType gVesa_NodeType = {
	.TypeName = "Vesa",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = Vesa_IOCtl,
	.Read = nullptr,
	.Write = Vesa_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tDevFS_Driver gVesa_DriverStruct = {
	.Next = nullptr,
	.Name = "Vesa",
	.RootNode = VFS_STATIC_NODE(&gVesa_NodeType, 0, 0, &gVFS_ACL_EveryoneRW),
};

} // extern "C"

MODULE_DEFINE(0, 0x0100, Vesa, Vesa_Install, NULL, "PCI", "VM8086");

namespace {

bool IsLFBGraphics(const tVesa_Mode *Mode)
{
	return (Mode->flags & (FLAG_LFB | FLAG_GRAPHICS)) == (FLAG_LFB | FLAG_GRAPHICS);
}

// Reads N bytes of real-mode memory at Seg:Off (the offset wraps within
// the segment, as it does for the BIOS) through the monitor's view: the
// request's pages, or low memory below 1 MiB. False where nothing is
// mapped.
bool ReadRealMode(Uint16 Seg, Uint16 Off, void *Out, size_t N)
{
	Uint8 *dst = (Uint8 *)Out;
	for (size_t i = 0; i < N; i++) {
		const Uint16 off = (Uint16)(Off + i);
		if ((tVAddr)Seg * 16 + off >= kRealModeTop)
			return false;
		const Uint8 *p = (const Uint8 *)VM8086_GetPointer(gpVesa_BiosState, Seg, off);
		if (!p || !MM_IsValidBuffer((tVAddr)p, 1))
			return false;
		dst[i] = *p;
	}
	return true;
}

// The file's size: the mode's pitch * height, or the framebuffer format's
// Width * Height * 4 where that is larger (modes below 32 bits per pixel),
// since the VFS refuses writes that start past it.
Uint64 Vesa_int_NodeSize(const tVesa_Mode *Mode)
{
	const Uint64 bytes = (Uint64)Mode->pitch * Mode->height;
	const Uint64 pixels = (Uint64)Mode->width * Mode->height * 4;
	return bytes > pixels ? bytes : pixels;
}

// Maps Mode's framebuffer in place of the current one. False when it
// cannot be mapped (nothing is mapped then).
bool MapFramebuffer(const tVesa_Mode *Mode) REQUIRES(glVesa_Lock)
{
	if (gpVesa_Framebuffer) {
		MM_UnmapHWPages((void *)((tVAddr)gpVesa_Framebuffer & ~(tVAddr)(PAGE_SIZE - 1)),
				(Uint)giVesaPageCount);
		gpVesa_Framebuffer = nullptr;
		giVesaPageCount = 0;
	}
	const Uint32 lead = Mode->framebuffer & (PAGE_SIZE - 1);
	const Uint32 pages = (Uint32)(((Uint64)lead + Mode->fbSize + PAGE_SIZE - 1) / PAGE_SIZE);
	void *base = pages ? MM_MapHWPages(Mode->framebuffer - lead, pages) : nullptr;
	if (!base)
		return false;
	gpVesa_Framebuffer = (Uint8 *)base + lead;
	giVesaPageCount = (int)pages;
	return true;
}

} // namespace

extern "C" {

int Vesa_Install(char **Arguments)
{
	for (int i = 0; Arguments && Arguments[i]; i++) {
		if (strcmp(Arguments[i], "nobios") == 0)
			gbVesa_DisableBIOSCalls = 1;
		else
			Log_Notice("VBE", "Unknown argument '%s'", Arguments[i]);
	}

	if (!gbVesa_DisableBIOSCalls) {
		gpVesa_BiosState = VM8086_Init();
		if (!gpVesa_BiosState)
			return MODULE_ERR_MALLOC;
		const int ret = VBE_int_GetModeList();
		if (ret != MODULE_ERR_OK)
			return ret;
	}

	giVesaDriverId = DevFS_AddDevice(&gVesa_DriverStruct);
	if (giVesaDriverId == -1)
		return MODULE_ERR_MISC;
	return MODULE_ERR_OK;
}

// 4F00: the BIOS's mode numbers into gVesa_Modes.
int VBE_int_GetModeList(void)
{
	Uint16 seg = 0, ofs = 0;
	tVesa_CallInfo *info =
	    (tVesa_CallInfo *)VM8086_Allocate(gpVesa_BiosState, sizeof(tVesa_CallInfo), &seg, &ofs);
	if (!info) {
		Log_Warning("VBE", "VM8086 allocation error");
		return MODULE_ERR_NOTNEEDED;
	}
	memcpy(info->signature, "VBE2", 4);
	gpVesa_BiosState->AX = 0x4F00;
	gpVesa_BiosState->ES = seg;
	gpVesa_BiosState->DI = ofs;
	const int call = VM8086_Int(gpVesa_BiosState, 0x10);
	if (call != 0 || gpVesa_BiosState->AX != kVbeOk || memcmp(info->signature, "VESA", 4) != 0) {
		Log_Warning("VBE", "Vesa_Install - VESA/VBE Unsupported (AX = 0x%x)", gpVesa_BiosState->AX);
		return MODULE_ERR_NOTNEEDED;
	}

	// The list may lie in the buffer itself or in the BIOS's ROM; it must
	// be readable and end within kMaxListedModes entries.
	const tFarPtr list = info->VideoModes;
	int count = 0;
	for (;; count++) {
		Uint16 code;
		if (count == kMaxListedModes ||
		    !ReadRealMode(list.seg, (Uint16)(list.ofs + count * 2), &code, 2)) {
			Log_Warning("VBE", "Mode list at %04x:%04x is unreadable or unterminated", list.seg,
				    list.ofs);
			count = 0;
			break;
		}
		if (code == 0xFFFF)
			break;
	}
	gVesa_Modes = count ? (tVesa_Mode *)calloc((size_t)count, sizeof(tVesa_Mode)) : nullptr;
	if (count && !gVesa_Modes)
		return MODULE_ERR_MALLOC;
	Log_Debug("VBE", "%i Modes", count);
	for (int i = 0; i < count; i++) {
		Uint16 code = 0xFFFF;
		ReadRealMode(list.seg, (Uint16)(list.ofs + i * 2), &code, 2);
		gVesa_Modes[i].code = code;
		gVesa_Modes[i].flags = FLAG_POPULATED;
	}
	giVesaModeCount = count;
	return MODULE_ERR_OK;
}

// 4F01 for one mode into the buffer at BufPtr: the BIOS's AX, or -1 when
// the call could not be completed.
int VBE_int_GetModeInfo(Uint16 Code, tFarPtr BufPtr)
{
	gpVesa_BiosState->AX = 0x4F01;
	gpVesa_BiosState->CX = Code;
	gpVesa_BiosState->ES = BufPtr.seg;
	gpVesa_BiosState->DI = BufPtr.ofs;
	if (VM8086_Int(gpVesa_BiosState, 0x10) != 0)
		return -1;
	return gpVesa_BiosState->AX;
}

// The descriptions of the listed modes, once.
void Vesa_int_FillModeList(void)
{
	MutexGuard lock(&glVesa_Lock);
	if (gbVesaModesChecked || gbVesa_DisableBIOSCalls || !gpVesa_BiosState)
		return;
	tFarPtr buf = {0, 0};
	tVesa_CallModeInfo *info = (tVesa_CallModeInfo *)VM8086_Allocate(
	    gpVesa_BiosState, sizeof(tVesa_CallModeInfo), &buf.seg, &buf.ofs);
	if (!info) {
		Log_Warning("VBE", "VM8086 allocation error");
		return;
	}
	for (int i = 0; i < giVesaModeCount; i++) {
		tVesa_Mode &mode = gVesa_Modes[i];
		memset(info, 0, sizeof *info);
		const int ax = VBE_int_GetModeInfo(mode.code, buf);
		if (ax != kVbeOk) {
			Log_Error("VBE", "Getting info on mode 0x%x failed (AX=0x%x)", mode.code,
			          ax & 0xFFFF);
			continue;
		}
		tVesa_CallModeInfo copy;
		memcpy(&copy, info, sizeof copy);
		VBE_int_FillMode_Int(&mode, &copy);
	}
	gbVesaModesChecked = 1;
}

void VBE_int_SetBootMode(Uint16 ModeID, const void *ModeInfo)
{
	// kmain hands over the loader's record as it found it.
	if (!ModeInfo || !MM_IsValidBuffer((tVAddr)ModeInfo, sizeof(tVesa_CallModeInfo))) {
		Log_Warning("VBE", "Boot mode 0x%x: its description is not readable", ModeID);
		return;
	}
	tVesa_CallModeInfo info;
	memcpy(&info, ModeInfo, sizeof info);
	tVesa_Mode mode = {};
	mode.code = ModeID & kVbeModeMask;
	if (!VBE_int_FillMode_Int(&mode, &info)) {
		Log_Warning("VBE", "Boot mode 0x%x cannot be used, keeping text mode", ModeID);
		return;
	}
	gVesa_BootMode = mode;
}

int Vesa_Int_SetMode(int ModeID)
{
	if (giVesaCurrentMode != kNoMode && ModeID == giVesaCurrentMode)
		return 1;
	tVesa_Mode *mode;
	if (ModeID == -1)
		mode = &gVesa_BootMode;
	else if (ModeID >= 0 && ModeID < giVesaModeCount)
		mode = &gVesa_Modes[ModeID];
	else
		return -1;
	Vesa_int_FillModeList();

	MutexGuard lock(&glVesa_Lock);
	// The boot text mode is the one mode without a linear framebuffer the
	// driver can draw on (and it has a fixed, known buffer).
	if (mode != &gVesa_BootMode && !IsLFBGraphics(mode)) {
		Log_Warning("VBE", "Mode %i 0x%x has no usable linear framebuffer", ModeID, mode->code);
		return -1;
	}
	if (!gbVesa_DisableBIOSCalls) {
		if (!gpVesa_BiosState)
			return -1; // never installed
		gpVesa_BiosState->AX = 0x4F02;
		gpVesa_BiosState->BX = (Uint16)(mode->code | ((mode->flags & FLAG_LFB) ? kVbeUseLFB : 0));
		if (VM8086_Int(gpVesa_BiosState, 0x10) != 0 || gpVesa_BiosState->AX != kVbeOk) {
			Log_Warning("VBE", "Setting mode %i 0x%x failed (AX=0x%x)", ModeID, mode->code,
				    gpVesa_BiosState->AX);
			return -1;
		}
	} else if (ModeID != -1) {
		return -1;
	}

	// The pointer's saved pixels belong to the old picture.
	DrvUtil_Video_RemoveCursor(&gVesa_BufInfo);
	gbVesa_CursorVisible = 0;
	// No picture until the new one is described: a log line drawn on this
	// display meanwhile (the terminals write here) must not use the old
	// size on the new mapping.
	gVesa_BufInfo.Framebuffer = nullptr;
	const bool mapped = MapFramebuffer(mode);
	Log_Log("VBE", "Setting mode to %i 0x%x (%ix%i %ibpp) %p[0x%x] maps %P", ModeID, mode->code,
	        mode->width, mode->height, mode->bpp, gpVesa_Framebuffer, giVesaPageCount * PAGE_SIZE,
	        (tPAddr)mode->framebuffer);
	gpVesaCurMode = mode;
	giVesaCurrentMode = ModeID;
	gVesa_DriverStruct.RootNode.Size = Vesa_int_NodeSize(mode);

	// A back buffer for graphics modes, holding what the screen shows.
	free(gVesa_BufInfo.BackBuffer);
	gVesa_BufInfo.BackBuffer = nullptr;
	if (mapped && IsLFBGraphics(mode)) {
		gVesa_BufInfo.BackBuffer = malloc(mode->fbSize);
		if (gVesa_BufInfo.BackBuffer)
			memcpy(gVesa_BufInfo.BackBuffer, gpVesa_Framebuffer, mode->fbSize);
		else
			Log_Warning("VBE", "No memory for a back buffer of %i bytes", mode->fbSize);
	}
	gVesa_BufInfo.Framebuffer = gpVesa_Framebuffer;
	gVesa_BufInfo.Pitch = mode->pitch;
	gVesa_BufInfo.Width = (Sint16)mode->width;
	gVesa_BufInfo.Height = (Sint16)mode->height;
	gVesa_BufInfo.Depth = (Sint16)mode->bpp;
	if (!mapped) {
		Log_Error("VBE", "Unable to map the framebuffer of mode %i (%i bytes at %P)", ModeID,
		          mode->fbSize, (tPAddr)mode->framebuffer);
		giVesaCurrentMode = kNoMode; // nothing to draw on: a retry sets it again
		return -1;
	}
	if (IsLFBGraphics(mode))
		Vesa_int_ShowCursor();
	return 1;
}

int Vesa_Int_FindMode(tVideo_IOCtl_Mode *Data)
{
	// The closeness factor divides by the requested area and depth.
	if (Data->width == 0 || Data->height == 0 || Data->bpp == 0)
		return -EINVAL;
	Vesa_int_FillModeList();
	return VBE_int_ChooseMode(Data, &gVesa_BootMode, gVesa_Modes, giVesaModeCount);
}

int Vesa_Int_ModeInfo(tVideo_IOCtl_Mode *Data)
{
	Vesa_int_FillModeList();
	const tVesa_Mode *mode;
	if (Data->id == -1)
		mode = &gVesa_BootMode;
	else if (Data->id >= 0 && Data->id < giVesaModeCount)
		mode = &gVesa_Modes[Data->id];
	else
		return 0;
	Data->width = mode->width;
	Data->height = mode->height;
	Data->bpp = (Uint8)mode->bpp;
	return 1;
}

// ---- Pointer ------------------------------------------------------------------------------

void Vesa_int_HideCursor(void)
{
	DrvUtil_Video_RemoveCursor(&gVesa_BufInfo);
	gbVesa_CursorVisible = 0;
}

// Draws the pointer at its position (cells in the text format) when the
// mode has a framebuffer to draw it on.
void Vesa_int_ShowCursor(void)
{
	if (giVesaCurrentMode == kNoMode || !IsLFBGraphics(gpVesaCurMode) || giVesaCursorX < 0 ||
	    !gVesa_BufInfo.Framebuffer) {
		gbVesa_CursorVisible = 0;
		return;
	}
	const bool text = gVesa_BufInfo.BufferFormat == VIDEO_BUFFMT_TEXT;
	DrvUtil_Video_DrawCursor(&gVesa_BufInfo, giVesaCursorX * (text ? 8 : 1),
	                         giVesaCursorY * (text ? 16 : 1));
	gbVesa_CursorVisible = gVesa_BufInfo.CursorX >= 0;
}

void Vesa_int_SetCursor(tVideo_IOCtl_Pos *Pos)
{
	Vesa_int_HideCursor();
	giVesaCursorX = Pos->x;
	giVesaCursorY = Pos->y;
	Vesa_int_ShowCursor();
}

void Vesa_FlipCursor(void)
{
	if (gVesa_BufInfo.BufferFormat != VIDEO_BUFFMT_TEXT)
		return;
	if (gbVesa_CursorVisible)
		Vesa_int_HideCursor();
	else
		Vesa_int_ShowCursor();
}

// ---- Device ---------------------------------------------------------------------------------

size_t Vesa_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (giVesaCurrentMode == kNoMode || !gVesa_BufInfo.Framebuffer)
		return 0;
	// A range that wraps is refused before anything looks at it.
	if (Offset > (off_t)(size_t)-1 || Length > (size_t)-1 - (size_t)Offset)
		return 0;
	const size_t ofs = (size_t)Offset;
	const bool lfb = gpVesaCurMode->flags & FLAG_LFB, graphics = gpVesaCurMode->flags & FLAG_GRAPHICS;
	if (lfb && graphics) {
		const int ret = DrvUtil_Video_WriteLFB(&gVesa_BufInfo, ofs, Length, Buffer);
		return ret < 0 ? (size_t)-1 : (size_t)ret;
	}
	if (lfb || graphics) {
		Log_Warning("VBE", "TODO: _Write %s%s", lfb ? "FLAG_LFB" : "",
		            graphics ? "FLAG_GRAPHICS" : "");
		return 0;
	}
	switch (gVesa_BufInfo.BufferFormat) {
	case VIDEO_BUFFMT_TEXT:
		return VBE_int_Text_Write(&gVesa_BufInfo, ofs, Length, Buffer);
	case VIDEO_BUFFMT_2DSTREAM:
		return (size_t)DrvUtil_Video_2DStream(&gVesa_BufInfo, Buffer,
						      Length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)Length,
						      &gVBE_Text2DFunctions, sizeof(gVBE_Text2DFunctions));
	default:
		Log_Warning("VBE", "TODO: Alternate modes in EGA text mode");
		return 0;
	}
}

int Vesa_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	UNUSED(Node);
	switch (ID) {
	case DRV_IOCTL_TYPE:
	case DRV_IOCTL_IDENT:
	case DRV_IOCTL_VERSION:
	case DRV_IOCTL_LOOKUP:
		return DrvUtil_Video_CommonIOCtl(ID, Data, "VBE", 0x100, csaVESA_IOCtls);

	case VIDEO_IOCTL_GETSETMODE:
		if (!Data)
			return giVesaCurrentMode == kNoMode ? -1 : giVesaCurrentMode;
		if (!CheckMem(Data, sizeof(int)))
			return -EINVAL;
		return Vesa_Int_SetMode(*(const int *)Data);
	case VIDEO_IOCTL_FINDMODE:
		if (!Data || !CheckMemW(Data, sizeof(tVideo_IOCtl_Mode)))
			return -EINVAL;
		return Vesa_Int_FindMode((tVideo_IOCtl_Mode *)Data);
	case VIDEO_IOCTL_MODEINFO:
		if (!Data || !CheckMemW(Data, sizeof(tVideo_IOCtl_Mode)))
			return -EINVAL;
		return Vesa_Int_ModeInfo((tVideo_IOCtl_Mode *)Data);

	case VIDEO_IOCTL_SETBUFFORMAT: {
		if (Data && !CheckMem(Data, sizeof(int)))
			return -EINVAL;
		Vesa_int_HideCursor();
		const int old = gVesa_BufInfo.BufferFormat;
		if (Data)
			gVesa_BufInfo.BufferFormat = (Sint16)*(const int *)Data;
		if (giVesaCurrentMode != kNoMode && (gpVesaCurMode->flags & FLAG_LFB)) {
			if (Data && gVesa_BufInfo.BufferFormat == VIDEO_BUFFMT_TEXT)
				DrvUtil_Video_SetCursor(&gVesa_BufInfo, &gDrvUtil_TextModeCursor);
			Vesa_int_ShowCursor();
		}
		return old;
	}
	case VIDEO_IOCTL_SETCURSOR:
		if (!Data || !CheckMem(Data, sizeof(tVideo_IOCtl_Pos)))
			return -EINVAL;
		Vesa_int_SetCursor((tVideo_IOCtl_Pos *)Data);
		return 0;
	case VIDEO_IOCTL_SETCURSORBITMAP:
		if (!Data || !CheckMem(Data, VIDEO_BITMAP_HEADER_BYTES))
			return -EINVAL;
		if (giVesaCurrentMode != kNoMode && (gpVesaCurMode->flags & FLAG_LFB)) {
			DrvUtil_Video_SetCursor(&gVesa_BufInfo, (tVideo_IOCtl_Bitmap *)Data);
		}
		return 0;
	default:
		return 0;
	}
}

} // extern "C"
