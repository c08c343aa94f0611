/*
 * ACPI: the tables the library found, and the OS layer under its AcpiOs*
 * names.
 *
 * acpitables lists every table of the library's root list (signature,
 * physical address, length, revision, OEM identifiers, stored checksum,
 * whether the bytes sum to 0); the boot harness compares the list with the
 * tables it reads out of guest memory through QMP and disassembles them
 * with iasl. acpios drives the waits, mappings, register accesses and
 * handler table through a table of cases, with a worker that signals or
 * holds a lock for a while.
 */
#include "ktest_workers.h"
#include <acpica.h>
#include <archtime.h>
#include <mm_virt.h>
#include <pci_cfg.h>
#include <timers.h>

namespace
{

// ---- acpitables -----------------------------------------------------------------------

void Copy(char *Dest, const char *Src, int Len)
{
	for (int i = 0; i < Len; i++)
		Dest[i] = (Src[i] >= 0x20 && Src[i] < 0x7F) ? Src[i] : '?';
	Dest[Len] = 0;
}

// ---- acpios ---------------------------------------------------------------------------

struct Peer {
	acpi_semaphore Sem = nullptr;
	acpi_mutex Mutex = nullptr;
	int DelayMs = 0;
	volatile bool Holding = false;
};

void SignalLater(void *Arg)
{
	auto *p = (Peer *)Arg;
	Time_Delay(p->DelayMs);
	AcpiOsSignalSemaphore(p->Sem, 1);
}

void HoldMutex(void *Arg)
{
	auto *p = (Peer *)Arg;
	AcpiOsAcquireMutex(p->Mutex, 0xFFFF);
	p->Holding = true;
	Time_Delay(p->DelayMs);
	p->Holding = false;
	AcpiOsReleaseMutex(p->Mutex);
}

// A timed wait against a worker that gives its unit after DelayMs.
struct WaitCase {
	u16 Timeout;
	int DelayMs;
	acpi_status Want;
	int MinMs, MaxMs; // how long the wait took
};

const WaitCase kWaits[] = {
    {0, 50, AE_TIME, 0, 20}, // 0 never blocks
    {100, 30, AE_OK, 20, 100},
    {100, 400, AE_TIME, 95, 390},    // bounded by the time-out, not by the unit
    {0xFFFF, 400, AE_OK, 390, 5000}, // for ever
};

u32 Handler(void *)
{
	return ACPI_INTERRUPT_HANDLED;
}
u32 OtherHandler(void *)
{
	return ACPI_INTERRUPT_NOT_HANDLED;
}

// Sleeps until the worker has ended (it may sleep for a while), then
// reaps it; its status, or 0x7EADBEEF when it never ended.
int ReapSleeping(ktw::Worker &W)
{
	for (int i = 0; i < 400 && !W.InState(THREAD_STAT_ZOMBIE); i++)
		Time_Delay(5);
	return W.Reap();
}

volatile tTID giExecutedBy;
void Executed(void *)
{
	giExecutedBy = Threads_GetTID();
}

} // namespace

KTEST_SUITE(acpitables)
{
	acpi_physical_address rsdp = AcpiOsGetRootPointer();
	LogF("ktest: acpi rsdp 0x%x\r\n", (Uint32)rsdp);
	int tables = 0;
	for (u32 i = 0;; i++) {
		struct acpi_table_header *hdr = nullptr;
		const acpi_status status = acpi_get_table_by_index(i, &hdr);
		if (status == AE_BAD_PARAMETER)
			break; // past the end of the list
		if (ACPI_FAILURE(status) || !hdr)
			continue;
		tables++;
		acpi_physical_address phys = 0;
		KCHECK_EQ(AcpiOsGetPhysicalAddress(hdr, &phys), AE_OK);
		char sig[5];
		Copy(sig, hdr->signature, 4);
		// The FACS has only a signature and a length.
		if (ACPI_COMPARE_NAMESEG(hdr->signature, ACPI_SIG_FACS)) {
			LogF("ktest: acpi table %s 0x%x len 0x%x\r\n", sig, (Uint32)phys, hdr->length);
			continue;
		}
		char oem[7], oemTable[9];
		Copy(oem, hdr->oem_id, 6);
		Copy(oemTable, hdr->oem_table_id, 8);
		const Uint8 sum = ByteSum(hdr, hdr->length);
		LogF("ktest: acpi table %s 0x%x len 0x%x rev %i oem '%s' '%s' sum 0x%x %s\r\n", sig,
		     (Uint32)phys, hdr->length, hdr->revision, oem, oemTable, hdr->checksum,
		     sum == 0 ? "good" : "bad");
	}
	LogF("ktest: acpi tables end (%i)\r\n", tables);
	KCHECK(rsdp == 0 || tables >= 3);
}

