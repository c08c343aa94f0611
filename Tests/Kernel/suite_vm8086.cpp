/*
 * The virtual-8086 monitor against the machine's own BIOS (qemu's SeaBIOS
 * and SeaVGABIOS): known answers of INT 11h, 12h and 10h and of the VBE
 * functions, checked against the BIOS data area, the Bochs VBE registers
 * and PCI configuration space as qemu's device models answer the kernel
 * directly (the host reads the data area and the text screen through qemu
 * as well); small real-mode routines, hooked on a spare vector, for each
 * emulated instruction and each way a call fails; one call at a time from
 * two threads; in a suite of its own, faults in BIOS code; and the
 * framebuffer figures that `make bench` prints.
 *
 * The suites start the monitor themselves (VM8086_Install); it stays
 * running for the rest of the boot.
 */
#include "ktest.h"
#include "ktest_workers.h"
#include <api_drv_video.h>
#include <pci_cfg.h>
#include <vm8086.h>

extern "C" {
__attribute__((weak)) void Time_Delay(int Delay);
__attribute__((weak)) Uint64 Time_ReadTSC(void);
__attribute__((weak)) extern volatile Uint64 giTime_TSCPerTick; // cycles per 500 ms
}

namespace {

constexpr Uint8 kHookVector = 0x60; // reserved for user programs: the BIOS leaves it alone

template <typename T> T Low(Uint32 PAddr) { return *(const volatile T *)(KERNEL_BASE + PAddr); }

// Points the spare vector at Seg:0000 for a scope.
class [[nodiscard]] VectorHook {
  public:
	explicit VectorHook(Uint16 Seg) : m_Slot((volatile Uint16 *)(KERNEL_BASE + kHookVector * 4u))
	{
		m_Saved[0] = m_Slot[0];
		m_Saved[1] = m_Slot[1];
		m_Slot[0] = 0;
		m_Slot[1] = Seg;
	}
	~VectorHook()
	{
		m_Slot[0] = m_Saved[0];
		m_Slot[1] = m_Saved[1];
	}

  private:
	volatile Uint16 *m_Slot;
	Uint16 m_Saved[2];
};

// A real-mode routine at offset 0 of a request page of its own (segment
// 0x100: the first page of its request), data from offset 0x800.
class Routine {
  public:
	Routine(const Uint8 *Code, size_t Len)
	{
		m_State = VM8086_Init();
		Uint16 off = 0;
		m_Page = m_State ? (Uint8 *)VM8086_Allocate(m_State, PAGE_SIZE, &m_Seg, &off) : nullptr;
		if (m_Page)
			memcpy(m_Page, Code, Len);
		if (m_State)
			m_State->DS = m_State->ES = m_Seg;
	}
	~Routine() { VM8086_Free(m_State); }
	Routine(const Routine &) = delete;
	Routine &operator=(const Routine &) = delete;

	bool Ok() const { return m_Page != nullptr && m_Seg == 0x100; }
	tVM8086 &Regs() { return *m_State; }
	Uint8 *Page() { return m_Page; }
	int Run()
	{
		VectorHook hook(m_Seg);
		return VM8086_Int(m_State, kHookVector);
	}
	// Runs without the hook (set by the caller for the whole test).
	int RunHooked() { return VM8086_Int(m_State, kHookVector); }

