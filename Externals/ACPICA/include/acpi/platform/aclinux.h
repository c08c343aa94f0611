/*
 * ACPICA's environment inside the Kovra kernel: 32-bit x86, freestanding,
 * the kernel's own C library functions, and the kernel's sleeping mutexes
 * (ACPI_OSL_MUTEX) rather than semaphores used as mutexes.
 *
 * The library picks this header by _LINUX; nothing here is Linux's. It is
 * included by acenv.h after the compiler header and before the defaults,
 * so everything set here wins over the library's fall-backs.
 */
#ifndef __ACLINUX_H__
#define __ACLINUX_H__

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define ACPI_USE_SYSTEM_CLIBRARY
#define ACPI_USE_DO_WHILE_0
/* The library's own object cache (utcache.c): the kernel has no slab. */
#define ACPI_USE_LOCAL_CACHE

#define ACPI_MACHINE_WIDTH 32
#define COMPILER_DEPENDENT_INT64 long long
#define COMPILER_DEPENDENT_UINT64 unsigned long long
/* 64-bit division goes through the kernel's __udivdi3/__umoddi3. */
#define ACPI_USE_NATIVE_DIVIDE
#define ACPI_USE_NATIVE_MATH64

/*
 * Physical addresses stay 64-bit (no ACPI_32BIT_PHYSICAL_ADDRESS): with
 * 32-bit ones an address near 4 GiB plus an offset wraps to 0 inside the
 * library, and the OS layer could not tell. The OS layer refuses whatever
 * ends above 4 GiB instead.
 */

#define ACPI_MUTEX_TYPE ACPI_OSL_MUTEX
/* AML PCI_Config regions reach the OS layer's PCI functions. */
#define ACPI_PCI_CONFIGURED

#define ACPI_TO_INTEGER(p) ((uintptr_t)(p))
#define ACPI_OFFSET(d, f) offsetof(d, f)

#define __iomem
#define __init

#define acpi_spinlock void *
#define acpi_cpu_flags unsigned long

#define ACPI_MSG_ERROR "ACPI Error: "
#define ACPI_MSG_EXCEPTION "ACPI Exception: "
#define ACPI_MSG_WARNING "ACPI Warning: "
#define ACPI_MSG_INFO "ACPI: "
#define ACPI_MSG_BIOS_ERROR "Firmware Error (ACPI): "
#define ACPI_MSG_BIOS_WARNING "Firmware Warning (ACPI): "

/* The firmware global lock, claimed and released by compare-and-exchange
 * on the FACS word (acglock.h). */
#include <acpi/platform/acglock.h>
#define ACPI_ACQUIRE_GLOBAL_LOCK(facs, acquired) \
	((acquired) = AcpiGlock_Acquire(&(facs)->global_lock))
#define ACPI_RELEASE_GLOBAL_LOCK(facs, pending) \
	((pending) = AcpiGlock_Release(&(facs)->global_lock))

#define ACPI_FLUSH_CPU_CACHE() __asm__ __volatile__("wbinvd" ::: "memory")

/*
 * The kernel's C library, as the kernel defines it (strncat returns
 * nothing there; the library never uses its result, nor memset's, which
 * is the end of the fill in this kernel).
 */
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *Dest, const void *Src, size_t Num);
void *memmove(void *Dest, const void *Src, size_t Num);
void *memset(void *Dest, int Val, size_t Num);
int memcmp(const void *A, const void *B, size_t Num);
size_t strlen(const char *S);
char *strcpy(char *Dest, const char *Src);
char *strncpy(char *Dest, const char *Src, size_t Max);
char *strcat(char *Dest, const char *Src);
void strncat(char *Dest, const char *Src, size_t Num);
int strcmp(const char *A, const char *B);
int strncmp(const char *A, const char *B, size_t Num);
char *strchr(const char *S, int C);
unsigned long strtoul(const char *S, char **End, int Base);
int isdigit(int C);
int isxdigit(int C);
int isspace(int C);
int isprint(int C);
int isalpha(int C);
int isupper(int C);
int islower(int C);
int toupper(int C);
int tolower(int C);
#ifdef __cplusplus
}
#endif

#endif /* __ACLINUX_H__ */