KTEST_SUITE(acpios)
{
	// ---- Semaphores: waits against a worker signalling later.
	for (const WaitCase &c : kWaits) {
		Peer p;
		KCHECK_EQ(AcpiOsCreateSemaphore(ACPI_NO_UNIT_LIMIT, 0, &p.Sem), AE_OK);
		p.DelayMs = c.DelayMs;
		{
			ktw::Worker w(SignalLater, &p);
			KCHECK(w.Started());
			const tTime start = now();
			KCHECK_EQ(AcpiOsWaitSemaphore(p.Sem, 1, c.Timeout), c.Want);
			const int took = (int)(now() - start);
			LogF("ktest: acpios wait %i vs %i ms: %i ms\r\n", c.Timeout, c.DelayMs, took);
			KCHECK(took >= c.MinMs && took <= c.MaxMs);
			KCHECK_EQ(ReapSleeping(w), 0);
		}
		// The late unit arrived and was not lost; the one taken is gone.
		const acpi_status left = c.Want == AE_OK ? AE_TIME : AE_OK;
		KCHECK_EQ(AcpiOsWaitSemaphore(p.Sem, 1, 0), left);
		KCHECK_EQ(AcpiOsDeleteSemaphore(p.Sem), AE_OK);
	}

	// "No limit" (every AML Event) is unbounded: signals never block.
	acpi_semaphore sem = nullptr;
	KCHECK_EQ(AcpiOsCreateSemaphore(0xFFFFFFFF, 0, &sem), AE_OK);
	for (int i = 0; i < 3; i++)
		KCHECK_EQ(AcpiOsSignalSemaphore(sem, 1000), AE_OK);
	KCHECK_EQ(Semaphore_GetValue((tSemaphore *)sem), 3000);
	KCHECK_EQ(AcpiOsWaitSemaphore(sem, 3000, 0), AE_OK);
	KCHECK_EQ(AcpiOsWaitSemaphore(sem, 1, 0), AE_TIME);
	KCHECK_EQ(AcpiOsDeleteSemaphore(sem), AE_OK);
	// A full bounded semaphore refuses more at once instead of sleeping.
	KCHECK_EQ(AcpiOsCreateSemaphore(1, 1, &sem), AE_OK);
	KCHECK_EQ(AcpiOsSignalSemaphore(sem, 1), AE_LIMIT);
	KCHECK_EQ(AcpiOsWaitSemaphore(sem, 1, 0), AE_OK);
	KCHECK_EQ(AcpiOsWaitSemaphore(sem, 1, 0), AE_TIME);
	KCHECK_EQ(AcpiOsDeleteSemaphore(sem), AE_OK);
	KCHECK_EQ(AcpiOsCreateSemaphore(1, 2, &sem), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsCreateSemaphore(1, 0, nullptr), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsWaitSemaphore(nullptr, 1, 0), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsSignalSemaphore(nullptr, 1), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsDeleteSemaphore(nullptr), AE_BAD_PARAMETER);

	// ---- Mutexes: acquires against a worker holding the mutex.
	for (const WaitCase &c : kWaits) {
		Peer p;
		KCHECK_EQ(AcpiOsCreateMutex(&p.Mutex), AE_OK);
		KCHECK_EQ(((tMutex *)p.Mutex)->Name, "AcpiOsCreateMutex");
		p.DelayMs = c.DelayMs;
		{
			ktw::Worker w(HoldMutex, &p);
			KCHECK(ktw::YieldUntil([&] { return p.Holding; }));
			const tTime start = now();
			KCHECK_EQ(AcpiOsAcquireMutex(p.Mutex, c.Timeout), c.Want);
			const int took = (int)(now() - start);
			LogF("ktest: acpios acquire %i vs %i ms: %i ms\r\n", c.Timeout, c.DelayMs, took);
			KCHECK(took >= c.MinMs && took <= c.MaxMs);
			if (c.Want == AE_OK)
				AcpiOsReleaseMutex(p.Mutex);
			KCHECK_EQ(ReapSleeping(w), 0);
		}
		KCHECK_EQ(AcpiOsAcquireMutex(p.Mutex, 0), AE_OK);
		AcpiOsReleaseMutex(p.Mutex);
		AcpiOsDeleteMutex(p.Mutex);
	}
	KCHECK_EQ(AcpiOsAcquireMutex(nullptr, 0), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsCreateMutex(nullptr), AE_BAD_PARAMETER);

	// ---- Threads and time.
	KCHECK_EQ(AcpiOsGetThreadId(), (acpi_thread_id)Threads_GetTID() + 1);
	KCHECK_EQ(AcpiOsExecute(OSL_NOTIFY_HANDLER, nullptr, nullptr), AE_BAD_PARAMETER);
	giExecutedBy = 0;
	KCHECK_EQ(AcpiOsExecute(OSL_NOTIFY_HANDLER, Executed, nullptr), AE_OK);
	KCHECK(ktw::YieldUntil([] { return giExecutedBy != 0; }));
	KCHECK(giExecutedBy != Threads_GetTID());
	if (giExecutedBy) {
		int status = -1;
		KCHECK_EQ(Threads_WaitTID((int)giExecutedBy, &status), giExecutedBy);
	}
	{
		// Right after a tick the timer is that tick's milliseconds in 100 ns.
		const Uint64 ticks = giTicks;
		while (giTicks == ticks)
			Threads_Yield();
		const tTime before = now();
		const u64 timer = AcpiOsGetTimer();
		const tTime after = now();
		KCHECK(timer >= (u64)before * 10000 && timer <= (u64)after * 10000);
		KCHECK_EQ(timer % 10000, 0);
	}
	{
		const tTime start = now();
		AcpiOsStall(1); // sleeps a whole millisecond
		AcpiOsSleep(20);
		const int took = (int)(now() - start);
		KCHECK(took >= 21 && took < 1000);
	}

	// ---- Mappings.
	KCHECK_EQ((tVAddr)AcpiOsMapMemory(0xFFFF0, 0x10), KERNEL_BASE + 0xFFFF0); // ends at 1 MiB
	KCHECK(AcpiOsMapMemory(0xFFFF0, 0x11) == nullptr);                        // across it
	KCHECK(AcpiOsMapMemory(0xFFFFFFF0, 0x20) == nullptr);                     // past 4 GiB
	KCHECK(AcpiOsMapMemory(0x100000000ull, 0x10) == nullptr);
	KCHECK(AcpiOsMapMemory(0x200000, 0) == nullptr);
	{
		// Two pages that lie side by side, seen through the layer and directly.
		tPAddr phys = 0;
		auto *buf = (volatile Uint8 *)MM_AllocDMA(2, 32, &phys);
		KCHECK(buf != nullptr);
		if (buf) {
			for (int i = 0; i < 0x2000; i++)
				buf[i] = (Uint8)i;
			Uint8 *mapped = (Uint8 *)AcpiOsMapMemory(phys + 0xFF0, 0x20);
			KCHECK(mapped != nullptr);
			if (mapped) {
				KCHECK_EQ(mapped[0], 0xF0);
				KCHECK_EQ(mapped[0x1F], 0x0F);
				acpi_physical_address back = 0;
				KCHECK_EQ(AcpiOsGetPhysicalAddress(mapped + 0x10, &back), AE_OK);
				KCHECK_EQ(back, phys + 0x1000);
				AcpiOsUnmapMemory(mapped, 0x20);
				KCHECK_EQ(MM_GetPhysAddr(mapped), 0);
			}

			// A range shorter than a table header at the page end: the
			// header's worth is mapped, and all of it goes again.
			Uint8 *shortMap = (Uint8 *)AcpiOsMapMemory(phys + 0xFF8, 8);
			KCHECK(shortMap != nullptr);
			if (shortMap) {
				KCHECK_EQ(shortMap[0x20], 0x18); // the next page's byte 0x18
				AcpiOsUnmapMemory(shortMap, 8);
				KCHECK_EQ(MM_GetPhysAddr(shortMap), 0);
				KCHECK_EQ(MM_GetPhysAddr(shortMap + 0x20), 0);
			}

			// Register widths, across the page end too.
			struct {
				Uint32 Offset;
				u32 Width;
				acpi_status Want;
				u64 Value;
			} const reads[] = {
			    {0x10, 8, AE_OK, 0x10},
			    {0x10, 16, AE_OK, 0x1110},
			    {0x10, 32, AE_OK, 0x13121110},
			    {0x10, 64, AE_OK, 0x1716151413121110ull},
			    {0xFFE, 32, AE_OK,
			     0x0100FFFEull}, // the next page is ours, not a temporary slot's
			    {0xFFC, 64, AE_OK, 0x03020100FFFEFDFCull},
			    {0x10, 24, AE_BAD_PARAMETER, 0x5A5A5A5A5A5A5A5Aull}, // left untouched
			    {0x10, 0, AE_BAD_PARAMETER, 0x5A5A5A5A5A5A5A5Aull},
			};
			for (const auto &r : reads) {
				u64 v = 0x5A5A5A5A5A5A5A5Aull;
				KCHECK_EQ(AcpiOsReadMemory(phys + r.Offset, &v, r.Width), r.Want);
				KCHECK_EQ(v, r.Value);
			}
			KCHECK_EQ(AcpiOsWriteMemory(phys + 0xFFC, 0x1122334455667788ull, 64), AE_OK);
			KCHECK_EQ(buf[0xFFC], 0x88);
			KCHECK_EQ(buf[0x1003], 0x11);
			KCHECK_EQ(buf[0x1004], 0x04);
			KCHECK_EQ(AcpiOsWriteMemory(phys + 0x20, 0xAB, 8), AE_OK);
			KCHECK_EQ(buf[0x20], 0xAB);
			KCHECK_EQ(buf[0x21], 0x21);
			KCHECK_EQ(AcpiOsWriteMemory(phys + 0x20, 0, 24), AE_BAD_PARAMETER);
			KCHECK_EQ(buf[0x20], 0xAB);
		}
	}
	{
		u64 v = 7;
		KCHECK_EQ(AcpiOsReadMemory(0x100000000ull, &v, 32), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsReadMemory(0xFFFFFFFE, &v, 32), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsWriteMemory(0xFFFFFFFFFFFFFFFCull, 0, 32), AE_BAD_PARAMETER);
		KCHECK_EQ(v, 7);
		// The BIOS data area through the low window: the COM1 base.
		KCHECK_EQ(AcpiOsReadMemory(0x400, &v, 16), AE_OK);
		KCHECK_EQ(v, 0x3F8);
	}
	KCHECK_EQ(AcpiOsGetPhysicalAddress(nullptr, nullptr), AE_BAD_PARAMETER);
	{
		acpi_physical_address p = 0;
		KCHECK_EQ(AcpiOsGetPhysicalAddress((void *)(MM_HWMAP_END - 0x1000), &p), AE_ERROR);
	}

	// ---- Ports and PCI configuration.
	{
		u32 v = 0;
		KCHECK_EQ(AcpiOsReadPort(0x10000, &v, 8), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsReadPort(0x100000060ull, &v, 8), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsReadPort(0x3F8, &v, 64), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsWritePort(0x10000, 0, 8), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsWritePort(0x80, 0, 24), AE_BAD_PARAMETER);
		// The CMOS index port reads back through both paths alike.
		KCHECK_EQ(AcpiOsReadPort(0x3FB, &v, 8), AE_OK); // COM1 line control
		KCHECK_EQ(v, inb(0x3FB));

		struct acpi_pci_id host = {0, 0, 0, 0};
		u64 w = 0;
		const Uint32 id = PCI_CfgReadDWord(PCI_CFG_ADDRESS(0, 0, 0, 0));
		KCHECK_EQ(AcpiOsReadPciConfiguration(&host, 0, &w, 32), AE_OK);
		KCHECK_EQ(w, id);
		KCHECK_EQ(AcpiOsReadPciConfiguration(&host, 2, &w, 16), AE_OK);
		KCHECK_EQ(w, id >> 16);
		KCHECK_EQ(AcpiOsReadPciConfiguration(&host, 1, &w, 8), AE_OK);
		KCHECK_EQ(w, (id >> 8) & 0xFF);
		KCHECK_EQ(AcpiOsReadPciConfiguration(&host, 0x100, &w, 8), AE_BAD_PARAMETER);
		KCHECK_EQ(AcpiOsReadPciConfiguration(&host, 1, &w, 16), AE_BAD_PARAMETER);
		struct acpi_pci_id far = {1, 0, 0, 0};
		KCHECK_EQ(AcpiOsReadPciConfiguration(&far, 0, &w, 32), AE_BAD_PARAMETER);
		struct acpi_pci_id bad = {0, 0, 32, 0};
		KCHECK_EQ(AcpiOsWritePciConfiguration(&bad, 0, 0, 32), AE_BAD_PARAMETER);
	}

	// ---- Interrupt handlers.
	KCHECK_EQ(AcpiOsInstallInterruptHandler(16, Handler, nullptr), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsInstallInterruptHandler(5, nullptr, nullptr), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsInstallInterruptHandler(5, Handler, nullptr), AE_OK);
	KCHECK_EQ(AcpiOsInstallInterruptHandler(5, Handler, nullptr), AE_ALREADY_EXISTS);
	KCHECK_EQ(AcpiOsInstallInterruptHandler(5, OtherHandler, nullptr), AE_ALREADY_EXISTS);
	KCHECK_EQ(AcpiOsRemoveInterruptHandler(5, OtherHandler), AE_NOT_EXIST);
	KCHECK_EQ(AcpiOsRemoveInterruptHandler(16, Handler), AE_BAD_PARAMETER);
	KCHECK_EQ(AcpiOsRemoveInterruptHandler(5, Handler), AE_OK);
	KCHECK_EQ(AcpiOsRemoveInterruptHandler(5, Handler), AE_NOT_EXIST);

	// ---- Locks, overrides, the rest.
	acpi_spinlock lock = nullptr;
	KCHECK_EQ(AcpiOsCreateLock(&lock), AE_OK);
	const acpi_cpu_flags flags = AcpiOsAcquireLock(lock);
	KCHECK(IS_LOCKED((tShortSpinlock *)lock));
	AcpiOsReleaseLock(lock, flags);
	KCHECK(!IS_LOCKED((tShortSpinlock *)lock));
	AcpiOsDeleteLock(lock);
	KCHECK_EQ(AcpiOsCreateLock(nullptr), AE_BAD_PARAMETER);
	struct acpi_table_header *table = (struct acpi_table_header *)1;
	KCHECK_EQ(AcpiOsTableOverride(nullptr, &table), AE_OK);
	KCHECK(table == nullptr);
	KCHECK_EQ(AcpiOsGetLine(nullptr, 0, nullptr), AE_NOT_IMPLEMENTED);
	KCHECK(AcpiOsReadable((void *)(KERNEL_BASE + 0x1000), 16));
	KCHECK(!AcpiOsReadable((void *)(MM_HWMAP_END - 0x1000), 16));
}