  private:
	tVM8086 *m_State = nullptr;
	Uint8 *m_Page = nullptr;
	Uint16 m_Seg = 0;
};

Uint16 DispiRead(Uint16 Index)
{
	outw(0x1CE, Index);
	return inw(0x1CF);
}

// The worker answers a plain BIOS call.
bool MonitorWorks(tVM8086 *Bios) { return VM8086_Int(Bios, 0x12) == 0 && Bios->AX == Low<Uint16>(0x413); }

void CheckAllocation(KTest &t)
{
	tVM8086 *s = VM8086_Init();
	KCHECK(s != nullptr);
	if (!s)
		return;
	Uint16 seg = 0, off = 0xFFFF;
	// 100 and 300 bytes: blocks 0 and 1-3 of the first page.
	Uint8 *a = (Uint8 *)VM8086_Allocate(s, 100, &seg, &off);
	KCHECK(a != nullptr);
	KCHECK_EQ(seg, 0x0100);
	KCHECK_EQ(off, 0);
	Uint8 *b = (Uint8 *)VM8086_Allocate(s, 300, &seg, &off);
	KCHECK_EQ(seg, 0x0108);
	KCHECK(b == a + 128);
	KCHECK(VM8086_GetPointer(s, 0x0108, 0) == b);
	KCHECK(VM8086_GetPointer(s, 0x0100, 0x0085) == a + 0x85);
	KCHECK((tVAddr)VM8086_GetPointer(s, 0xB800, 0) == 0xC00B8000);
	KCHECK((tVAddr)VM8086_GetPointer(s, 0x0000, 0x0413) == 0xC0000413);
	KCHECK(VM8086_GetPointer(s, 0x0200, 0) == nullptr); // no second page yet
	// A whole page only fits a page with nothing in use.
	KCHECK(VM8086_Allocate(s, 4096, &seg, &off) != nullptr);
	KCHECK_EQ(seg, 0x0200);
	KCHECK(VM8086_Allocate(s, 128, &seg, &off) != nullptr);
	KCHECK_EQ(seg, 0x0120); // block 4 of the first page
	KCHECK(VM8086_Allocate(s, 4096, &seg, &off) != nullptr);
	KCHECK_EQ(seg, 0x0300);
	KCHECK(VM8086_Allocate(s, 4096, &seg, &off) != nullptr);
	KCHECK_EQ(seg, 0x0400);
	KCHECK(VM8086_Allocate(s, 4096, &seg, &off) == nullptr); // "Out of pages in"
	static const int kBadSizes[] = {0, -1, 4097};
	for (int size : kBadSizes)
		KCHECK(VM8086_Allocate(s, size, &seg, &off) == nullptr);
	VM8086_Free(s);
}

// ---- BIOS known answers ------------------------------------------------------------------

struct ModeInfo {
	Uint16 Mode, Attributes, Pitch, X, Y;
	Uint8 Bpp;
	Uint32 Phys;
};

void CheckBios(KTest &t, tVM8086 *Bios)
{
	// Memory size and equipment word, as the BIOS data area holds them.
	KCHECK_EQ(VM8086_Int(Bios, 0x12), 0);
	const Uint16 baseKiB = Bios->AX;
	KCHECK_EQ(baseKiB, Low<Uint16>(0x413));
	KCHECK_EQ(VM8086_Int(Bios, 0x11), 0);
	const Uint16 equipment = Bios->AX;
	KCHECK_EQ(equipment, Low<Uint16>(0x410));
	Bios->AX = 0x0F00;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	KCHECK_EQ(Bios->AX & 0x7F, Low<Uint8>(0x449));
	KCHECK_EQ(Bios->AX >> 8, Low<Uint8>(0x44A));

	// VBE controller information.
	Uint16 seg = 0, off = 0;
	Uint8 *info = (Uint8 *)VM8086_Allocate(Bios, 512, &seg, &off);
	Uint8 *modeBuf = (Uint8 *)VM8086_Allocate(Bios, 256, &seg, &off);
	const Uint16 modeSeg = seg;
	KCHECK(info != nullptr && modeBuf != nullptr);
	if (!info || !modeBuf)
		return;
	memcpy(info, "VBE2", 4);
	Bios->AX = 0x4F00;
	Bios->ES = 0x0100;
	Bios->DI = 0;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	KCHECK_EQ(Bios->AX, 0x004F);
	KCHECK(memcmp(info, "VESA", 4) == 0);
	const Uint16 version = *(Uint16 *)(info + 4);
	KCHECK(version >= 0x0200);
	const Uint16 *modes =
		(const Uint16 *)VM8086_GetPointer(Bios, *(Uint16 *)(info + 16), *(Uint16 *)(info + 14));
	KCHECK(modes != nullptr);
	if (!modes)
		return;

	// Mode information for every listed mode; the first 32-bit one with a
	// linear framebuffer from 640 to 1024 pixels wide is set below.
	ModeInfo chosen = {};
	int count = 0, infoFailures = 0;
	for (; count < 256 && modes[count] != 0xFFFF; count++) {
		Bios->AX = 0x4F01;
		Bios->CX = modes[count];
		Bios->ES = modeSeg;
		Bios->DI = 0;
		if (VM8086_Int(Bios, 0x10) != 0 || Bios->AX != 0x004F) {
			infoFailures++;
			continue;
		}
		const ModeInfo m = {modes[count], *(Uint16 *)modeBuf, *(Uint16 *)(modeBuf + 16),
				    *(Uint16 *)(modeBuf + 18), *(Uint16 *)(modeBuf + 20), modeBuf[25],
				    *(Uint32 *)(modeBuf + 40)};
		if (!chosen.Mode && (m.Attributes & 0x91) == 0x91 && m.Bpp == 32 && m.X >= 640 &&
		    m.X <= 1024 && m.Y <= 768)
			chosen = m;
	}
	KCHECK(count > 0 && count < 256);
	KCHECK_EQ(infoFailures, 0);
	KCHECK(chosen.Mode != 0);
	LogF("ktest: vm8086 vbe %04x modes %i set %03x %ix%ix%i pitch %i lfb %08x\r\n", version, count,
	     chosen.Mode, chosen.X, chosen.Y, chosen.Bpp, chosen.Pitch, chosen.Phys);

	// The mode set, as the adapter's own registers tell it.
	Bios->AX = 0x4F02;
	Bios->BX = chosen.Mode | 0x4000;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	KCHECK_EQ(Bios->AX, 0x004F);
	KCHECK_EQ(DispiRead(1), chosen.X);
	KCHECK_EQ(DispiRead(2), chosen.Y);
	KCHECK_EQ(DispiRead(3), chosen.Bpp);
	KCHECK_EQ(DispiRead(4) & 0x41, 0x41); // enabled, linear framebuffer
	Bios->AX = 0x4F03;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	KCHECK_EQ(Bios->AX, 0x004F);
	KCHECK_EQ(Bios->BX & 0x3FFF, chosen.Mode);

	// Back to 80 x 25 text, and a line written by the BIOS.
	Bios->AX = 0x0003;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	KCHECK_EQ(DispiRead(4) & 1, 0);
	static const char kLine[] = "Kovra v86";
	for (const char *p = kLine; *p; p++) {
		Bios->AX = 0x0E00 | (Uint8)*p;
		Bios->BX = 0x0007;
		KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	}
	Bios->AX = 0x0F00;
	KCHECK_EQ(VM8086_Int(Bios, 0x10), 0);
	const Uint8 mode = Bios->AX & 0x7F, cols = Bios->AX >> 8;
	KCHECK_EQ(mode, 3);
	KCHECK_EQ(cols, 80);
	const volatile Uint8 *cells = (const volatile Uint8 *)(KERNEL_BASE + 0xB8000);
	for (int i = 0; i < 12; i++) {
		KCHECK_EQ(cells[2 * i], i < 9 ? (Uint8)kLine[i] : ' ');
		KCHECK_EQ(cells[2 * i + 1], 0x07);
	}
	KCHECK_EQ(Low<Uint8>(0x450), 9); // the cursor follows the text
	KCHECK_EQ(Low<Uint8>(0x451), 0);

	// The host reads the text screen and the data area now.
	LogF("ktest: vm8086 text ready int12 %04x int11 %04x mode %02x cols %02x\r\n", baseKiB, equipment,
	     mode, cols);
	if (Time_Delay)
		Time_Delay(1500);
}

// ---- Emulated instructions ---------------------------------------------------------------

void CheckFlags(KTest &t)
{
	static const Uint8 code[] = {
		0xFA,                   // cli
		0x9C, 0x58,             // pushf; pop ax
		0xFB,                   // sti
		0x9C, 0x5B,             // pushf; pop bx
		0x68, 0xD5, 0xFF,       // push 0xFFD5: every flag, TF, IOPL 3 and NT included
		0x9D,                   // popf
		0x9C, 0x59,             // pushf; pop cx
		0x6A, 0x00,             // push 0
		0x9D,                   // popf
		0x9C, 0x5A,             // pushf; pop dx
		0x66, 0x9C,             // pushfd
		0x66, 0x5E,             // pop esi
		0x66, 0xC1, 0xEE, 0x10, // shr esi, 16
		0xCF};                  // iret
	Routine r(code, sizeof code);
	KCHECK(r.Ok());
	KCHECK_EQ(r.Run(), 0);
	KCHECK_EQ(r.Regs().AX & 0x200, 0);     // after CLI
	KCHECK_EQ(r.Regs().BX & 0x7300, 0x200); // after STI; never TF, IOPL, NT
	KCHECK_EQ(r.Regs().CX, 0x0ED7);         // arithmetic flags, DF, IF; bit 1
	KCHECK_EQ(r.Regs().DX, 0x0002);
	KCHECK_EQ(r.Regs().SI, 0); // upper half of PUSHFD: no VM, no RF
	KCHECK_EQ(gbVM8086_ShadowIF, 1); // from the FLAGS the final IRET popped
}

void CheckPorts(KTest &t)
{
	// Immediate ports. 8 bits on the master interrupt mask (line 7, unused,
	// flipped and put back); 16 bits on the ISA DMA page registers 0x82 and
	// 0x83 (channels 3 and 1, idle), which qemu takes a byte at a time, so
	// the kernel reads back each byte the routine wrote. No port below 0x100
	// takes 32 bits: those must reach the port as the kernel's own would
	// (the POST port 0x80 drops the write and reads all ones).
	const Uint8 imr = inb(0x21);
	const Uint8 pages[3] = {inb(0x81), inb(0x82), inb(0x83)};
	const Uint32 post = ind(0x80);
	static const Uint8 imm[] = {
		0xE4, 0x21,                         // in al, 0x21
		0x88, 0xC3,                         // mov bl, al
		0x34, 0x80,                         // xor al, 0x80
		0xE6, 0x21,                         // out 0x21, al
		0xE4, 0x21,                         // in al, 0x21
		0x88, 0xC7,                         // mov bh, al
		0x88, 0xD8,                         // mov al, bl
		0xE6, 0x21,                         // out 0x21, al: as it was
		0xB8, 0x5A, 0xA5,                   // mov ax, 0xA55A
		0xE7, 0x82,                         // out 0x82, ax
		0x31, 0xC0,                         // xor ax, ax
		0xE5, 0x82,                         // in ax, 0x82
		0x89, 0xC1,                         // mov cx, ax
		0x66, 0xB8, 0x00, 0x11, 0x22, 0x33, // mov eax, 0x33221100
		0x66, 0xE7, 0x80,                   // out 0x80, eax
		0x66, 0x31, 0xC0,                   // xor eax, eax
		0x66, 0xE5, 0x80,                   // in eax, 0x80
		0x89, 0xC6,                         // mov si, ax
		0x66, 0xC1, 0xE8, 0x10,             // shr eax, 16
		0x89, 0xC7,                         // mov di, ax
		0xCF};
	Routine r(imm, sizeof imm);
	KCHECK(r.Ok());
	KCHECK_EQ(r.Run(), 0);
	KCHECK_EQ(r.Regs().BX, (Uint16)((imr ^ 0x80) << 8 | imr));
	KCHECK_EQ(inb(0x21), imr);
	KCHECK_EQ(r.Regs().CX, 0xA55A);
	KCHECK_EQ(inb(0x82), 0x5A);
	KCHECK_EQ(inb(0x83), 0xA5);
	KCHECK_EQ(r.Regs().SI | (Uint32)r.Regs().DI << 16, post);
	KCHECK_EQ(ind(0x80), post);
	for (int i = 0; i < 3; i++)
		outb(0x81 + i, pages[i]);

	// DX ports: the Bochs VBE index and data registers (16 bits), the PCI
	// address and data registers (32 bits).
	static const Uint8 dx[] = {
		0xBA, 0xCE, 0x01,                   // mov dx, 0x1CE
		0xB8, 0x01, 0x00,                   // mov ax, 1 (X resolution)
		0xEF,                               // out dx, ax
		0x42,                               // inc dx
		0xED,                               // in ax, dx
		0x89, 0xC3,                         // mov bx, ax
		0x4A,                               // dec dx
		0xED,                               // in ax, dx: the index back
		0x89, 0xC5,                         // mov bp, ax
		0xBA, 0xF8, 0x0C,                   // mov dx, 0xCF8
		0x66, 0xB8, 0x00, 0x00, 0x00, 0x80, // mov eax, 0x80000000
		0x66, 0xEF,                         // out dx, eax
		0x66, 0x31, 0xC0,                   // xor eax, eax
		0x66, 0xED,                         // in eax, dx
		0x66, 0xC1, 0xE8, 0x10,             // shr eax, 16
		0x89, 0xC1,                         // mov cx, ax
		0xBA, 0xFC, 0x0C,                   // mov dx, 0xCFC
		0x66, 0xED,                         // in eax, dx: 00:00.0 register 0
		0x89, 0xC6,                         // mov si, ax
		0x66, 0xC1, 0xE8, 0x10,             // shr eax, 16
		0x89, 0xC7,                         // mov di, ax
		0xCF};
	Routine p(dx, sizeof dx);
	KCHECK(p.Ok());
	KCHECK_EQ(p.Run(), 0);
	KCHECK_EQ(p.Regs().BX, DispiRead(1));
	KCHECK_EQ(p.Regs().BP, 1);
	KCHECK_EQ(p.Regs().CX, 0x8000);
	KCHECK_EQ(p.Regs().SI | (Uint32)p.Regs().DI << 16, PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, 0, 0, 0)));
}

