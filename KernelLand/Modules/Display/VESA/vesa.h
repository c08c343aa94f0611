/*
 * VESA BIOS Extensions display driver: the mode records, the VBE blocks
 * the BIOS fills in, and the pieces of the driver that are pure logic
 * (mode matching and choice, decoding a mode description, the VGA text
 * screen), kept apart from the BIOS calls so they can be tested alone.
 */
#pragma once

#include "kovra_types.h"
#include <api_drv_video.h>

KOVRA_EXTERN_C_BEGIN

// tVesa_Mode.flags
#define FLAG_LFB 0x1       // a linear framebuffer
#define FLAG_POPULATED 0x2 // listed by the BIOS
#define FLAG_VALID 0x4     // the BIOS marks it supported
#define FLAG_GRAPHICS 0x8  // a graphics mode
// A mode the driver can draw on: all four.
#define VESA_FLAGS_USABLE (FLAG_LFB | FLAG_POPULATED | FLAG_VALID | FLAG_GRAPHICS)

typedef struct sVesa_Mode {
	Uint16 code; // VBE mode number
	Uint16 width, height, pitch;
	Uint16 bpp;
	Uint16 flags;
	Uint32 fbSize;      // pitch * height
	Uint32 framebuffer; // physical address
} tVesa_Mode;

// Real-mode far pointer.
typedef struct sFarPtr {
	Uint16 ofs;
	Uint16 seg;
} tFarPtr;

// VBE function 4F00: controller information (512 bytes).
struct sVesa_CallInfo {
	char signature[4]; // "VBE2" in, "VESA" out
	Uint16 Version;
	tFarPtr OEMString;
	Uint8 Capabilities[4];
	tFarPtr VideoModes; // Uint16 mode numbers ending in 0xFFFF
	Uint16 TotalMemory; // 64 KiB units
	Uint8 Reserved[492];
} __attribute__((packed));

// VBE function 4F01: mode information (256 bytes).
struct sVesa_CallModeInfo {
	Uint16 attributes; // bit 0 supported, bit 4 graphics, bit 7 linear framebuffer
	Uint8 winA, winB;
	Uint16 granularity;
	Uint16 winsize;
	Uint16 segmentA, segmentB;
	tFarPtr realFctPtr;
	Uint16 pitch; // bytes per scan line
	Uint16 Xres, Yres;
	Uint8 Wchar, Ychar, planes, bpp, banks;
	Uint8 memory_model, bank_size, image_pages;
	Uint8 reserved0;
	Uint8 red_mask, red_position;
	Uint8 green_mask, green_position;
	Uint8 blue_mask, blue_position;
	Uint8 rsv_mask, rsv_position;
	Uint8 directcolor_attributes;
	Uint32 physbase; // linear framebuffer
	Uint32 reserved1;
	Uint16 reserved2;
	Uint8 Reserved3[206];
} __attribute__((packed));

typedef struct sVesa_CallInfo tVesa_CallInfo;
typedef struct sVesa_CallModeInfo tVesa_CallModeInfo;

// Attribute bits of a 4F01 answer.
#define VBE_MODEATTR_SUPPORTED 0x0001
#define VBE_MODEATTR_GRAPHICS 0x0010
#define VBE_MODEATTR_LFB 0x0080

// The 80 x 25 colour text mode the machine boots in.
#define VESA_TEXT_PHYS 0xB8000

// ---- Pure logic (vbe.cpp) -------------------------------------------------------
// How far Mode is from the request; smaller is better, -1 exact, 0x7FFFFFFF
// for a mode without a size (and for a request with a zero area or depth,
// which the caller refuses first).
extern int VBE_int_MatchModes(tVideo_IOCtl_Mode *ReqMode, tVesa_Mode *ThisMode);
// The closest of the boot mode (id -1) and the Count listed modes: its id,
// with its id, width, height and bpp written into Req.
extern int VBE_int_ChooseMode(tVideo_IOCtl_Mode *Req, tVesa_Mode *BootMode, tVesa_Mode *Modes, int Count);
// Fills Mode (whose code is set) from a 4F01 answer. 1 when the mode is
// usable (a supported graphics mode with a linear framebuffer whose sizes
// and address make sense), else 0 with width, height and bpp 0.
extern int VBE_int_FillMode_Int(tVesa_Mode *Mode, const tVesa_CallModeInfo *Info);
// 12-bit 0xRGB colour -> 4-bit text attribute colour.
extern Uint8 VBE_int_GetColourNibble(Uint16 Colour);

// The text screen is Buf->Framebuffer, Width/8 x Height/16 cells of one
// 16-bit word each, rows packed. Cells from Offset/8 on; returns Length.
extern size_t VBE_int_Text_Write(tDrvUtil_Video_BufInfo *Buf, size_t Offset, size_t Length,
                                 const void *Buffer);
// 2D handlers on the text screen (Ent is its tDrvUtil_Video_BufInfo):
// pixel rectangles become cells (x/8, y/16, w/8, h/16).
extern void VBE_int_Text_2D_Fill(void *Ent, Uint16 X, Uint16 Y, Uint16 W, Uint16 H, Uint32 Colour);
extern void VBE_int_Text_2D_Blit(void *Ent, Uint16 DstX, Uint16 DstY, Uint16 SrcX, Uint16 SrcY, Uint16 W,
                                 Uint16 H);
extern tDrvUtil_Video_2DHandlers gVBE_Text2DFunctions;

// ---- The driver (vesa.cpp) ----------------------------------------------------------
extern int Vesa_Install(char **Arguments);
// From kmain: the mode the boot loader left set, with its 4F01 block.
extern void VBE_int_SetBootMode(Uint16 ModeID, const void *ModeInfo);
extern int Vesa_Int_SetMode(int ModeID);
extern int Vesa_Int_FindMode(tVideo_IOCtl_Mode *Data);
extern int Vesa_Int_ModeInfo(tVideo_IOCtl_Mode *Data);
extern void Vesa_FlipCursor(void);

extern tVesa_Mode gVesa_BootMode;
extern tVesa_Mode *gVesa_Modes;
extern int giVesaModeCount;
extern int giVesaCurrentMode;
extern tDrvUtil_Video_BufInfo gVesa_BufInfo;

KOVRA_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(tVesa_CallInfo) == 512, "VBE controller information is 512 bytes");
static_assert(sizeof(tVesa_CallModeInfo) == 256, "VBE mode information is 256 bytes");
static_assert(__builtin_offsetof(tVesa_CallInfo, VideoModes) == 14, "VBE layout");
static_assert(__builtin_offsetof(tVesa_CallModeInfo, pitch) == 16, "VBE layout");
static_assert(__builtin_offsetof(tVesa_CallModeInfo, bpp) == 25, "VBE layout");
static_assert(__builtin_offsetof(tVesa_CallModeInfo, physbase) == 40, "VBE layout");
#endif
