/*
 * ACPI: start-up of the ACPICA library and the operating-system services
 * it calls (acpi_os_*; the AcpiOs* names are aliases of the same code).
 *
 * Everything the library hands us comes from firmware tables or AML:
 * physical ranges, widths, ports, PCI addresses, semaphore counts. Each is
 * checked here before the kernel touches memory or hardware (acpi_osl.h
 * holds those decisions), so a broken table gives an error status, never
 * a fault. No interface of the library is reachable from user programs.
 *
 * Locking: the library's mutexes are heap tMutex records, its semaphores
 * heap tSemaphore records, its spin locks heap tShortSpinlock records.
 * glACPI_Interrupts guards the interrupt proxy table; glACPI_Deferred the
 * free list of calls deferred from interrupt handlers. Library interrupt
 * handlers run inside the kernel's IRQ dispatch with interrupts off. Timed
 * waits use heap timers: a worker's stack is mapped in address space 0
 * only, and timers are walked from interrupts in whatever space is current.
 */
#include <kovra.h>

#include <acpi_osl.h>
#include <acpica.h>
#include <archtime.h>
#include <desctab.h>
#include <mm_virt.h>
#include <mutex.h>
#include <pci_cfg.h>
#include <threads.h>
#include <timers.h>

using namespace acpiosl;

extern "C" {
// Physical address of the root table pointer to use instead of searching;
// 0 means search (nothing sets it).
acpi_physical_address gACPI_RSDPOverride;

acpi_osd_handler gaACPI_InterruptHandlers[16];
void *gaACPI_InterruptData[16];
int gaACPI_InterruptHandles[16];
}

namespace
{

tShortSpinlock glACPI_Interrupts;

constexpr u16 kWaitForever = 0xFFFF;

// ---- Calls deferred from interrupt handlers ---------------------------------------------
// A GPE or notify handler asks for work from the SCI handler, where no
// thread can be made (that needs the heap). Such a call takes a slot of a
// fixed pool and runs from the slot's own timer, armed to fire at once, on
// the timer callback thread; the slot is free again when the call returns.

struct DeferredCall {
	tTimer Timer;
	DeferredCall *NextFree;
	acpi_osd_exec_callback Function;
	void *Context;
};

constexpr int kDeferredSlots = 32;
DeferredCall gaACPI_DeferredPool[kDeferredSlots];
tShortSpinlock glACPI_Deferred;
DeferredCall *gpACPI_DeferredFree GUARDED_BY(glACPI_Deferred);

void RunDeferred(void *Slot)
{
	auto *call = (DeferredCall *)Slot;
	call->Function(call->Context);
	ShortLockGuard guard(&glACPI_Deferred);
	call->NextFree = gpACPI_DeferredFree;
	gpACPI_DeferredFree = call;
}

void InitDeferredPool()
{
	ShortLockGuard guard(&glACPI_Deferred);
	gpACPI_DeferredFree = nullptr;
	for (int i = 0; i < kDeferredSlots; i++) {
		DeferredCall *call = &gaACPI_DeferredPool[i];
		Time_InitTimer(&call->Timer, RunDeferred, call);
		call->NextFree = gpACPI_DeferredFree;
		gpACPI_DeferredFree = call;
	}
}

acpi_status QueueDeferred(acpi_osd_exec_callback Function, void *Context)
{
	DeferredCall *call;
	{
		ShortLockGuard guard(&glACPI_Deferred);
		call = gpACPI_DeferredFree;
		if (!call)
			return AE_NO_MEMORY;
		gpACPI_DeferredFree = call->NextFree;
	}
	call->Function = Function;
	call->Context = Context;
	Time_ScheduleTimer(&call->Timer, 0);
	return AE_OK;
}

// ---- Helpers ---------------------------------------------------------------------------

bool InterruptsOn()
{
	Uint32 flags;
	__asm__ __volatile__("pushf; pop %0" : "=r"(flags));
	return flags & EFLAGS_IF;
}

// Physical memory access of one register, through whichever mapping the
// address needs. AE_BAD_PARAMETER for a width or address the layer refuses.
template <typename Access> acpi_status WithPhysical(acpi_physical_address Address, u32 Width, Access Fn)
{
	const AccessKind kind = PlanAccess(Address, Width);
	const Uint32 offset = (Uint32)Address & (kPage - 1);
	const tPAddr page = (tPAddr)Address & ~(tPAddr)(kPage - 1);
	switch (kind) {
	case AccessKind::Refuse:
		return AE_BAD_PARAMETER;
	case AccessKind::LowWindow:
		Fn((volatile void *)(tVAddr)(KERNEL_BASE + (Uint32)Address));
		return AE_OK;
	case AccessKind::OnePage: {
		void *tmp = MM_MapTemp(page);
		Fn((volatile void *)((tVAddr)tmp + offset));
		MM_FreeTemp(tmp);
		return AE_OK;
	}
	case AccessKind::TwoPages: {
		void *hw = MM_MapHWPages(page, 2);
		if (!hw)
			return AE_NO_MEMORY;
		Fn((volatile void *)((tVAddr)hw + offset));
		MM_UnmapHWPages(hw, 2);
		return AE_OK;
	}
	}
	return AE_BAD_PARAMETER;
}

// The page count of a mapping made by acpi_os_map_memory, from the pointer
// it returned and the length asked for: the same plan as when it was made.
Uint32 MappedPages(void *Logical, acpi_size Length)
{
	const tPAddr phys = MM_GetPhysAddr(Logical);
	return phys ? PlanMap(phys, Length).Pages : 0;
}

bool InLowWindow(const void *Logical)
{
	const tVAddr va = (tVAddr)Logical;
	return va >= KERNEL_BASE && va < KERNEL_BASE + kLowWindowEnd;
}

} // namespace

