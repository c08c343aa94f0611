/*
 * The kernel's side of ACPICA: the library's public interface, start-up,
 * and the operating-system services under their AcpiOs* names (aliases of
 * the acpi_os_* functions the library calls). Only the kernel includes
 * this; no ACPI interface reaches user programs.
 */
#pragma once

// The library's headers are C; as C++ they trip warnings of no consequence.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-parameter"
#pragma clang diagnostic ignored "-Wextern-c-compat"
extern "C" {
#include <acpi/acpi.h>
}
#pragma clang diagnostic pop

extern "C" {
// Starts the library: 0, or -1 when ACPI stays off (the reason is logged).
int ACPICA_Initialise(void);
extern acpi_physical_address gACPI_RSDPOverride;

// ACPICA's documented start-up runs this first, then AcpiInitializeTables, AcpiLoadTables and
// AcpiEnableSubsystem; each step builds on the one before.
acpi_status AcpiInitializeSubsystem(void);
acpi_status AcpiInitializeTables(struct acpi_table_desc *InitialTableArray, u32 InitialTableCount,
                                 u8 AllowResize);
acpi_status AcpiLoadTables(void);
acpi_status AcpiEnableSubsystem(u32 Flags);
acpi_status AcpiTerminate(void);
acpi_status AcpiFindRootPointer(acpi_physical_address *RsdpAddress);

acpi_status AcpiOsInitialize(void);
acpi_status AcpiOsTerminate(void);
// The library takes 0 as "no root pointer", and table initialisation then fails.
acpi_physical_address AcpiOsGetRootPointer(void);
acpi_status AcpiOsPredefinedOverride(const struct acpi_predefined_names *InitVal, acpi_string *NewVal);
acpi_status AcpiOsTableOverride(struct acpi_table_header *ExistingTable, struct acpi_table_header **NewTable);
acpi_status AcpiOsPhysicalTableOverride(struct acpi_table_header *ExistingTable,
                                        acpi_physical_address *NewAddress, u32 *NewTableLength);
// PlanMap decides how the range is reached. For example, 0x20 bytes at 0x100FF0 are widened to the
// 36 of a table header, end at 0x101014 and so need two pages, with offset 0xFF0 in the first.
void *AcpiOsMapMemory(acpi_physical_address PhysicalAddress, acpi_size Length);
void AcpiOsUnmapMemory(void *LogicalAddress, acpi_size Length);
acpi_status AcpiOsGetPhysicalAddress(void *LogicalAddress, acpi_physical_address *PhysicalAddress);
void *AcpiOsAllocate(acpi_size Size);
void AcpiOsFree(void *Memory);
u8 AcpiOsReadable(void *Pointer, acpi_size Length);
u8 AcpiOsWritable(void *Pointer, acpi_size Length);
acpi_thread_id AcpiOsGetThreadId(void);
// The library also calls this from its interrupt handler to defer work, so queueing must not
// sleep.
acpi_status AcpiOsExecute(acpi_execute_type Type, acpi_osd_exec_callback Function, void *Context);
void AcpiOsSleep(u64 Milliseconds);
void AcpiOsStall(u32 Microseconds);
// Waits for callbacks queued through AcpiOsExecute, so calling it from such a callback would wait
// for itself.
void AcpiOsWaitEventsComplete(void);
acpi_status AcpiOsCreateMutex(acpi_mutex *OutHandle);
void AcpiOsDeleteMutex(acpi_mutex Handle);
acpi_status AcpiOsAcquireMutex(acpi_mutex Handle, u16 Timeout);
void AcpiOsReleaseMutex(acpi_mutex Handle);
// SemaphoreMax translates the bounds: MaxUnits 0xFFFFFFFF becomes 0 (unbounded), while 1 with
// InitialUnits 2 gives -1.
acpi_status AcpiOsCreateSemaphore(u32 MaxUnits, u32 InitialUnits, acpi_semaphore *OutHandle);
acpi_status AcpiOsDeleteSemaphore(acpi_semaphore Handle);
// Timeout is in milliseconds; 0 only tries, and 0xFFFF waits without limit.
acpi_status AcpiOsWaitSemaphore(acpi_semaphore Handle, u32 Units, u16 Timeout);
acpi_status AcpiOsSignalSemaphore(acpi_semaphore Handle, u32 Units);
acpi_status AcpiOsCreateLock(acpi_spinlock *OutHandle);
void AcpiOsDeleteLock(acpi_spinlock Handle);
// The returned flags belong to this acquisition and must go back to AcpiOsReleaseLock.
acpi_cpu_flags AcpiOsAcquireLock(acpi_spinlock Handle);
void AcpiOsReleaseLock(acpi_spinlock Handle, acpi_cpu_flags Flags);
acpi_status AcpiOsInstallInterruptHandler(u32 InterruptLevel, acpi_osd_handler Handler, void *Context);
acpi_status AcpiOsRemoveInterruptHandler(u32 InterruptLevel, acpi_osd_handler Handler);
// Width is in bits. PlanAccess gives 32 bits at 0x100FFE two pages, because 0xFFE + 4 passes the
// page end.
acpi_status AcpiOsReadMemory(acpi_physical_address Address, u64 *Value, u32 Width);
acpi_status AcpiOsWriteMemory(acpi_physical_address Address, u64 Value, u32 Width);
// PortOk accepts 32 bits at port 0xFFFC but not at 0xFFFD, which would run past 0xFFFF.
acpi_status AcpiOsReadPort(acpi_io_address Address, u32 *Value, u32 Width);
acpi_status AcpiOsWritePort(acpi_io_address Address, u32 Value, u32 Width);
// PciAccessOk wants Reg aligned to the width: 0xFC suits 32 bits, but not 64.
acpi_status AcpiOsReadPciConfiguration(struct acpi_pci_id *PciId, u32 Reg, u64 *Value, u32 Width);
acpi_status AcpiOsWritePciConfiguration(struct acpi_pci_id *PciId, u32 Reg, u64 Value, u32 Width);
void AcpiOsPrintf(const char *Format, ...);
void AcpiOsVprintf(const char *Format, va_list Args);
void AcpiOsRedirectOutput(void *Destination);
// Counts in units of 100 ns.
u64 AcpiOsGetTimer(void);
acpi_status AcpiOsSignal(u32 Function, void *Info);
acpi_status AcpiOsGetLine(char *Buffer, u32 BufferLength, u32 *BytesRead);
acpi_status AcpiOsEnterSleep(u8 SleepState, u32 RegaValue, u32 RegbValue);

// Has the callback signature IRQ_AddHandler takes, whereas an acpi_osd_handler returns a status
// and gets only the context.
void ACPI_int_InterruptProxy(int IRQ, void *data);
}