void CheckStringIO(KTest &t)
{
	static const Uint8 code[] = {
		0xBA, 0xE9, 0x00,       // mov dx, 0xE9 (the debug port)
		0xBE, 0x00, 0x08,       // mov si, 0x800
		0xB9, 0x0C, 0x00,       // mov cx, 12
		0xF3, 0x6E,             // rep outsb
		0x89, 0xF5,             // mov bp, si
		0xBA, 0xCE, 0x01,       // mov dx, 0x1CE
		0xBE, 0x10, 0x08,       // mov si, 0x810 (a word 0: the ID index)
		0x6F,                   // outsw
		0x42,                   // inc dx
		0xBF, 0x00, 0x09,       // mov di, 0x900
		0xB9, 0x03, 0x00,       // mov cx, 3
		0xF3, 0x6D,             // rep insw: the ID three times
		0x89, 0xFB,             // mov bx, di
		0xBA, 0xF8, 0x0C,       // mov dx, 0xCF8
		0xBE, 0x14, 0x08,       // mov si, 0x814 (0x80000000)
		0x66, 0x6F,             // outsd
		0xBA, 0xFC, 0x0C,       // mov dx, 0xCFC
		0xBF, 0x10, 0x09,       // mov di, 0x910
		0xB9, 0x02, 0x00,       // mov cx, 2
		0x66, 0xF3, 0x6D,       // rep insd
		0x89, 0xF8,             // mov ax, di
		0xFD,                   // std
		0xBA, 0xE9, 0x00,       // mov dx, 0xE9
		0xBE, 0x1B, 0x08,       // mov si, 0x81B
		0xB9, 0x04, 0x00,       // mov cx, 4
		0xF3, 0x6E,             // rep outsb, downwards
		0xFC,                   // cld
		0x89, 0xF1,             // mov cx, si
		0xCF};
	Routine r(code, sizeof code);
	KCHECK(r.Ok());
	if (!r.Ok())
		return;
	Uint8 *data = r.Page() + 0x800;
	memcpy(data, "v86:outsb-ok", 12);
	*(Uint16 *)(data + 0x10) = 0;
	*(Uint32 *)(data + 0x14) = 0x80000000;
	memcpy(data + 0x18, "dcba", 4);
	KCHECK_EQ(r.Run(), 0);
	KCHECK_EQ(r.Regs().BP, 0x080C);
	KCHECK_EQ(r.Regs().BX, 0x0906);
	KCHECK_EQ(r.Regs().AX, 0x0918);
	KCHECK_EQ(r.Regs().CX, 0x0817);
	const Uint16 id = DispiRead(0);
	KCHECK(id >= 0xB0C0 && id <= 0xB0CF);
	for (int i = 0; i < 3; i++)
		KCHECK_EQ(*(Uint16 *)(r.Page() + 0x900 + 2 * i), id);
	const Uint32 hostBridge = PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, 0, 0, 0));
	KCHECK_EQ(*(Uint32 *)(r.Page() + 0x910), hostBridge);
	KCHECK_EQ(*(Uint32 *)(r.Page() + 0x914), hostBridge);
	LogF("\r\nktest: vm8086 string io done\r\n");
}