extern "C" {

// ---- Start-up -------------------------------------------------------------------------

int ACPICA_Initialise(void)
{
	// AcpiDbgLevel. Built without debug output, what shows of it is the
	// ACPI_LV_DEBUG_OBJECT bit: AML's Store(x, Debug) is printed.
	acpi_dbg_level = 0x77FF4F;
	InitDeferredPool();

	const tTime start = now();
	acpi_status status = AcpiInitializeSubsystem();
	if (ACPI_FAILURE(status)) {
		Log_Error("ACPI", "AcpiInitializeSubsystem: %i", status);
		return -1;
	}
	status = AcpiInitializeTables(nullptr, 16, 0);
	if (ACPI_FAILURE(status)) {
		Log_Error("ACPI", "AcpiInitializeTables: %i", status);
	} else {
		status = AcpiLoadTables();
		if (ACPI_FAILURE(status)) {
			Log_Error("ACPI", "AcpiLoadTables: %i", status);
		} else {
			status = AcpiEnableSubsystem(ACPI_FULL_INITIALIZATION);
			if (ACPI_FAILURE(status))
				Log_Error("ACPI", "AcpiEnableSubsystem: %i", status);
		}
	}
	if (ACPI_FAILURE(status)) {
		AcpiTerminate();
		return -1;
	}
	Log_Debug("ACPI", "Subsystem enabled in %i ms", (int)(now() - start));
	return 0;
}

// The library's entry points under the names the kernel uses for them.
acpi_status AcpiInitializeSubsystem(void)
{
	return acpi_initialize_subsystem();
}
acpi_status AcpiInitializeTables(struct acpi_table_desc *InitialTableArray, u32 InitialTableCount,
                                 u8 AllowResize)
{
	return acpi_initialize_tables(InitialTableArray, InitialTableCount, AllowResize);
}
acpi_status AcpiLoadTables(void)
{
	return acpi_load_tables();
}
acpi_status AcpiEnableSubsystem(u32 Flags)
{
	return acpi_enable_subsystem(Flags);
}
acpi_status AcpiTerminate(void)
{
	return acpi_terminate();
}
acpi_status AcpiFindRootPointer(acpi_physical_address *RsdpAddress)
{
	return acpi_find_root_pointer(RsdpAddress);
}

// ---- Environment -----------------------------------------------------------------------

acpi_status acpi_os_initialize(void)
{
	return AE_OK;
}
acpi_status acpi_os_terminate(void)
{
	return AE_OK;
}

acpi_physical_address acpi_os_get_root_pointer(void)
{
	if (gACPI_RSDPOverride)
		return gACPI_RSDPOverride;
	acpi_physical_address addr = 0;
	if (ACPI_FAILURE(acpi_find_root_pointer(&addr)))
		return 0;
	return addr;
}

acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *, acpi_string *NewVal)
{
	if (NewVal)
		*NewVal = nullptr;
	return AE_OK;
}

