/*
 * Bochs/QEMU graphics adapter: four fixed 32-bit modes with a linear
 * framebuffer, set through the adapter's index/data register ports. The
 * framebuffer is mapped once, large enough for the biggest mode; the
 * device file /Devices/BochsGA follows the video device contract through
 * the framebuffer helpers.
 *
 * In the text format the screen is Width/8 cells wide and Height/16 rows
 * high: a write of cells wraps after Width/8 of them. Writers lay their
 * cells out at that width (MODEINFO gives the mode's width).
 *
 * Locking: none. The terminals' output is the one writer; a mode is set
 * before the first write and only by them.
 */
#include <kovra.h>
#include <api_drv_common.h>
#include <api_drv_video.h>
#include <drv_pci.h>
#include <fs_devfs.h>
#include <mm_virt.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

constexpr Uint16 kIndexPort = 0x1CE, kDataPort = 0x1CF;
constexpr Uint16 kEnableOn = 0xC1; // enabled, linear framebuffer, memory kept
constexpr int kFramebufferPages = 768;
constexpr tPAddr kDefaultFramebuffer = 0xE0000000;
constexpr int kBadArgument = -5;
constexpr int kNotHandled = -2;

int BGA_IOCtl(tVFS_Node *Node, int ID, void *Data);
size_t BGA_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t BGA_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);

} // namespace

enum {
	VBE_DISPI_INDEX_ID,
	VBE_DISPI_INDEX_XRES,
	VBE_DISPI_INDEX_YRES,
	VBE_DISPI_INDEX_BPP,
	VBE_DISPI_INDEX_ENABLE,
	VBE_DISPI_INDEX_BANK,
	VBE_DISPI_INDEX_VIRT_WIDTH,
	VBE_DISPI_INDEX_VIRT_HEIGHT,
	VBE_DISPI_INDEX_X_OFFSET,
	VBE_DISPI_INDEX_Y_OFFSET,
};

