/*
 * Virtual terminals: installation, switching, the PTY callbacks and the
 * "VTerm" root device.
 *
 * Eight terminals vt0-vt7, each a pseudo-terminal whose server side is this
 * driver: client writes arrive in VT_PTYOutput and are drawn when the
 * terminal is current. Locking is described in vterm.h. Client data is
 * copied onto the stack a chunk at a time before the terminal's lock is
 * taken, so the lock (which keeps interrupts off) is held for a bounded
 * time and never across a touch of the client's memory.
 *
 * A framebuffer terminal's Buffer always holds its whole picture (writes
 * go there and, when it is current, to the screen as well), so switching
 * away reads nothing back and switching to it writes Buffer out. A picture
 * smaller than the screen is centred, for writes and restores alike.
 * Buffers and the pointer-image store are made when the mode is set, in
 * the client's thread, never in the keyboard interrupt that switches.
 *
 * Switching from the keyboard interrupt makes the terminal current there
 * and then (keys go to it, the switch is logged) and leaves the device
 * work to a timer callback with no delay, on the timer callback thread:
 * setting the buffer format or the pointer image may make the display
 * driver copy or free an image on its heap. gVT_SwitchTimer is made at
 * installation, so asking for that work allocates nothing.
 */
#include "vterm.h"

#include <api_drv_common.h>
#include <modules.h>
#include <mutex.h>
#include <threads.h>
#include <timers.h>
#include <vterm_font.h>

// Other parts of the terminal stack, until they are linked in.
extern "C" {
__attribute__((weak)) tPTY *PTY_Create(const char *Name, void *Handle, tPTY_OutputFcn Output,
				       tPTY_ReqResize ReqResize, tPTY_ModeSet ModeSet,
				       const struct ptydims *InitialDims, const struct ptymode *InitialMode);
__attribute__((weak)) size_t PTY_SendInput(tPTY *PTY, const char *Input, size_t Length);
__attribute__((weak)) void VT_InitInput(void);
__attribute__((weak)) int Arch_InIRQ(void);
__attribute__((weak)) void Time_InitTimer(tTimer *Timer, tTimerCallback Callback, void *Argument);
__attribute__((weak)) void Time_ScheduleTimer(tTimer *Timer, int Delta);
// Named once its consumer, the timer callback thread, has started.
extern tWorkqueue gTimers_CallbackQueue __attribute__((weak));
}