void CheckReturns(KTest &t)
{
	// IRETD pops 12 bytes; an INT inside BIOS code reaches the BIOS and
	// comes back through its IRET.
	static const Uint8 code[] = {
		0x89, 0xE3,                         // mov bx, sp
		0x66, 0x9C,                         // pushfd
		0x66, 0x0E,                         // push cs (32 bits)
		0x66, 0x68, 0x10, 0x00, 0x00, 0x00, // push dword 0x10
		0x66, 0xCF,                         // iretd
		0x90, 0x90,                         // (not reached)
		0xCD, 0x12,                         // 0x10: int 0x12
		0x89, 0xE1,                         // mov cx, sp
		0xCF};
	Routine r(code, sizeof code);
	KCHECK(r.Ok());
	KCHECK_EQ(r.Run(), 0);
	KCHECK_EQ(r.Regs().AX, Low<Uint16>(0x413));
	KCHECK_EQ(r.Regs().BX, r.Regs().CX);
}

// Calls that cannot be completed fail, with a line naming why, and leave
// the monitor working.
void CheckFailures(KTest &t, tVM8086 *Bios)
{
	struct Case {
		Uint8 Code[16];
		size_t Len;
		Uint16 AX; // as the routine left it
	} cases[] = {
	    {{0xB8, 0xCD, 0xAB, 0xF4}, 4, 0xABCD},                               // hlt
	    {{0x0F, 0x20, 0xC0}, 3, 0},                                          // mov eax, cr0
	    {{0x66, 0xF4}, 2, 0},                                                // hlt, 32-bit operands
	    {{0xB8, 0x00, 0x50, 0x8E, 0xD0, 0xBC, 0x00, 0x10, 0x9C}, 9, 0x5000}, // pushf, stack unmapped
	    {{0xB8, 0x00, 0x60, 0x8E, 0xC0, 0x31, 0xFF, 0xBA, 0x21, 0x00, 0x6C},
	     11,
	     0x6000}, // insb, ES:DI unmapped
	    // insb through a 32-bit offset into the kernel image
	    {{0x31, 0xC0, 0x8E, 0xC0, 0x66, 0xBF, 0x00, 0x00, 0x10, 0xC0, 0xBA, 0x21, 0x00, 0x67, 0x6C},
	     15,
	     0},
	};
	const Uint32 imageWord = *(volatile Uint32 *)0xC0100000;
	for (const Case &c : cases) {
		Routine r(c.Code, c.Len);
		KCHECK(r.Ok());
		KCHECK_EQ(r.Run(), -1);
		KCHECK_EQ(r.Regs().AX, c.AX);
		KCHECK(MonitorWorks(Bios));
	}
	KCHECK_EQ(*(volatile Uint32 *)0xC0100000, imageWord);
	KCHECK(!Mutex_IsLocked(&glVM8086_Process));
}

