/*
 * PS/2 keyboard and mouse in the running kernel, driven by qemu's models
 * through its monitor (the boot scenario presses keys and moves the mouse).
 *
 * Keys: a callback registered through /Devices/Keyboard records every
 * event inside the keyboard interrupt; once the harness's end marker (F10
 * released) arrives they are printed for the scenario to compare with the
 * usages of the keys it pressed. Mouse: the pointer is given limits and a
 * start position, then each harness step's result is printed (positions
 * through the ioctls, buttons from the pointer file).
 */
#include "ktest.h"
#include "ktest_keys.h"
#include "ktest_irq.h"
#include <api_drv_joystick.h>
#include <api_drv_keyboard.h>
#include <modules.h>
#include <vfs.h>

namespace {

using ktirq::InterruptWindow;
using ktirq::WaitFor;

using ktkeys::gaEvents;
using ktkeys::giEvents;
using ktkeys::kMaxEvents;
using ktkeys::Recorder;
using ktkeys::SawEndMarker;

struct PointerState {
	int X, Y, Left, Right;
	bool operator==(const PointerState &) const = default;
};

int AxisIOCtl(int FD, int ID, int Num, int Value)
{
	tJoystick_NumValue arg = {Num, Value};
	return VFS_IOCtl(FD, ID, &arg);
}

constexpr size_t kFileSize = 4 + 2 * sizeof(tJoystick_Axis) + 2; // the PS/2 mouse alone: 2 axes, 2 buttons

// The cursor from the pointer file (Size: what the read returned).
PointerState ReadPointer(int FD, size_t *Size = nullptr)
{
	Uint8 file[64] = {};
	const size_t n = VFS_ReadAt(FD, 0, sizeof file, file);
	if (Size)
		*Size = n;
	tJoystick_Axis axes[2];
	memcpy(axes, file + 4, sizeof axes);
	return {axes[0].CursorPos, axes[1].CursorPos, file[20], file[21]};
}

// The same state through the file and through the position ioctls.
PointerState CheckedPointer(KTest &t, int FD)
{
	size_t size = 0;
	const PointerState p = ReadPointer(FD, &size);
	KCHECK_EQ(size, kFileSize);
	KCHECK_EQ(p.X, AxisIOCtl(FD, JOY_IOCTL_GETSETAXISPOSITION, 0, -1));
	KCHECK_EQ(p.Y, AxisIOCtl(FD, JOY_IOCTL_GETSETAXISPOSITION, 1, -1));
	return p;
}

void KeyboardPart(KTest &t)
{
	const int kb = VFS_Open("/Devices/Keyboard", VFS_OPEN_READ);
	KCHECK(kb >= 0);
	if (kb < 0)
		return;
	KCHECK_EQ(VFS_IOCtl(kb, DRV_IOCTL_TYPE, nullptr), DRV_TYPE_KEYBOARD);
	KCHECK_EQ(VFS_IOCtl(kb, DRV_IOCTL_LOOKUP, (void *)"set_callback"), KB_IOCTL_SETCALLBACK);
	KCHECK_EQ(VFS_IOCtl(kb, KB_IOCTL_SETCALLBACK, (void *)Recorder), 1);
	KCHECK_EQ(VFS_IOCtl(kb, KB_IOCTL_SETCALLBACK, (void *)Recorder), 0);

	LogF("ktest: input: send keys\r\n");
	{
		InterruptWindow on;
		KCHECK(WaitFor(SawEndMarker, 20000));
	}
	const int n = giEvents < kMaxEvents ? giEvents : kMaxEvents;
	KCHECK(giEvents <= kMaxEvents);
	for (int i = 0; i < n; i++)
		LogF("ktest: input: event %08x\r\n", gaEvents[i]);
	LogF("ktest: input: %i events\r\n", n);
	VFS_Close(kb);
}

void MousePart(KTest &t)
{
	const int m = VFS_Open("/Devices/Mouse/system", VFS_OPEN_READ);
	KCHECK(m >= 0);
	if (m < 0)
		return;
	KCHECK_EQ(VFS_IOCtl(m, DRV_IOCTL_TYPE, nullptr), DRV_TYPE_MOUSE);
	for (int axis = 0; axis < 2; axis++) {
		KCHECK_EQ(AxisIOCtl(m, JOY_IOCTL_GETSETAXISLIMIT, axis, 600), 600);
		KCHECK_EQ(AxisIOCtl(m, JOY_IOCTL_GETSETAXISPOSITION, axis, 500), 500);
	}
	KCHECK_EQ(AxisIOCtl(m, JOY_IOCTL_GETSETAXISLIMIT, 2, 600), 0);

	PointerState last = CheckedPointer(t, m);
	LogF("ktest: input: pointer %i %i buttons %i %i\r\n", last.X, last.Y, last.Left, last.Right);
	for (int step = 0; step < 6; step++) {
		LogF("ktest: input: mouse step %i\r\n", step);
		InterruptWindow on;
		// The first change, then until a quarter second passes without one
		// (a long move comes as several packets).
		PointerState now = last;
		const bool moved = WaitFor([&] { return !((now = ReadPointer(m)) == last); }, 8000);
		KCHECK(moved);
		for (PointerState prev = now; moved;) {
			if (!WaitFor([&] { return !((now = ReadPointer(m)) == prev); }, 250))
				break;
			prev = now;
		}
		last = CheckedPointer(t, m);
		LogF("ktest: input: pointer %i %i buttons %i %i\r\n", last.X, last.Y, last.Left, last.Right);
	}
	VFS_Close(m);
}

} // namespace

KTEST_SUITE(input)
{
	KCHECK_EQ(Module_EnsureLoaded("PS2Keyboard"), 0);
	KCHECK_EQ(Module_EnsureLoaded("PS2Mouse"), 0);
	KeyboardPart(t);
	MousePart(t);
}