namespace {

enum {
	VTERM_IOCTL_GETOUTPUT = 4,
	VTERM_IOCTL_SETOUTPUT = 5,
};
constexpr int kVersion = 50;
constexpr Uint32 kResetColour = 0x0AAA0000;
constexpr size_t kTextChunk = 256;  // bytes parsed per hold of the lock
constexpr size_t kDataChunk = 1024; // pixel and 2D bytes per hold
constexpr size_t kMaxDevicePath = 128;

char *DupDevicePath(const char *Name)
{
	const size_t len = strlen(Name);
	char *p = (char *)malloc(9 + len + 1);
	if (p) {
		memcpy(p, "/Devices/", 9);
		memcpy(p + 9, Name, len + 1);
	}
	return p;
}

// Writes bytes of a framebuffer terminal's picture to the screen, centred,
// row by row when it is narrower than the screen; never past a row's end.
void FBToDevice(tVTerm *Term, size_t Offset, size_t Length, const Uint8 *Src)
{
	if (giVT_OutputDevHandle < 0 || Term->Width <= 0)
		return;
	const size_t rowBytes = (size_t)Term->Width * 4, screenRow = (size_t)giVT_RealWidth * 4;
	const size_t yoff = Term->Height < giVT_RealHeight ? (size_t)(giVT_RealHeight - Term->Height) / 2 : 0;
	if (Term->Width >= giVT_RealWidth) {
		VFS_WriteAt(giVT_OutputDevHandle, yoff * screenRow + Offset, Length, Src);
		return;
	}
	const size_t xoff = (size_t)(giVT_RealWidth - Term->Width) / 2 * 4;
	while (Length) {
		const size_t row = Offset / rowBytes, col = Offset % rowBytes;
		const size_t n = rowBytes - col < Length ? rowBytes - col : Length;
		VFS_WriteAt(giVT_OutputDevHandle, (row + yoff) * screenRow + xoff + col, n, Src);
		Offset += n;
		Src += n;
		Length -= n;
	}
}

inline bool InIRQ() { return Arch_InIRQ && Arch_InIRQ(); }

inline int FormatFor(int Mode) { return Mode != TERM_MODE_TEXT ? VIDEO_BUFFMT_FRAMEBUFFER : VIDEO_BUFFMT_TEXT; }

tTimer gVT_SwitchTimer;
bool gbVT_SwitchTimerMade;

// A switch can be left to the timer callback thread once that runs (the
// test image's early suites, for one, never start it).
bool CanDefer()
{
	return gbVT_SwitchTimerMade && Time_ScheduleTimer && &gTimers_CallbackQueue &&
	       gTimers_CallbackQueue.Name;
}

// Draws Term whole once the device is in its format.
void Redraw(tVTerm *Term) REQUIRES(Term->Lock)
{
	if (Term->Mode != TERM_MODE_TEXT && Term->Buffer)
		FBToDevice(Term, 0, (size_t)Term->Width * Term->Height * 4, (const Uint8 *)Term->Buffer);
	VT_int_UpdateCursor(Term, 1);
	VT_int_UpdateScreen(Term, 1);
}

// Puts the current terminal on the screen. The format and pointer image
// are set with no terminal lock held (the driver may use its heap, so
// MayUseHeap is false in an interrupt and the image is left out) and no
// terminal shown; whatever changed meanwhile (another switch, a mode set,
// a new image) is caught under the lock and the work done again.
void ShowCurrent(bool MayUseHeap)
{
	constexpr int kMaxRounds = 8;
	for (int round = 0;; round++) {
		tVTerm *t = gpVT_CurTerm;
		if (tVTerm *old = gpVT_ShownTerm) {
			ShortLockGuard guard(&old->Lock);
			gpVT_ShownTerm = nullptr;
		}
		int mode;
		Uint32 serial;
		tVideo_IOCtl_Bitmap *cursor;
		{
			ShortLockGuard guard(&t->Lock);
			mode = t->Mode;
			serial = t->CursorSerial;
			cursor = t->VideoCursor;
		}
		if (mode != TERM_MODE_TEXT && cursor && MayUseHeap && giVT_OutputDevHandle >= 0)
			VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_SETCURSORBITMAP, cursor);
		VT_SetMode(FormatFor(mode));

		ShortLockGuard guard(&t->Lock);
		const bool settled = t == gpVT_CurTerm && !gpVT_ShownTerm && t->Mode == mode &&
				     t->CursorSerial == serial;
		if (!settled && round < kMaxRounds)
			continue;
		if (t->Mode != mode)
			VT_SetMode(FormatFor(t->Mode));
		gpVT_ShownTerm = t;
		Redraw(t);
		return;
	}
}

void SwitchCallback(void *Unused)
{
	UNUSED(Unused);
	ShowCurrent(true);
}

// Brings every terminal to the screen's size after the resolution changed.
void ResizeAll()
{
	for (int i = 0; i < NUM_VTS; i++) {
		tVTerm *t = &gVT_Terminals[i];
		if (t->Text && (t->Width != giVT_RealWidth || t->Height != giVT_RealHeight))
			VT_int_Resize(t, giVT_RealWidth, giVT_RealHeight);
	}
}

} // namespace