// ---- One call at a time --------------------------------------------------------------------

struct Caller {
	Uint16 Add;
	volatile int Calls = 0;
	volatile int Wrong = 0;
	volatile int Failed = 0;
};
volatile int giInside, giMaxInside;

void CallerThread(void *Arg)
{
	Caller *c = (Caller *)Arg;
	// AX = BX + Add, after a port read (a fault to emulate).
	const Uint8 code[] = {0xE4, 0x21, 0x89, 0xD8, 0x05, (Uint8)c->Add, 0x00, 0xCF};
	Routine r(code, sizeof code);
	if (!r.Ok()) {
		c->Failed = 1;
		return;
	}
	for (int i = 0; i < 100; i++) {
		r.Regs().BX = (Uint16)(i * 7 + c->Add * 1000);
		giInside = giInside + 1;
		if (giInside > giMaxInside)
			giMaxInside = giInside;
		const int ret = r.RunHooked();
		giInside = giInside - 1;
		c->Calls = c->Calls + 1;
		if (ret != 0)
			c->Failed = c->Failed + 1;
		else if (r.Regs().AX != (Uint16)(i * 7 + c->Add * 1000 + c->Add))
			c->Wrong = c->Wrong + 1;
		if (i % 8 == 0)
			Threads_Yield();
	}
}