acpi_status acpi_os_table_override(struct acpi_table_header *, struct acpi_table_header **NewTable)
{
	if (NewTable)
		*NewTable = nullptr;
	return AE_OK;
}

acpi_status acpi_os_physical_table_override(struct acpi_table_header *, acpi_physical_address *NewAddress,
                                            u32 *NewTableLength)
{
	if (NewAddress)
		*NewAddress = 0;
	if (NewTableLength)
		*NewTableLength = 0;
	return AE_OK;
}

// ---- Memory ----------------------------------------------------------------------------

void *acpi_os_map_memory(acpi_physical_address PhysicalAddress, acpi_size Length)
{
	const MapPlan plan = PlanMap(PhysicalAddress, Length);
	switch (plan.Kind) {
	case MapKind::Refuse:
		return nullptr;
	case MapKind::LowWindow:
		return (void *)(tVAddr)(KERNEL_BASE + plan.Offset);
	case MapKind::LowOverrun:
		Warning(
		    "%s:%i - %s: Assertion '(Length) <= ((1024*1024)-PhysicalAddress)' failed: 0x%x<=0x%x",
		    "arch/x86/acpica", 240, "AcpiOsMapMemory", Length, (Uint32)(kLowWindowEnd - plan.Offset));
		return nullptr;
	case MapKind::HWPages: {
		void *base = MM_MapHWPages(plan.FirstPage, plan.Pages);
		return base ? (void *)((tVAddr)base + plan.Offset) : nullptr;
	}
	}
	return nullptr;
}

void acpi_os_unmap_memory(void *LogicalAddress, acpi_size Length)
{
	if (!LogicalAddress || InLowWindow(LogicalAddress))
		return;
	const Uint32 pages = MappedPages(LogicalAddress, Length);
	if (pages)
		MM_UnmapHWPages(LogicalAddress, pages);
}

acpi_status acpi_os_get_physical_address(void *LogicalAddress, acpi_physical_address *PhysicalAddress)
{
	if (!LogicalAddress || !PhysicalAddress)
		return AE_BAD_PARAMETER;
	if (InLowWindow(LogicalAddress)) {
		*PhysicalAddress = (tVAddr)LogicalAddress - KERNEL_BASE;
		return AE_OK;
	}
	const tPAddr phys = MM_GetPhysAddr(LogicalAddress);
	if (!phys)
		return AE_ERROR;
	*PhysicalAddress = phys;
	return AE_OK;
}

void *acpi_os_allocate(acpi_size Size)
{
	return malloc(Size);
}
void acpi_os_free(void *Memory)
{
	free(Memory);
}

u8 acpi_os_readable(void *Pointer, acpi_size Length)
{
	return Length <= 0x7FFFFFFF && CheckMem(Pointer, (int)Length);
}
u8 acpi_os_writable(void *Pointer, acpi_size Length)
{
	return Length <= 0x7FFFFFFF && CheckMem(Pointer, (int)Length);
}