extern "C" {

typedef struct sBGA_Mode {
	Uint16 width;
	Uint16 height;
	Uint16 bpp;
	Uint32 fbSize;
} tBGA_Mode;

constexpr tBGA_Mode gBGA_Modes[] = {
	{640, 480, 32, 640 * 480 * 4},
	{800, 480, 32, 800 * 480 * 4},
	{800, 600, 32, 800 * 600 * 4},
	{1024, 768, 32, 1024 * 768 * 4},
};
constexpr int kModeCount = sizeof(gBGA_Modes) / sizeof(gBGA_Modes[0]);
static_assert(gBGA_Modes[kModeCount - 1].fbSize == kFramebufferPages * 0x1000u, "mapping covers the largest mode");

void *gBGA_Framebuffer;
int giBGA_CurrentMode = -1;
const tBGA_Mode *gpBGA_CurrentMode;
constinit tDrvUtil_Video_BufInfo gBGA_DrvUtil_BufInfo = DrvUtil_Video_InitialBufInfo();
tVideo_IOCtl_Pos gBGA_CursorPos = {-1, -1};

const char *csaBGA_IOCtls[] = {DRV_IOCTLNAMES, DRV_VIDEO_IOCTLNAMES, nullptr};

tVFS_NodeType gBGA_NodeType = {
	.TypeName = "BochsGA",
	.Flags = 0,
	.Reference = nullptr,
	.Close = nullptr,
	.IOCtl = BGA_IOCtl,
	.Read = BGA_Read,
	.Write = BGA_Write,
	.MMap = nullptr,
	.Truncate = nullptr,
	.FindDir = nullptr,
	.ReadDir = nullptr,
	.MkNod = nullptr,
	.Unlink = nullptr,
	.Link = nullptr,
};

constinit tDevFS_Driver gBGA_DriverStruct = {
	.Next = nullptr,
	.Name = "BochsGA",
	// Size unknown: bounds are the mode's, checked here.
	.RootNode = VFS_STATIC_NODE(&gBGA_NodeType, ~0ull, 0, &gVFS_ACL_EveryoneRW),
};

void BGA_int_WriteRegister(Uint16 Register, Uint16 Value)
{
	outw(kIndexPort, Register);
	outw(kDataPort, Value);
}

Uint16 BGA_int_ReadRegister(Uint16 Register)
{
	outw(kIndexPort, Register);
	return inw(kDataPort);
}

void BGA_int_SetMode(Uint16 Width, Uint16 Height)
{
	BGA_int_WriteRegister(VBE_DISPI_INDEX_ENABLE, 0);
	BGA_int_WriteRegister(VBE_DISPI_INDEX_XRES, Width);
	BGA_int_WriteRegister(VBE_DISPI_INDEX_YRES, Height);
	BGA_int_WriteRegister(VBE_DISPI_INDEX_BPP, 32);
	BGA_int_WriteRegister(VBE_DISPI_INDEX_ENABLE, kEnableOn);
}

int BGA_int_UpdateMode(int id)
{
	if (id < 0 || id >= kModeCount)
		return -1;
	const tBGA_Mode &mode = gBGA_Modes[id];
	BGA_int_SetMode(mode.width, mode.height);
	gBGA_DrvUtil_BufInfo.Framebuffer = gBGA_Framebuffer;
	gBGA_DrvUtil_BufInfo.Pitch = mode.width * 4;
	gBGA_DrvUtil_BufInfo.Width = mode.width;
	gBGA_DrvUtil_BufInfo.Height = mode.height;
	gBGA_DrvUtil_BufInfo.Depth = mode.bpp;
	giBGA_CurrentMode = id;
	gpBGA_CurrentMode = &mode;
	return id;
}

int BGA_int_FindMode(tVideo_IOCtl_Mode *info)
{
	int best = 0;
	if (info->bpp == 32) {
		const Sint64 area = (Sint64)info->width * info->height;
		Sint64 bestFactor = 1000;
		bool exact = false;
		for (int i = 0; i < kModeCount && !exact; i++) {
			if (gBGA_Modes[i].width == info->width && gBGA_Modes[i].height == info->height) {
				best = i;
				exact = true;
			}
		}
		for (int i = 0; i < kModeCount && !exact; i++) {
			Sint64 diff = (Sint64)gBGA_Modes[i].width * gBGA_Modes[i].height - area;
			if (diff < 0)
				diff = -diff;
			if (diff < bestFactor) {
				bestFactor = diff;
				best = i;
			}
		}
	}
	info->id = best;
	info->width = gBGA_Modes[best].width;
	info->height = gBGA_Modes[best].height;
	info->bpp = gBGA_Modes[best].bpp;
	return best;
}

int BGA_int_ModeInfo(tVideo_IOCtl_Mode *info)
{
	if (info->id < 0 || info->id >= kModeCount)
		return -1;
	info->width = gBGA_Modes[info->id].width;
	info->height = gBGA_Modes[info->id].height;
	info->bpp = gBGA_Modes[info->id].bpp;
	return 1;
}

int BGA_Install(char **Arguments)
{
	UNUSED(Arguments);
	const Uint16 version = BGA_int_ReadRegister(VBE_DISPI_INDEX_ID);
	if (version == 0xFFFF)
		return MODULE_ERR_NOTNEEDED;
	if (version != 0xB0C0 && (version < 0xB0C2 || version > 0xB0CF)) {
		Log_Warning("BGA", "Bochs Adapter Version is not compatible (need >= 0xB0C2), instead 0x%x", version);
		return MODULE_ERR_NOTNEEDED;
	}

	Uint64 base = kDefaultFramebuffer;
	const tPCIDev dev = PCI_GetDevice(0x1234, 0x1111, 0);
	if (dev >= 0) {
		Log_Debug("BGA", "BARs %x,%x,%x,%x,%x,%x", PCI_GetBAR(dev, 0), PCI_GetBAR(dev, 1), PCI_GetBAR(dev, 2),
			  PCI_GetBAR(dev, 3), PCI_GetBAR(dev, 4), PCI_GetBAR(dev, 5));
		base = PCI_GetValidBAR(dev, 0, PCI_BARTYPE_MEM);
	}
	// An unassigned BAR (or one above 4 GiB) names no usable framebuffer:
	// mapping there would write over whatever lives at that address.
	if (base == 0 || base + (Uint64)kFramebufferPages * 0x1000 > 0x100000000ull) {
		Log_Warning("BGA", "No usable framebuffer address (0x%llx)", base);
		return MODULE_ERR_NOTNEEDED;
	}
	gBGA_Framebuffer = MM_MapHWPages((tPAddr)base, kFramebufferPages);
	if (!gBGA_Framebuffer)
		return MODULE_ERR_MISC;

	if (DevFS_AddDevice(&gBGA_DriverStruct) < 0) {
		Log_Warning("BGA", "Unable to register with DevFS, maybe already loaded?");
		MM_UnmapHWPages(gBGA_Framebuffer, kFramebufferPages);
		gBGA_Framebuffer = nullptr;
		return MODULE_ERR_MISC;
	}
	return MODULE_ERR_OK;
}

void BGA_Uninstall(void)
{
	DevFS_DelDevice(&gBGA_DriverStruct);
	if (gBGA_Framebuffer)
		MM_UnmapHWPages(gBGA_Framebuffer, kFramebufferPages);
	gBGA_Framebuffer = nullptr;
}

} // extern "C"