void CheckOneAtATime(KTest &t)
{
	VectorHook hook(0x100);
	Caller a, b;
	a.Add = 1;
	b.Add = 2;
	giInside = 0;
	giMaxInside = 0;
	{
		ktw::Worker wa(CallerThread, &a), wb(CallerThread, &b);
		KCHECK(wa.Started() && wb.Started());
		KCHECK_EQ(wa.Reap(), 0);
		KCHECK_EQ(wb.Reap(), 0);
	}
	KCHECK_EQ(a.Calls + b.Calls, 200);
	KCHECK_EQ(a.Failed + b.Failed, 0);
	KCHECK_EQ(a.Wrong + b.Wrong, 0);
	KCHECK_EQ(giMaxInside, 2); // the two really did wait for each other
	KCHECK(!Mutex_IsLocked(&glVM8086_Process));
}

} // namespace

KTEST_SUITE(vm8086)
{
	KCHECK_EQ(VM8086_Install(nullptr), 0);
	const tPID worker = gVM8086_WorkerPID;
	KCHECK(worker != 0);
	KCHECK_EQ(VM8086_Install(nullptr), 0); // a second start keeps the worker
	KCHECK_EQ(gVM8086_WorkerPID, worker);
	if (!worker)
		return;

	CheckAllocation(t);
	tVM8086 *bios = VM8086_Init();
	KCHECK(bios != nullptr);
	if (!bios)
		return;
	CheckFlags(t);
	CheckPorts(t);
	CheckStringIO(t);
	CheckReturns(t);
	CheckFailures(t, bios);
	CheckOneAtATime(t);
	CheckBios(t, bios);
	VM8086_Free(bios);
	KCHECK_EQ(gVM8086_WorkerPID, worker);
}

