/*
 * libkovra: the smallest system-call layer for Kovra programs (int 0xAC),
 * the start-up data crt0 takes from the stack, and a few freestanding
 * helpers (strings, a small formatter, debug output).
 */
#pragma once

#define KOVRA_USERLAND 1
#include <syscalls.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Everything a call leaves behind.
typedef struct {
	uint32_t eax; // result (low word)
	uint32_t edx; // high word of the result
	uint32_t ebx; // the thread's error number after the call
} ksys_t;

// A call with all six argument registers; the three result registers.
void ksys_full(ksys_t *Out, uint32_t Num, uint32_t A1, uint32_t A2, uint32_t A3, uint32_t A4, uint32_t A5,
               uint32_t A6);
static inline ksys_t ksys(uint32_t Num, uint32_t A1, uint32_t A2, uint32_t A3, uint32_t A4, uint32_t A5,
                          uint32_t A6)
{
	ksys_t r;
	ksys_full(&r, Num, A1, A2, A3, A4, A5, A6);
	return r;
}

// The error number the last call through the wrappers below left in EBX.
extern int k_errno;
uint32_t kcall(uint32_t Num, uint32_t A1, uint32_t A2, uint32_t A3, uint32_t A4, uint32_t A5, uint32_t A6);
uint64_t kcall64(uint32_t Num, uint32_t A1, uint32_t A2, uint32_t A3, uint32_t A4, uint32_t A5, uint32_t A6);

__attribute__((noreturn)) void sys_exit(int Status);
int sys_gettid(void);
uint64_t sys_gettime(void);
int sys_setuid(uint32_t Uid);
int sys_setfaulthandler(int (*Handler)(int Fault));
void sys_debug(const char *Text);
int sys_sendmsg(int Dest, int Length, const void *Data);

// Start-up data (crt0).
extern uint32_t gUserLoadBase;
// Registers at the program's first instruction: EAX ECX EDX EBX ESP EBP
// ESI EDI EFLAGS CS DS ES FS GS SS.
enum {
	START_EAX,
	START_ECX,
	START_EDX,
	START_EBX,
	START_ESP,
	START_EBP,
	START_ESI,
	START_EDI,
	START_EFLAGS,
	START_CS,
	START_DS,
	START_ES,
	START_FS,
	START_GS,
	START_SS,
	START_NUM
};
extern uint32_t gStartRegs[START_NUM];
int main(int argc, char **argv, char **envp);

// Freestanding helpers.
size_t k_strlen(const char *S);
int k_strcmp(const char *A, const char *B);
int k_strncmp(const char *A, const char *B, size_t N);
void *memset(void *D, int C, size_t N);
void *memcpy(void *D, const void *S, size_t N);
// Decimal or 0x-hexadecimal, with an optional minus sign.
uint32_t k_atou(const char *S);
// %d %i %u %x %X %p %s %c %% with an optional 0 flag and width, and the l
// and ll length modifiers for d, u and x.
int k_vsnprintf(char *Buf, size_t Size, const char *Fmt, va_list Args);
int k_snprintf(char *Buf, size_t Size, const char *Fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats and writes one line through the debug call.
void k_logf(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));

// A small xorshift generator.
uint32_t k_rand(uint32_t *State);

#ifdef __cplusplus
}
#endif