namespace {

size_t BGA_Read(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!gpBGA_CurrentMode)
		return VFS_IO_ERROR;
	const Uint32 size = gpBGA_CurrentMode->fbSize;
	if (Offset > size || Length > size - Offset)
		return VFS_IO_ERROR;
	memcpy(Buffer, (const Uint8 *)gBGA_Framebuffer + Offset, Length);
	return Length;
}

size_t BGA_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (giBGA_CurrentMode < 0)
		BGA_int_UpdateMode(0);
	// The helpers take a size_t offset: one beyond it would be cut to a
	// position on the screen. (A 2D stream has no position.)
	if (gBGA_DrvUtil_BufInfo.BufferFormat == VIDEO_BUFFMT_2DSTREAM)
		Offset = 0;
	else if (Offset > (off_t)~(size_t)0)
		return 0;
	return (size_t)DrvUtil_Video_WriteLFB(&gBGA_DrvUtil_BufInfo, (size_t)Offset, Length, Buffer);
}

void BGA_int_DrawCursor()
{
	tDrvUtil_Video_BufInfo *buf = &gBGA_DrvUtil_BufInfo;
	if (buf->BufferFormat == VIDEO_BUFFMT_TEXT)
		DrvUtil_Video_DrawCursor(buf, gBGA_CursorPos.x * 8, gBGA_CursorPos.y * 16);
	else
		DrvUtil_Video_DrawCursor(buf, gBGA_CursorPos.x, gBGA_CursorPos.y);
}

int BGA_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	UNUSED(Node);
	tDrvUtil_Video_BufInfo *buf = &gBGA_DrvUtil_BufInfo;
	switch (ID) {
	case DRV_IOCTL_TYPE:
	case DRV_IOCTL_IDENT:
	case DRV_IOCTL_VERSION:
	case DRV_IOCTL_LOOKUP:
		return DrvUtil_Video_CommonIOCtl(ID, Data, "BochsGA", 10, csaBGA_IOCtls);

	case VIDEO_IOCTL_GETSETMODE:
		if (Data) {
			if (!CheckMem(Data, sizeof(int)))
				return kBadArgument;
			BGA_int_UpdateMode(*(const int *)Data);
		}
		return giBGA_CurrentMode;
	case VIDEO_IOCTL_FINDMODE:
		if (!Data || !CheckMemW(Data, sizeof(tVideo_IOCtl_Mode)))
			return kBadArgument;
		return BGA_int_FindMode((tVideo_IOCtl_Mode *)Data);
	case VIDEO_IOCTL_MODEINFO:
		if (!Data || !CheckMemW(Data, sizeof(tVideo_IOCtl_Mode)))
			return kBadArgument;
		return BGA_int_ModeInfo((tVideo_IOCtl_Mode *)Data);

	case VIDEO_IOCTL_SETBUFFORMAT: {
		if (Data && !CheckMem(Data, sizeof(int)))
			return kBadArgument;
		DrvUtil_Video_RemoveCursor(buf);
		const int old = buf->BufferFormat;
		if (Data) {
			const int format = *(const int *)Data & 0xFFFF;
			buf->BufferFormat = (Sint16)format;
			if (format == VIDEO_BUFFMT_TEXT)
				DrvUtil_Video_SetCursor(buf, &gDrvUtil_TextModeCursor);
		}
		return old;
	}
	case VIDEO_IOCTL_SETCURSOR:
		if (!Data || !CheckMem(Data, sizeof(tVideo_IOCtl_Pos)))
			return kBadArgument;
		DrvUtil_Video_RemoveCursor(buf);
		gBGA_CursorPos = *(const tVideo_IOCtl_Pos *)Data;
		BGA_int_DrawCursor();
		return kNotHandled;
	case VIDEO_IOCTL_SETCURSORBITMAP:
		if (!Data || !CheckMem(Data, VIDEO_BITMAP_HEADER_BYTES))
			return kBadArgument;
		DrvUtil_Video_SetCursor(buf, (tVideo_IOCtl_Bitmap *)Data);
		return 0;
	default:
		return kNotHandled;
	}
}

} // namespace

// Built-in module "BochsGA" v0.10, needs the PCI bus driver.
MODULE_DEFINE(0, 0x000A, BochsGA, BGA_Install, NULL, "PCI");