extern "C" {

tVTerm gVT_Terminals[NUM_VTS];
tVTerm *gpVT_CurTerm = &gVT_Terminals[0];
int giVT_CurrentTerminal = 0;
tVTerm *gpVT_ShownTerm = &gVT_Terminals[0];
char *gsVT_OutputDevice;
char *gsVT_InputDevice;
int giVT_OutputDevHandle = -2;
int giVT_InputDevHandle = -2;
int giVT_RealWidth = 640;
int giVT_RealHeight = 480;
int giVT_Scrollback = 4;

tVFS_NodeType gVT_RootNodeType = {
	.TypeName = "VTerm Root",
	.IOCtl = VT_Root_IOCtl,
};

tDevFS_Driver gVT_DrvInfo = {
	.Next = nullptr,
	.Name = "VTerm",
	.RootNode = {
		.Type = &gVT_RootNodeType,
		.Inode = ~(Uint64)0,
		.Size = 8,
	},
};

int VT_Install(char **Arguments)
{
	const char *video = nullptr, *input = nullptr;
	for (char **a = Arguments; a && *a; a++) {
		const char *arg = *a;
		const char *eq = strchr(arg, '=');
		const char *value = eq ? eq + 1 : "";
		char name[32];
		size_t nlen = eq ? (size_t)(eq - arg) : strlen(arg);
		if (nlen >= sizeof(name))
			nlen = sizeof(name) - 1;
		memcpy(name, arg, nlen);
		name[nlen] = '\0';
		Log_Debug("VTerm", "Argument '%s'='%s'", name, value);
		if (strcmp(name, "Video") == 0) {
			if (!video)
				video = value;
		}
		else if (strcmp(name, "Input") == 0) {
			if (!input)
				input = value;
		}
		else if (strcmp(name, "Width") == 0) {
			const int v = atoi(value);
			if (v >= giVT_CharWidth && v <= 4096)
				giVT_RealWidth = v;
		}
		else if (strcmp(name, "Height") == 0) {
			const int v = atoi(value);
			if (v >= giVT_CharHeight && v <= 4096)
				giVT_RealHeight = v;
		}
		else if (strcmp(name, "Scrollback") == 0) {
			const int v = atoi(value);
			if (v >= 0 && v <= 64)
				giVT_Scrollback = v;
		}
		else
			Log_Notice("VTerm", "Unknown option '%s'", name);
	}

	if (!video || Module_EnsureLoaded(video) != 0)
		video = "Vesa";
	if (Module_EnsureLoaded(video) != 0) {
		Log_Error("VTerm", "Video device '%s' is not avaliable, giving up", video);
		return MODULE_ERR_MISC;
	}
	bool haveInput = true;
	if (!input || Module_EnsureLoaded(input) != 0) {
		input = "Keyboard";
		if (Module_EnsureLoaded(input) != 0) {
			Log_Error("VTerm", "Fallback input '%s' is not avaliable, input will not be avaliable", "Keyboard");
			haveInput = false;
		}
	}

	if (Time_InitTimer && !gbVT_SwitchTimerMade) {
		Time_InitTimer(&gVT_SwitchTimer, SwitchCallback, nullptr);
		gbVT_SwitchTimerMade = true;
	}

	gsVT_OutputDevice = DupDevicePath(video);
	gsVT_InputDevice = DupDevicePath(input);
	if (!gsVT_OutputDevice || !gsVT_InputDevice)
		return MODULE_ERR_MALLOC;
	Log_Log("VTerm", "Using '%s' as output", gsVT_OutputDevice);
	Log_Log("VTerm", "Using '%s' as input", gsVT_InputDevice);

	VT_InitOutput();

	Log_Debug("VTerm", "Initialising nodes (and creating buffers)");
	for (int i = 0; i < NUM_VTS; i++) {
		tVTerm *t = &gVT_Terminals[i];
		t->ID = i;
		t->CurColour = kResetColour;
		t->Mode = TERM_MODE_TEXT;
		// Made here: output is parsed inside the keyboard interrupt too.
		Term_InitVT100(t, &t->VT100State);
		if (VT_int_Resize(t, giVT_RealWidth, giVT_RealHeight) != 0)
			Log_Warning("VTerm", "No buffers for vt%i", i);
		if (PTY_Create) {
			char name[4] = {'v', 't', (char)('0' + i), '\0'};
			const struct ptydims dims = {(Sint16)(giVT_RealWidth / giVT_CharWidth),
					   (Sint16)(giVT_RealHeight / giVT_CharHeight), (Sint16)giVT_RealWidth,
					   (Sint16)giVT_RealHeight};
			const struct ptymode mode = {TERM_MODE_TEXT, PTY_INPUT_CANON | PTY_INPUT_ECHO};
			t->PTY = PTY_Create(name, t, VT_PTYOutput, VT_PTYResize, VT_PTYModeset, &dims, &mode);
		}
	}

	// Keys may arrive as soon as the callback is registered: the PTYs they
	// go to exist by now.
	if (haveInput && VT_InitInput)
		VT_InitInput();

	DevFS_AddDevice(&gVT_DrvInfo);
	Log_Debug("VTerm", "Setting kernel output to VT#0");
	Debug_SetKTerminal("/Devices/pts/vt0");
	return MODULE_ERR_OK;
}

void VT_SetResolution(int Width, int Height)
{
	if (giVT_OutputDevHandle < 0)
		return;
	tVideo_IOCtl_Mode mode = {};
	mode.width = (Uint16)Width;
	mode.height = (Uint16)Height;
	mode.bpp = 32;
	VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_FINDMODE, &mode);
	if (mode.width != Width || mode.height != Height) {
		Log_Warning("VTerm", "Selected resolution (%ix%i) is not supported by the device, using (%ix%i)",
			    giVT_RealWidth, giVT_RealHeight, mode.width, mode.height);
		// A mode without a single cell cannot hold a terminal.
		if (mode.width >= giVT_CharWidth && mode.height >= giVT_CharHeight) {
			giVT_RealWidth = mode.width;
			giVT_RealHeight = mode.height;
		}
	}
	int id = mode.id;
	VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_GETSETMODE, &id);
}

