/*
 * The keyboard interrupt's paths against a busy heap: terminal switches
 * and the debug keys, on the VESA framebuffer console with a pointer image
 * set (irqsafe_fb, BIOS modes) and on the boot text mode (irqsafe_text).
 *
 * Workers churn the heap and write to vt0, and keep moving and re-sending
 * the pointer image of vt1 (a 2D-mode terminal), while the harness presses
 * Ctrl+Alt+F2 / F1 and the LCtrl+LAlt debug chords through qemu's
 * keyboard, then types "done" on vt0. After that the same switches and
 * debug keys are made from a real interrupt handler, with the display
 * driver holding a heap copy of the pointer image. Nothing may panic, the
 * heap must validate, the terminals must still draw (the harness reads the
 * screen) and the debug commands must run on the timer callback thread
 * (the harness matches the thread ids of their log lines).
 *
 * Each suite installs the terminals once, so each runs in a boot of its own.
 */
#include "ktest.h"
#include "ktest_irq.h"
#include "ktest_sync.h"
#include <api_drv_video.h>
#include <heap.h>
#include <modules.h>
#include <mboot.h>
#include <pty.h>
#include <vfs.h>
#include <vm8086.h>

struct sVTerm;
extern "C" {
extern int giVT_CurrentTerminal;
extern sVTerm *gpVT_CurTerm;   // keys go there
extern sVTerm *gpVT_ShownTerm; // on the screen
extern tDrvUtil_Video_BufInfo gVesa_BufInfo;
void VT_SetTerminal(int ID);
}