acpi_status acpi_os_read_memory(acpi_physical_address Address, u64 *Value, u32 Width)
{
	if (!Value)
		return AE_BAD_PARAMETER;
	u64 v = 0;
	const acpi_status status = WithPhysical(Address, Width, [&](volatile void *p) {
		switch (Width) {
		case 8:
			v = *(volatile Uint8 *)p;
			break;
		case 16:
			v = *(volatile Uint16 *)p;
			break;
		case 32:
			v = *(volatile Uint32 *)p;
			break;
		case 64:
			v = *(volatile Uint64 *)p;
			break;
		}
	});
	if (ACPI_SUCCESS(status))
		*Value = v;
	return status;
}

acpi_status acpi_os_write_memory(acpi_physical_address Address, u64 Value, u32 Width)
{
	return WithPhysical(Address, Width, [&](volatile void *p) {
		switch (Width) {
		case 8:
			*(volatile Uint8 *)p = (Uint8)Value;
			break;
		case 16:
			*(volatile Uint16 *)p = (Uint16)Value;
			break;
		case 32:
			*(volatile Uint32 *)p = (Uint32)Value;
			break;
		case 64:
			*(volatile Uint64 *)p = Value;
			break;
		}
	});
}

// ---- Threads and time ------------------------------------------------------------------

acpi_thread_id acpi_os_get_thread_id(void)
{
	return (acpi_thread_id)Threads_GetTID() + 1;
}

acpi_status acpi_os_execute(acpi_execute_type, acpi_osd_exec_callback Function, void *Context)
{
	if (!Function)
		return AE_BAD_PARAMETER;
	// A new thread needs the heap, which interrupt handlers may not use.
	if (Arch_InIRQ() || !InterruptsOn())
		return QueueDeferred(Function, Context);
	return Proc_SpawnWorker(Function, Context) ? AE_OK : AE_NO_MEMORY;
}

void acpi_os_wait_events_complete(void) {}

void acpi_os_sleep(u64 Milliseconds)
{
	Time_Delay(Milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : (int)Milliseconds);
}

void acpi_os_stall(u32 Microseconds)
{
	// Sleeping needs interrupts; with them off (a spin lock held, an
	// interrupt handler) the stall spins instead.
	if (Arch_InIRQ() || !InterruptsOn()) {
		while (Microseconds > 0) {
			const Uint16 step = Microseconds > 0xFFFF ? 0xFFFF : (Uint16)Microseconds;
			Time_MicroSleep(step);
			Microseconds -= step;
		}
		return;
	}
	Time_Delay((int)(((Uint64)Microseconds + 999) / 1000));
}

u64 acpi_os_get_timer(void)
{
	return (u64)now() * 10000;
}

// ---- Mutexes ------------------------------------------------------------------------------

acpi_status acpi_os_create_mutex(acpi_mutex *OutHandle)
{
	if (!OutHandle)
		return AE_BAD_PARAMETER;
	auto *mutex = (tMutex *)calloc(1, sizeof(tMutex));
	if (!mutex) {
		Log_Notice("ACPICA", "%s: malloc() fail", "AcpiOsCreateMutex");
		return AE_NO_MEMORY;
	}
	mutex->Name = "AcpiOsCreateMutex";
	*OutHandle = mutex;
	return AE_OK;
}

void acpi_os_delete_mutex(acpi_mutex Handle) NO_THREAD_SAFETY_ANALYSIS
{
	if (!Handle)
		return;
	Mutex_Acquire((tMutex *)Handle);
	free(Handle);
}

// The library tries with time-out 0 while it holds its interpreter lock and
// lets that go only on AE_TIME, so the time-out is honoured: 0 never
// blocks, 0xFFFF waits for ever, anything else at most that many ms.
acpi_status acpi_os_acquire_mutex(acpi_mutex Handle, u16 Timeout) NO_THREAD_SAFETY_ANALYSIS
{
	if (!Handle)
		return AE_BAD_PARAMETER;
	auto *mutex = (tMutex *)Handle;
	if (Timeout == kWaitForever) {
		Mutex_Acquire(mutex);
		return AE_OK;
	}
	// The clock is read only when the mutex is held by someone else.
	if (Mutex_TryAcquire(mutex))
		return AE_OK;
	const tTime deadline = now() + Timeout;
	for (;;) {
		if (Mutex_TryAcquire(mutex))
			return AE_OK;
		if (now() >= deadline)
			return AE_TIME;
		Time_Delay(1);
	}
}