// Faults other than #GP in BIOS code. Until the exception path hands them
// to the monitor, the worker dies of them; either way the call fails, the
// mutex is free, and a new start brings the monitor back.
KTEST_REGISTER(vm8086_fault, true)
{
	KCHECK_EQ(VM8086_Install(nullptr), 0);
	tVM8086 *bios = VM8086_Init();
	KCHECK(bios != nullptr);
	if (!bios)
		return;
	struct Case {
		const char *Name;
		Uint8 Code[8];
		size_t Len;
	} cases[] = {
		{"ud2", {0x0F, 0x0B}, 2},                         // #UD
		{"jump-unmapped", {0xEA, 0x00, 0x00, 0x00, 0x50}, 5}, // jmp 5000:0000, #PF on the fetch
	};
	for (const Case &c : cases) {
		const tPID worker = gVM8086_WorkerPID;
		{
			Routine r(c.Code, c.Len);
			KCHECK(r.Ok());
			KCHECK_EQ(r.Run(), -1);
		}
		KCHECK(!Mutex_IsLocked(&glVM8086_Process));
		const bool died = gVM8086_WorkerPID == 0;
		LogF("ktest: vm8086_fault %s: worker %s\r\n", c.Name, died ? "died" : "kept");
		if (died) {
			int status = 0;
			KCHECK_EQ(Threads_WaitTID((int)worker, &status), worker);
			KCHECK(!MonitorWorks(bios)); // fails at once, no hang
			KCHECK_EQ(VM8086_Install(nullptr), 0);
			KCHECK(gVM8086_WorkerPID != 0 && gVM8086_WorkerPID != worker);
		}
		KCHECK(MonitorWorks(bios));
	}
	VM8086_Free(bios);
}