void VT_SetTerminal(int ID)
{
	if (ID < 0 || ID >= NUM_VTS)
		return;
	// A panic's own report is what the log must show at that point.
	if (!gbDebug_IsKPanic)
		Log_Log("VTerm", "Changed terminal from %i to %i", giVT_CurrentTerminal, ID);
	tVTerm *t = &gVT_Terminals[ID];
	gpVT_CurTerm = t;
	giVT_CurrentTerminal = ID;
	if (gbDebug_IsKPanic || CPU_HAS_LOCK(&t->Lock)) {
		// A panic: at once and whatever was drawing, as nothing else will
		// run. No pointer image (the heap may be what failed). One inside
		// this terminal's own drawing only shows it.
		gpVT_ShownTerm = t;
		if (CPU_HAS_LOCK(&t->Lock))
			return;
		ShortLockGuard guard(&t->Lock);
		VT_SetMode(FormatFor(t->Mode));
		Redraw(t);
		return;
	}
	if (InIRQ() && CanDefer()) {
		// Armed already: the one callback shows whichever is current then.
		Time_ScheduleTimer(&gVT_SwitchTimer, 0);
		return;
	}
	ShowCurrent(!InIRQ());
}

void VT_PTYOutput(void *Handle, size_t Length, const void *Data)
{
	tVTerm *term = (tVTerm *)Handle;
	// A log line written while this terminal draws (on this processor):
	// drawing it now would re-enter the terminal.
	if (!term || CPU_HAS_LOCK(&term->Lock))
		return;
	const Uint8 *src = (const Uint8 *)Data;

	switch (term->Mode) {
	case TERM_MODE_TEXT: {
		while (Length) {
			char chunk[kTextChunk];
			const size_t n = Length < sizeof(chunk) ? Length : sizeof(chunk);
			memcpy(chunk, src, n);
			{
				ShortLockGuard guard(&term->Lock);
				VT_int_PutString(term, chunk, n);
				// Into PendingReply (Display_SendInput), bounded.
				Term_SendVT100Replies(term);
			}
			src += n;
			Length -= n;
		}
		// After the whole write and outside the lock: the echo of a reply
		// comes back here.
		char reply[sizeof(term->PendingReply)];
		size_t replyLen;
		{
			ShortLockGuard guard(&term->Lock);
			replyLen = term->PendingReplyLen;
			memcpy(reply, term->PendingReply, replyLen);
			term->PendingReplyLen = 0;
		}
		if (replyLen && term->PTY && PTY_SendInput)
			PTY_SendInput(term->PTY, reply, replyLen);
		break;
	}
	case TERM_MODE_FB: {
		Warning("TODO: Offsets for VT_PTYOutput FBData");
		size_t ofs = 0;
		while (Length) {
			Uint8 chunk[kDataChunk];
			const size_t n = Length < sizeof(chunk) ? Length : sizeof(chunk);
			memcpy(chunk, src, n);
			size_t put;
			{
				ShortLockGuard guard(&term->Lock);
				put = VT_int_PutFBData(term, ofs, n, chunk);
			}
			if (put < n)
				break;
			ofs += n;
			src += n;
			Length -= n;
		}
		break;
	}
	case TERM_MODE_2DACCEL:
		while (Length) {
			Uint8 chunk[kDataChunk];
			const size_t n = Length < sizeof(chunk) ? Length : sizeof(chunk);
			memcpy(chunk, src, n);
			{
				ShortLockGuard guard(&term->Lock);
				VT_int_Handle2DCmd(term, n, chunk);
			}
			src += n;
			Length -= n;
		}
		break;
	default:
		Warning("TODO: VTerm 3D commands");
		break;
	}
}

int VT_PTYResize(void *Handle, const struct ptydims *DimsPtr)
{
	tVTerm *term = (tVTerm *)Handle;
	int w = DimsPtr->W, h = DimsPtr->H;
	if (term->Mode == TERM_MODE_TEXT) {
		w *= giVT_CharWidth;
		h *= giVT_CharHeight;
	}
	if (w > giVT_RealWidth || h > giVT_RealHeight)
		return 1;
	// Under one cell (zero and negative sizes included) is refused too.
	return VT_int_Resize(term, w, h) == 0 ? 0 : 1;
}