void acpi_os_release_mutex(acpi_mutex Handle) NO_THREAD_SAFETY_ANALYSIS
{
	if (Handle)
		Mutex_Release((tMutex *)Handle);
}

// ---- Semaphores ---------------------------------------------------------------------------

acpi_status acpi_os_create_semaphore(u32 MaxUnits, u32 InitialUnits, acpi_semaphore *OutHandle)
{
	if (!OutHandle)
		return AE_BAD_PARAMETER;
	const int max = SemaphoreMax(MaxUnits, InitialUnits);
	if (max < 0)
		return AE_BAD_PARAMETER;
	auto *sem = (tSemaphore *)calloc(1, sizeof(tSemaphore));
	if (!sem) {
		Log_Notice("ACPICA", "%s: malloc() fail", "AcpiOsCreateSemaphore");
		return AE_NO_MEMORY;
	}
	Semaphore_Init(sem, (int)InitialUnits, max, "AcpiOsCreateSemaphore", "");
	*OutHandle = sem;
	return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore Handle)
{
	if (!Handle)
		return AE_BAD_PARAMETER;
	free(Handle);
	return AE_OK;
}

acpi_status acpi_os_wait_semaphore(acpi_semaphore Handle, u32 Units, u16 Timeout) NO_THREAD_SAFETY_ANALYSIS
{
	if (!Handle || Units > 0x7FFFFFFF)
		return AE_BAD_PARAMETER;
	auto *sem = (tSemaphore *)Handle;
	const int want = (int)Units;
	if (want == 0)
		return AE_OK;
	if (Timeout == 0)
		return Semaphore_TryWait(sem, want) ? AE_OK : AE_TIME;

	if (Timeout == kWaitForever) {
		for (int taken = 0; taken < want;)
			taken += Semaphore_WaitAtLeastOne(sem, want - taken);
		return AE_OK;
	}

	// A heap timer: this thread's stack may be mapped in one address space
	// only, and timers are walked from interrupts in any.
	tTimer *timer = Time_AllocateTimer(nullptr, nullptr);
	if (!timer)
		return AE_NO_MEMORY;
	const tTime deadline = now() + Timeout;
	int taken = 0;
	while (taken < want) {
		const tTime left = deadline - now();
		if (left <= 0)
			break;
		taken += Semaphore_WaitTimed(sem, want - taken, timer, (int)left);
	}
	Time_FreeTimer(timer);
	if (taken == want)
		return AE_OK;
	if (taken)
		Semaphore_SignalFromIRQ(sem, taken); // all or nothing
	return AE_TIME;
}

// Never sleeps (the library signals with spin locks held): units that do
// not fit below the bound are refused with AE_LIMIT.
acpi_status acpi_os_signal_semaphore(acpi_semaphore Handle, u32 Units)
{
	if (!Handle || Units > 0x7FFFFFFF)
		return AE_BAD_PARAMETER;
	const int added = Semaphore_SignalFromIRQ((tSemaphore *)Handle, (int)Units);
	return added == (int)Units ? AE_OK : AE_LIMIT;
}

// ---- Spin locks ---------------------------------------------------------------------------

acpi_status acpi_os_create_lock(acpi_spinlock *OutHandle)
{
	if (!OutHandle)
		return AE_BAD_PARAMETER;
	void *lock = calloc(1, sizeof(tShortSpinlock));
	if (!lock)
		return AE_NO_MEMORY;
	*OutHandle = lock;
	return AE_OK;
}

void acpi_os_delete_lock(acpi_spinlock Handle)
{
	free(Handle);
}

acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock Handle) NO_THREAD_SAFETY_ANALYSIS
{
	SHORTLOCK((tShortSpinlock *)Handle);
	return 0;
}

void acpi_os_release_lock(acpi_spinlock Handle, acpi_cpu_flags) NO_THREAD_SAFETY_ANALYSIS
{
	SHORTREL((tShortSpinlock *)Handle);
}

// ---- Interrupts ---------------------------------------------------------------------------

void ACPI_int_InterruptProxy(int IRQ, void *)
{
	if (IRQ < 0 || IRQ >= 16)
		return;
	acpi_osd_handler handler;
	void *data;
	{
		ShortLockGuard guard(&glACPI_Interrupts);
		handler = gaACPI_InterruptHandlers[IRQ];
		data = gaACPI_InterruptData[IRQ];
	}
	if (handler)
		handler(data);
}

acpi_status acpi_os_install_interrupt_handler(u32 InterruptLevel, acpi_osd_handler Handler, void *Context)
{
	if (!Handler || InterruptLevel > 15)
		return AE_BAD_PARAMETER;
	{
		ShortLockGuard guard(&glACPI_Interrupts);
		if (gaACPI_InterruptHandlers[InterruptLevel])
			return AE_ALREADY_EXISTS;
		gaACPI_InterruptHandlers[InterruptLevel] = Handler;
		gaACPI_InterruptData[InterruptLevel] = Context;
	}
	const int handle = IRQ_AddHandler((int)InterruptLevel, ACPI_int_InterruptProxy, nullptr);
	ShortLockGuard guard(&glACPI_Interrupts);
	if (handle < 0) {
		gaACPI_InterruptHandlers[InterruptLevel] = nullptr;
		gaACPI_InterruptData[InterruptLevel] = nullptr;
		return AE_ERROR;
	}
	gaACPI_InterruptHandles[InterruptLevel] = handle;
	return AE_OK;
}

acpi_status acpi_os_remove_interrupt_handler(u32 InterruptLevel, acpi_osd_handler Handler)
{
	if (!Handler || InterruptLevel > 15)
		return AE_BAD_PARAMETER;
	int handle;
	{
		ShortLockGuard guard(&glACPI_Interrupts);
		if (gaACPI_InterruptHandlers[InterruptLevel] != Handler)
			return AE_NOT_EXIST;
		gaACPI_InterruptHandlers[InterruptLevel] = nullptr;
		gaACPI_InterruptData[InterruptLevel] = nullptr;
		handle = gaACPI_InterruptHandles[InterruptLevel];
	}
	IRQ_RemHandler(handle);
	return AE_OK;
}

// ---- Ports and PCI configuration ----------------------------------------------------------

acpi_status acpi_os_read_port(acpi_io_address Address, u32 *Value, u32 Width)
{
	if (!Value || !PortOk(Address, Width))
		return AE_BAD_PARAMETER;
	const Uint16 port = (Uint16)Address;
	switch (Width) {
	case 8:
		*Value = inb(port);
		break;
	case 16:
		*Value = inw(port);
		break;
	default:
		*Value = ind(port);
		break;
	}
	return AE_OK;
}

acpi_status acpi_os_write_port(acpi_io_address Address, u32 Value, u32 Width)
{
	if (!PortOk(Address, Width))
		return AE_BAD_PARAMETER;
	const Uint16 port = (Uint16)Address;
	switch (Width) {
	case 8:
		outb(port, (Uint8)Value);
		break;
	case 16:
		outw(port, (Uint16)Value);
		break;
	default:
		outd(port, Value);
		break;
	}
	return AE_OK;
}

acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *PciId, u32 Reg, u64 *Value, u32 Width)
{
	if (!PciId || !Value ||
	    !PciAccessOk(PciId->segment, PciId->bus, PciId->device, PciId->function, Reg, Width))
		return AE_BAD_PARAMETER;
	const Uint32 base = PCI_CFG_ADDRESS(PciId->bus, PciId->device, PciId->function, 0);
	if (Width == 64) {
		*Value = PCI_CfgReadDWord(base | Reg) | (u64)PCI_CfgReadDWord(base | (Reg + 4)) << 32;
		return AE_OK;
	}
	const Uint32 dword = PCI_CfgReadDWord(base | (Reg & 0xFC));
	const Uint32 shifted = dword >> ((Reg & 3) * 8);
	*Value = Width == 32 ? shifted : shifted & ((1u << Width) - 1);
	return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *PciId, u32 Reg, u64 Value, u32 Width)
{
	if (!PciId || !PciAccessOk(PciId->segment, PciId->bus, PciId->device, PciId->function, Reg, Width))
		return AE_BAD_PARAMETER;
	const Uint32 base = PCI_CFG_ADDRESS(PciId->bus, PciId->device, PciId->function, 0);
	if (Width == 64) {
		PCI_CfgWriteDWord(base | Reg, (Uint32)Value);
		PCI_CfgWriteDWord(base | (Reg + 4), (Uint32)(Value >> 32));
		return AE_OK;
	}
	if (Width == 32) {
		PCI_CfgWriteDWord(base | Reg, (Uint32)Value);
		return AE_OK;
	}
	const Uint32 addr = base | (Reg & 0xFC);
	const Uint32 shift = (Reg & 3) * 8;
	const Uint32 mask = ((1u << Width) - 1) << shift;
	const Uint32 dword = PCI_CfgReadDWord(addr);
	PCI_CfgWriteDWord(addr, (dword & ~mask) | (((Uint32)Value << shift) & mask));
	return AE_OK;
}

// ---- Output and signals -------------------------------------------------------------------

void acpi_os_vprintf(const char *Format, va_list Args)
{
	LogFV(Format, Args);
}

void acpi_os_printf(const char *Format, ...)
{
	va_list args;
	va_start(args, Format);
	LogFV(Format, args);
	va_end(args);
}

void acpi_os_redirect_output(void *) {}

acpi_status acpi_os_signal(u32 Function, void *Info)
{
	switch (Function) {
	case ACPI_SIGNAL_FATAL: {
		const auto *fatal = (const struct acpi_signal_fatal_info *)Info;
		if (fatal)
			Log_Error("ACPI AML", "Fatal %x %x %x", fatal->type, fatal->code, fatal->argument);
		break;
	}
	case ACPI_SIGNAL_BREAKPOINT:
		Log_Notice("ACPI AML", "Breakpoint %s", Info ? (const char *)Info : "");
		break;
	}
	return AE_OK;
}

acpi_status acpi_os_get_line(char *, u32, u32 *)
{
	Warning("'%s' unimplemented", "AcpiOsGetLine");
	return AE_NOT_IMPLEMENTED;
}

acpi_status acpi_os_enter_sleep(u8, u32, u32)
{
	return AE_OK;
}