// Full-screen scroll and rectangle blit rates on a 1024 x 768 x 32
// framebuffer in memory, without and with a back buffer.
KTEST_REGISTER(bench_video, true)
{
	if (!Time_ReadTSC || !&giTime_TSCPerTick || giTime_TSCPerTick == 0) {
		LogF("ktest: bench_video: needs a calibrated clock\r\n");
		KCHECK(false);
		return;
	}
	constexpr int kW = 1024, kH = 768;
	const size_t bytes = (size_t)kW * kH * 4;
	Uint8 *fb = (Uint8 *)malloc(bytes);
	Uint8 *bb = (Uint8 *)malloc(bytes);
	KCHECK(fb && bb);
	if (!fb || !bb) {
		free(fb);
		free(bb);
		return;
	}
	for (size_t i = 0; i < bytes; i++)
		fb[i] = bb[i] = (Uint8)(i * 7 + (i >> 12));
	const Uint64 perSecond = giTime_TSCPerTick * 2;

	tDrvUtil_Video_BufInfo info = {};
	info.Framebuffer = fb;
	info.Pitch = kW * 4;
	info.Width = kW;
	info.Height = kH;
	info.Depth = 32;
	info.CursorX = -1;
	info.CursorY = -1;
	for (int back = 0; back < 2; back++) {
		info.BackBuffer = back ? bb : nullptr;
		// A terminal's scroll: the picture up by one text row.
		Uint64 n = 0, start = Time_ReadTSC(), elapsed = 0;
		while (elapsed < perSecond / 4) {
			DrvUtil_Video_2D_Blit(&info, 0, 0, 0, 16, kW, kH - 16);
			n++;
			elapsed = Time_ReadTSC() - start;
		}
		LogF("bench: video_scroll_1024x768x32%s_per_s %llu\r\n", back ? "_backbuf" : "",
		     n * perSecond / elapsed);
		// A 512 x 384 rectangle moved by (3, 5): rows copied one by one.
		n = 0;
		start = Time_ReadTSC();
		elapsed = 0;
		while (elapsed < perSecond / 4) {
			DrvUtil_Video_2D_Blit(&info, (Uint16)(200 + (n & 1) * 3), 100,
			                      (Uint16)(203 - (n & 1) * 3), 105, 512, 384);
			n++;
			elapsed = Time_ReadTSC() - start;
		}
		LogF("bench: video_blit_512x384%s_mpixels_per_s %llu\r\n", back ? "_backbuf" : "",
		     n * 512 * 384 * perSecond / elapsed / 1000000);
	}
	free(fb);
	free(bb);
	KCHECK(true);
}
