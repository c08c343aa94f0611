/*
 * Signal numbers, fault kinds and the signal senders.
 *
 * Who may signal whom:
 *  - Threads_PostSignalTo and Threads_SignalGroup act for the calling
 *    thread's user: a sender whose process UID is not 0 reaches only
 *    processes of its own UID (refused ones get nothing and the error
 *    number becomes EPERM). Requests that come from user programs use these.
 *  - Threads_KernelSignalTo and Threads_KernelSignalGroup are the kernel's
 *    own notices and reach any process: the pseudo-terminals' SIGHUP,
 *    SIGINT and SIGWINCH to their controlling group use them. They may be
 *    called from interrupt context, where the running thread is unrelated
 *    to the sender and its UID means nothing.
 *  - Threads_PostSignal signals the caller itself (SIGPIPE to a writer).
 */
#pragma once

#include "kovra_types.h"
#include <threads.h>

KOVRA_EXTERN_C_BEGIN

enum eSignals {
	SIGNONE = 0,
	SIGHUP = 1,
	SIGINT = 2,
	SIGQUIT = 3,
	SIGILL = 4,
	_SIGNAL_5 = 5,
	SIGABRT = 6,
	_SIGNAL_7 = 7,
	SIGFPE = 8,
	SIGKILL = 9,
	_SIGNAL_10 = 10,
	SIGSEGV = 11,
	SIGALRM = 12,
	SIGTERM = 13,
	SIGUSR1 = 14,
	SIGUSR2 = 15,
	SIGSTOP = 16,
	SIGTSTP = 17,
	SIGTTIN = 18,
	SIGTTOU = 19,
	SIGPIPE = 20,
	SIGCHLD = 21,
	SIGWINCH = 22,
	NSIGNALS = 23
};

enum eFaultNumbers {
	FAULT_MISC = 0,
	FAULT_PAGE = 1,
	FAULT_ACCESS = 2,
	FAULT_DIV0 = 3,
	FAULT_OPCODE = 4,
	FAULT_FLOAT = 5
};

// Signals whose default handler ends the thread, as a bit set over numbers.
#define SIGNALS_DEFAULT_KILL 0x103B5Eu

// The kernel's own signals: no permission check.
extern void Threads_KernelSignalTo(tThread *Thread, int SignalNum);
extern void Threads_KernelSignalGroup(tPGID PGID, int Signal);

// Part of Threads_Fault: logs the handler and decides. True when Thread's
// user fault handler is to be entered (CurFaultNum is then Num); false
// when the thread is to be killed (no handler, or a fault while handling
// one).
extern bool Threads_int_TakeFault(tThread *Thread, int Num);

KOVRA_EXTERN_C_END