// ---- The AcpiOs* names --------------------------------------------------------------------
#define KOVRA_ACPI_ALIAS(name, target) __typeof__(target) name __attribute__((alias(#target)))
KOVRA_ACPI_ALIAS(AcpiOsInitialize, acpi_os_initialize);
KOVRA_ACPI_ALIAS(AcpiOsTerminate, acpi_os_terminate);
KOVRA_ACPI_ALIAS(AcpiOsGetRootPointer, acpi_os_get_root_pointer);
KOVRA_ACPI_ALIAS(AcpiOsPredefinedOverride, acpi_os_predefined_override);
KOVRA_ACPI_ALIAS(AcpiOsTableOverride, acpi_os_table_override);
KOVRA_ACPI_ALIAS(AcpiOsPhysicalTableOverride, acpi_os_physical_table_override);
KOVRA_ACPI_ALIAS(AcpiOsMapMemory, acpi_os_map_memory);
KOVRA_ACPI_ALIAS(AcpiOsUnmapMemory, acpi_os_unmap_memory);
KOVRA_ACPI_ALIAS(AcpiOsGetPhysicalAddress, acpi_os_get_physical_address);
KOVRA_ACPI_ALIAS(AcpiOsAllocate, acpi_os_allocate);
KOVRA_ACPI_ALIAS(AcpiOsFree, acpi_os_free);
KOVRA_ACPI_ALIAS(AcpiOsReadable, acpi_os_readable);
KOVRA_ACPI_ALIAS(AcpiOsWritable, acpi_os_writable);
KOVRA_ACPI_ALIAS(AcpiOsGetThreadId, acpi_os_get_thread_id);
KOVRA_ACPI_ALIAS(AcpiOsExecute, acpi_os_execute);
KOVRA_ACPI_ALIAS(AcpiOsSleep, acpi_os_sleep);
KOVRA_ACPI_ALIAS(AcpiOsStall, acpi_os_stall);
KOVRA_ACPI_ALIAS(AcpiOsWaitEventsComplete, acpi_os_wait_events_complete);
KOVRA_ACPI_ALIAS(AcpiOsCreateMutex, acpi_os_create_mutex);
KOVRA_ACPI_ALIAS(AcpiOsDeleteMutex, acpi_os_delete_mutex);
KOVRA_ACPI_ALIAS(AcpiOsAcquireMutex, acpi_os_acquire_mutex);
KOVRA_ACPI_ALIAS(AcpiOsReleaseMutex, acpi_os_release_mutex);
KOVRA_ACPI_ALIAS(AcpiOsCreateSemaphore, acpi_os_create_semaphore);
KOVRA_ACPI_ALIAS(AcpiOsDeleteSemaphore, acpi_os_delete_semaphore);
KOVRA_ACPI_ALIAS(AcpiOsWaitSemaphore, acpi_os_wait_semaphore);
KOVRA_ACPI_ALIAS(AcpiOsSignalSemaphore, acpi_os_signal_semaphore);
KOVRA_ACPI_ALIAS(AcpiOsCreateLock, acpi_os_create_lock);
KOVRA_ACPI_ALIAS(AcpiOsDeleteLock, acpi_os_delete_lock);
KOVRA_ACPI_ALIAS(AcpiOsAcquireLock, acpi_os_acquire_lock);
KOVRA_ACPI_ALIAS(AcpiOsReleaseLock, acpi_os_release_lock);
KOVRA_ACPI_ALIAS(AcpiOsInstallInterruptHandler, acpi_os_install_interrupt_handler);
KOVRA_ACPI_ALIAS(AcpiOsRemoveInterruptHandler, acpi_os_remove_interrupt_handler);
KOVRA_ACPI_ALIAS(AcpiOsReadMemory, acpi_os_read_memory);
KOVRA_ACPI_ALIAS(AcpiOsWriteMemory, acpi_os_write_memory);
KOVRA_ACPI_ALIAS(AcpiOsReadPort, acpi_os_read_port);
KOVRA_ACPI_ALIAS(AcpiOsWritePort, acpi_os_write_port);
KOVRA_ACPI_ALIAS(AcpiOsReadPciConfiguration, acpi_os_read_pci_configuration);
KOVRA_ACPI_ALIAS(AcpiOsWritePciConfiguration, acpi_os_write_pci_configuration);
KOVRA_ACPI_ALIAS(AcpiOsPrintf, acpi_os_printf);
KOVRA_ACPI_ALIAS(AcpiOsVprintf, acpi_os_vprintf);
KOVRA_ACPI_ALIAS(AcpiOsRedirectOutput, acpi_os_redirect_output);
KOVRA_ACPI_ALIAS(AcpiOsGetTimer, acpi_os_get_timer);
KOVRA_ACPI_ALIAS(AcpiOsSignal, acpi_os_signal);
KOVRA_ACPI_ALIAS(AcpiOsGetLine, acpi_os_get_line);
KOVRA_ACPI_ALIAS(AcpiOsEnterSleep, acpi_os_enter_sleep);
#undef KOVRA_ACPI_ALIAS

} // extern "C"