int VT_PTYModeset(void *Handle, const struct ptymode *ModePtr)
{
	tVTerm *term = (tVTerm *)Handle;
	const int mode = (int)(ModePtr->OutputMode & 3);

	// The stores are made here, in the client's thread.
	Uint32 *pixels = nullptr;
	tVideo_IOCtl_Bitmap *store = nullptr;
	size_t pixelBytes = 0;
	if (mode != TERM_MODE_TEXT) {
		bool needPixels, needStore;
		{
			ShortLockGuard guard(&term->Lock);
			pixelBytes = (size_t)term->Width * term->Height * 4;
			needPixels = !term->Buffer;
			needStore = mode == TERM_MODE_2DACCEL && !term->CursorStore;
		}
		if (needPixels && !(pixels = (Uint32 *)calloc(pixelBytes, 1)))
			return 1;
		if (needStore &&
		    !(store = (tVideo_IOCtl_Bitmap *)malloc(
			      DrvUtil_Video_BitmapBytes(VIDEO_CURSOR_MAX_SIDE, VIDEO_CURSOR_MAX_SIDE)))) {
			free(pixels);
			return 1;
		}
	}

	ShortLockGuard guard(&term->Lock);
	if (pixels) {
		if (term->Buffer)
			free(pixels); // made meanwhile by another caller
		else {
			term->Buffer = pixels;
			term->BufferBytes = pixelBytes;
		}
	}
	if (store) {
		if (term->CursorStore)
			free(store);
		else
			term->CursorStore = store;
	}
	term->Mode = mode;
	memset(&term->Cmd2D, 0, sizeof(term->Cmd2D));
	if (VT_IsCurrent(term)) {
		VT_SetMode(mode != TERM_MODE_TEXT ? VIDEO_BUFFMT_FRAMEBUFFER : VIDEO_BUFFMT_TEXT);
		if (mode == TERM_MODE_TEXT)
			VT_int_UpdateScreen(term, 1);
	}
	return 0;
}

size_t VT_int_PutFBData(tVTerm *Term, size_t Offset, size_t Length, const void *Buffer)
{
	const size_t max = (size_t)Term->Width * Term->Height * 4;
	if (Offset >= max)
		return 0;
	if (Length > max - Offset)
		Length = max - Offset;
	if (Term->Buffer && Offset + Length <= Term->BufferBytes)
		memcpy((Uint8 *)Term->Buffer + Offset, Buffer, Length);
	if (VT_IsCurrent(Term))
		FBToDevice(Term, Offset, Length, (const Uint8 *)Buffer);
	return Length;
}

int VT_Root_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	UNUSED(Node);
	switch (ID) {
	case DRV_IOCTL_TYPE:
		return DRV_TYPE_MISC;
	case DRV_IOCTL_IDENT:
		if (!Data || !CheckMemW(Data, 4)) {
			errno = EINVAL;
			return -1;
		}
		memcpy(Data, "VT\0\0", 4);
		return 0;
	case DRV_IOCTL_VERSION:
		return kVersion;
	case DRV_IOCTL_LOOKUP:
		return 0;
	case VTERM_IOCTL_GETOUTPUT: {
		const char *path = gsVT_OutputDevice ? gsVT_OutputDevice : "";
		const int len = (int)strlen(path);
		if (Data) {
			if (!CheckMemW(Data, len + 1)) {
				errno = EINVAL;
				return -1;
			}
			memcpy(Data, path, (size_t)len + 1);
		}
		return len;
	}
	case VTERM_IOCTL_SETOUTPUT: {
		const char *path = (const char *)Data;
		if (!path || !CheckString(path))
			return -EINVAL;
		if (Threads_GetUID() != 0)
			return -EACCES;
		size_t len = 0;
		while (len < kMaxDevicePath && path[len])
			len++;
		if (len == kMaxDevicePath)
			return -EINVAL;
		char *copy = (char *)malloc(len + 1);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, path, len);
		copy[len] = '\0';
		free(gsVT_OutputDevice);
		gsVT_OutputDevice = copy;
		// No drawing (a switch from the keyboard) may use the old handle.
		const int old = giVT_OutputDevHandle;
		giVT_OutputDevHandle = -1;
		if (old >= 0)
			VFS_Close(old);
		const int oldW = giVT_RealWidth, oldH = giVT_RealHeight;
		VT_InitOutput();
		if (giVT_RealWidth != oldW || giVT_RealHeight != oldH) {
			Log_Debug("VTerm", "Resizing terminals to %ix%i", giVT_RealWidth / giVT_CharWidth,
				  giVT_RealHeight / giVT_CharHeight);
			ResizeAll();
		}
		return 1;
	}
	default:
		return 0;
	}
}

} // extern "C"

MODULE_DEFINE(0, 0x0032, VTerm, VT_Install, NULL, "PTY");