// The firmware global lock through the library: taking it sets the owned
// bit of the FACS word, letting go clears it.
KTEST_SUITE(acpiglock)
{
	struct acpi_table_header *facsHdr = nullptr;
	char facsSig[] = ACPI_SIG_FACS;
	if (ACPI_FAILURE(acpi_get_table(facsSig, 0, &facsHdr)) || !facsHdr) {
		LogF("ktest: acpiglock: no FACS\r\n");
		return;
	}
	auto *facs = (struct acpi_table_facs *)facsHdr;
	KCHECK_EQ(facs->global_lock & 3, 0);
	u32 handle = 0;
	KCHECK_EQ(acpi_acquire_global_lock(0xFFFF, &handle), AE_OK);
	KCHECK_EQ(facs->global_lock & 3, 2);
	KCHECK_EQ(acpi_release_global_lock(handle), AE_OK);
	KCHECK_EQ(facs->global_lock & 3, 0);
}

namespace
{

// A table header in our own memory, checksummed unless Broken.
void MakeTable(Uint8 *At, Uint32 Length, bool Broken)
{
	auto *h = (struct acpi_table_header *)At;
	memcpy(h->signature, "SSDT", 4);
	h->length = Length;
	h->revision = 1;
	memcpy(h->oem_id, "KOVRA ", 6);
	memcpy(h->oem_table_id, "HOSTILE ", 8);
	h->oem_revision = 1;
	memcpy(h->asl_compiler_id, "KTST", 4);
	h->asl_compiler_revision = 1;
	h->checksum = 0;
	const Uint32 sum = Length < sizeof(*h) ? Length : Length <= 0x1000 ? Length : sizeof(*h);
	h->checksum = (Uint8)(0x100 - ByteSum(At, sum)) + (Broken ? 1 : 0);
}

} // namespace