namespace {

constexpr int kCursorSide = 16;
constexpr const char *kStray = "irqsafe stray startup line";
volatile Uint16 *const gText = (volatile Uint16 *)0xC00B8000;

volatile bool gbStop;

void Put(int FD, const void *Bytes, size_t Len) { VFS_Write(FD, Len, Bytes); }
void Put(int FD, const char *Str) { Put(FD, Str, strlen(Str)); }

// One command of the 2D stream: header (number, size in words), record.
void Put2D(int FD, Uint8 Cmd, const Uint8 *Record, size_t Bytes)
{
	Uint8 buf[8 + kCursorSide * kCursorSide * 4];
	const size_t words = (4 + Bytes + 3) / 4;
	buf[0] = Cmd;
	buf[1] = (Uint8)words;
	buf[2] = (Uint8)(words >> 8);
	buf[3] = (Uint8)(words >> 16);
	memcpy(buf + 4, Record, Bytes);
	Put(FD, buf, 4 + Bytes);
}

void PutPointerPos(int FD, int X, int Y)
{
	const Uint8 rec[4] = {(Uint8)X, (Uint8)(X >> 8), (Uint8)Y, (Uint8)(Y >> 8)};
	Put2D(FD, 1, rec, sizeof(rec));
}

void PutPointerImage(int FD, Uint32 Colour)
{
	Uint8 rec[4 + kCursorSide * kCursorSide * 4];
	rec[0] = kCursorSide;
	rec[1] = 0;
	rec[2] = kCursorSide;
	rec[3] = 0;
	for (int i = 0; i < kCursorSide * kCursorSide; i++)
		memcpy(rec + 4 + i * 4, &Colour, 4);
	Put2D(FD, 2, rec, sizeof(rec));
}

// Blocks of many sizes allocated and freed, and lines for vt0.
void HeapWorker(void *Unused)
{
	UNUSED(Unused);
	void *live[48] = {};
	Uint32 seed = 12345;
	const int fd = VFS_Open("/Devices/pts/vt0", VFS_OPEN_WRITE);
	char line[48];
	for (int i = 0; !gbStop; i++) {
		seed = seed * 1103515245 + 12345;
		const int k = (int)((seed >> 16) % 48);
		free(live[k]);
		live[k] = malloc(8 + (seed >> 4) % 3000);
		if (fd >= 0 && i % 97 == 0) {
			snprintf(line, sizeof(line), "heap worker round %i\r\n", i);
			Put(fd, line);
		}
		Threads_Yield();
	}
	for (void *p : live)
		free(p);
	if (fd >= 0)
		VFS_Close(fd);
}

// vt1's pointer, moved on every round and its image sent again often: on
// the screen that is a heap copy in the display driver.
void PointerWorker(void *Unused)
{
	UNUSED(Unused);
	const int fd = VFS_Open("/Devices/pts/vt1", VFS_OPEN_WRITE);
	if (fd < 0)
		return;
	for (int i = 0; !gbStop; i++) {
		if (i % 8 == 0)
			PutPointerImage(fd, 0xFF000000u | (Uint32)(i * 0x010203));
		PutPointerPos(fd, (i * 7) % 600, (i * 5) % 380);
		Threads_Yield();
	}
	VFS_Close(fd);
}

// Says what is on the screen and waits for the harness's go-ahead byte.
void Shot(KTest &t, const char *What)
{
	const bool wasOn = ktirq::InterruptsOn();
	__asm__ __volatile__("cli");
	LogF("ktest: irqsafe shot %s\r\n", What);
	KCHECK(ktirq::WaitFor([] { return (inb(0x3FD) & 0x01) != 0; }, 10000));
	KCHECK_EQ(inb(0x3F8), 'G');
	if (wasOn)
		__asm__ __volatile__("sti");
}

bool TextScreenHas(const char *Needle)
{
	const size_t n = strlen(Needle);
	for (size_t at = 0; at + n <= 80 * 25; at++) {
		size_t i = 0;
		while (i < n && (char)(gText[at + i] & 0xFF) == Needle[i])
			i++;
		if (i == n)
			return true;
	}
	return false;
}

// The screen shows terminal ID, in the buffer format its mode needs and
// (Graphics: the driver's pointer state) with a pointer image CursorW wide.
bool Shown(int ID, bool Graphics, int Format, int CursorW)
{
	if (giVT_CurrentTerminal != ID || gpVT_ShownTerm != gpVT_CurTerm)
		return false;
	if (!Graphics)
		return true;
	const tVideo_IOCtl_Bitmap *bmp = gVesa_BufInfo.CursorBitmap;
	return gVesa_BufInfo.BufferFormat == Format && bmp && bmp->W == CursorW;
}

void Run(KTest &t, bool Graphics)
{
	if (Graphics)
		KCHECK_EQ(VM8086_Install(nullptr), 0);
	KCHECK(ksy::EnsureTimerThread());
	const tThread *timer = ksy::FindThreadNamed("Timer Callback Thread");
	if (!timer)
		return;
	LogF("ktest: irqsafe timer thread %i\r\n", (int)timer->TID);

	static char nobios[] = "nobios";
	Modules_int_GetBuiltinArray();
	if (!Graphics)
		Modules_SetBuiltinParams("Vesa", nobios);
	KCHECK_EQ(Module_EnsureLoaded("VTerm"), 0);
	KCHECK_EQ(Module_EnsureLoaded("PS2Keyboard"), 0);
	Debug_SetKTerminal("/Devices/pts/vt7");

	// The terminals own the screen: early start-up lines stay off it.
	if (!Graphics) {
		StartupPrint(kStray);
		KCHECK(!TextScreenHas(kStray));
	}

	const int vt0 = VFS_Open("/Devices/pts/vt0", VFS_OPEN_READ | VFS_OPEN_WRITE);
	const int vt1 = VFS_Open("/Devices/pts/vt1", VFS_OPEN_WRITE);
	KCHECK(vt0 >= 0 && vt1 >= 0);
	if (vt0 < 0 || vt1 < 0)
		return;
	const struct ptymode m2d = {TERM_MODE_2DACCEL, 0};
	KCHECK_EQ(VFS_IOCtl(vt1, PTY_IOCTL_SETMODE, (void *)&m2d), 0);
	Put(vt0, "\033[2Jirqsafe: type on vt0\r\n");

	// Keys from qemu while the workers run, up to a typed "done".
	gbStop = false;
	{
		ksy::Worker heap(HeapWorker, nullptr), pointer(PointerWorker, nullptr);
		LogF("ktest: irqsafe keys ready\r\n");
		char tail[8] = {};
		size_t total = 0;
		while (total < 4096 && memcmp(tail + 3, "done\n", 5) != 0) {
			char got[64];
			const size_t n = VFS_Read(vt0, sizeof(got), got);
			KCHECK(n != (size_t)-1 && n > 0);
			if (n == (size_t)-1 || n == 0)
				break;
			for (size_t i = 0; i < n; i++) {
				memmove(tail, tail + 1, sizeof(tail) - 1);
				tail[sizeof(tail) - 1] = got[i];
			}
			total += n;
		}
		gbStop = true;
		KCHECK(heap.Join());
		KCHECK(pointer.Join());
	}
	LogF("ktest: irqsafe keys done\r\n");
	KCHECK_EQ(Heap_Validate(), 0);
	KCHECK_EQ(giVT_CurrentTerminal, 0);
	KCHECK(ksy::SleepUntil([&] { return Shown(0, Graphics, VIDEO_BUFFMT_TEXT, 8); }, 2000));
	Put(vt0, "\033[2J\033[Hirqsafe keys survived\r\n");
	Shot(t, "keys");

	// From a real interrupt handler, with the driver holding a heap copy
	// of vt1's pointer image.
	VT_SetTerminal(1);
	PutPointerImage(vt1, 0xFF00FF00);
	PutPointerPos(vt1, 300, 200);
	if (Graphics)
		KCHECK(Shown(1, true, VIDEO_BUFFMT_FRAMEBUFFER, kCursorSide));
	ksy::InIRQ([] { VT_SetTerminal(0); });
	// Keys go to vt0 at once; the screen follows on the timer thread.
	KCHECK_EQ(giVT_CurrentTerminal, 0);
	KCHECK(gpVT_ShownTerm != gpVT_CurTerm);
	KCHECK(ksy::SleepUntil([&] { return Shown(0, Graphics, VIDEO_BUFFMT_TEXT, 8); }, 2000));
	ksy::InIRQ([] { VT_SetTerminal(1); });
	KCHECK_EQ(giVT_CurrentTerminal, 1);
	// The image comes back with the terminal, sent from the deferred work.
	KCHECK(ksy::SleepUntil([&] { return Shown(1, Graphics, VIDEO_BUFFMT_FRAMEBUFFER, kCursorSide); },
			       2000));
	ksy::InIRQ([] { VT_SetTerminal(0); });
	KCHECK(ksy::SleepUntil([&] { return Shown(0, Graphics, VIDEO_BUFFMT_TEXT, 8); }, 2000));
	KCHECK_EQ(Heap_Validate(), 0);

	static tDebugHook hook;
	hook.Value = 0;
	LogF("ktest: irqsafe hook queued\r\n");
	ksy::InIRQ([] {
		for (const char *k = "hmp42t"; *k; k++)
			DebugHook_HandleInput(&hook, 1, k);
	});
	KCHECK_EQ(hook.Value, 0);
	// The commands run in one go once the timer has fired.
	Time_Delay(50);
	KCHECK(ksy::SleepUntil([&] { return timer->Status == THREAD_STAT_QUEUESLEEP; }, 5000));
	LogF("ktest: irqsafe hook done\r\n");
	KCHECK_EQ(Heap_Validate(), 0);

	Put(vt0, "\033[2J\033[Hirqsafe interrupts survived\r\n");
	Shot(t, "end");
	VFS_Close(vt1);
	VFS_Close(vt0);
}

} // namespace

KTEST_REGISTER(irqsafe_fb, true) { Run(t, true); }

KTEST_REGISTER(irqsafe_text, true) { Run(t, false); }