// Tables whose header lies about their length, sum or place: the library
// refuses what it cannot map and warns about the rest; the kernel never
// reads past what it mapped (a short table at a page end has its header
// mapped whole).
KTEST_SUITE(acpihostile)
{
	tPAddr phys = 0;
	auto *pages = (Uint8 *)MM_AllocDMA(2, 32, &phys);
	KCHECK(pages != nullptr);
	if (!pages)
		return;
	enum Want { kInstalled, kRefused, kEither };
	struct {
		Uint32 Offset;
		Uint32 Length;
		bool Broken;
		Want Result;
	} const cases[] = {
	    {0, sizeof(struct acpi_table_header), false, kInstalled},    // a header alone is an empty table
	    {0x100, sizeof(struct acpi_table_header), true, kInstalled}, // a bad sum is only a warning
	    {0xFF8, 8, false, kEither},           // shorter than its header, at the page end
	    {0xFE0, 0x40, false, kEither},        // across the page end
	    {0x200, 0xFFFFFF00, false, kRefused}, // far more than can be mapped
	    {0x300, 0x7FFFF000, false, kRefused},
	};
	for (const auto &c : cases) {
		memset(pages, 0, 0x2000);
		MakeTable(pages + c.Offset, c.Length, c.Broken);
		const acpi_status status = acpi_install_physical_table(phys + c.Offset);
		LogF("ktest: acpihostile +0x%x length 0x%x%s: status 0x%x\r\n", c.Offset, c.Length,
		     c.Broken ? " bad sum" : "", status);
		if (c.Result != kEither)
			KCHECK_EQ(ACPI_SUCCESS(status), c.Result == kInstalled);
	}
	// A header that would run past 4 GiB.
	KCHECK(ACPI_FAILURE(acpi_install_physical_table(0xFFFFFFF8)));
	KCHECK(ACPI_FAILURE(acpi_install_physical_table(0x100000000ull)));
}

namespace
{

volatile int giPowerButtons;
u32 PowerButton(void *)
{
	giPowerButtons = giPowerButtons + 1;
	return ACPI_INTERRUPT_HANDLED;
}

} // namespace

// The SCI end to end: the harness presses the power button (QMP
// system_powerdown); the board raises the SCI, the kernel's IRQ dispatch
// calls the library's handler through the proxy, and the library calls
// ours for the fixed event. Runs only when named (it needs the harness).
KTEST_REGISTER(acpisci, true)
{
	KCHECK_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, PowerButton, nullptr), AE_OK);
	LogF("ktest: acpisci: waiting for the power button\r\n");
	for (int i = 0; i < 1000 && giPowerButtons == 0; i++)
		Time_Delay(10);
	KCHECK_EQ(giPowerButtons, 1);
	KCHECK_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_POWER_BUTTON, PowerButton), AE_OK);
}
