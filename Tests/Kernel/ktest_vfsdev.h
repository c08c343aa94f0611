/*
 * Helpers of the device suites (core devices, information files, FIFOs,
 * IPC pipes, shared memory): the device modules started through their
 * records (the test image stops before System_Init, which would start
 * them), the caller's
 * user made another for a scope, whole reads of a file, lossless dumps of
 * what a read returned, and small worker records.
 */
#pragma once

#include "ktest.h"
#include "ktest_sync.h"
#include <coredevs.h>
#include <fs_devfs.h>
#include <modules.h>
#include <threads_int.h>
#include <vfs.h>
#include <vfs_int.h>

namespace kdev {

// Through their module records, as System_Init would: each is started
// once, later calls find it loaded. True when all five are.
inline bool EnsureDevices()
{
	const char *const mods[] = {"CoreDevs", "SysFS", "FIFO", "IPCPipe", "SHM"};
	bool ok = true;
	for (const char *m : mods)
		ok &= Modules_InitialiseBuiltin(m) == 0 && Module_IsLoaded(m);
	return ok;
}

// The calling process runs as another user for a scope. Nothing inside may
// let another thread of process zero run.
class [[nodiscard]] AsUser {
      public:
	AsUser(tUID Uid, tGID Gid) : m_Proc(Proc_GetCurThread()->Process), m_Uid(m_Proc->UID), m_Gid(m_Proc->GID)
	{
		m_Proc->UID = Uid;
		m_Proc->GID = Gid;
	}
	~AsUser()
	{
		m_Proc->UID = m_Uid;
		m_Proc->GID = m_Gid;
	}
	AsUser(const AsUser &) = delete;
	AsUser &operator=(const AsUser &) = delete;

      private:
	tProcess *m_Proc;
	tUID m_Uid;
	tGID m_Gid;
};

inline tVFS_Node *NodeOf(int FD)
{
	tVFS_Handle *h = VFS_GetHandle(FD);
	return h ? h->Node : nullptr;
}

// Prints Data as runs "HHxN,HHxN,..." after Prefix: lossless, and short for
// the long uniform reads of the byte-source devices.
inline void DumpRuns(const char *Prefix, const Uint8 *Data, size_t Length)
{
	char line[200];
	size_t pos = 0;
	for (size_t i = 0; i < Length;) {
		size_t j = i;
		while (j < Length && Data[j] == Data[i])
			j++;
		pos += snprintf(line + pos, sizeof line - pos, "%s%02xx%u", i ? "," : "", Data[i], (Uint)(j - i));
		if (pos >= sizeof line - 1)
			break;
		i = j;
	}
	line[pos < sizeof line ? pos : sizeof line - 1] = '\0';
	LogF("ktest: %s %s\r\n", Prefix, Length ? line : "-");
}

// Runs a one-shot job on a worker thread and keeps what it returned.
struct Job {
	int FD;
	size_t Length;
	const void *Src;
	void *Dest;
	int DelayMs;
	volatile size_t Result = 0;
	volatile int Errno = 0;
	volatile bool Done = false;
};

inline void ReadJob(void *Arg)
{
	Job *j = (Job *)Arg;
	if (j->DelayMs)
		Time_Delay(j->DelayMs);
	errno = 0;
	j->Result = VFS_Read(j->FD, j->Length, j->Dest);
	j->Errno = errno;
	j->Done = true;
}

inline void WriteJob(void *Arg)
{
	Job *j = (Job *)Arg;
	if (j->DelayMs)
		Time_Delay(j->DelayMs);
	errno = 0;
	j->Result = VFS_Write(j->FD, j->Length, j->Src);
	j->Errno = errno;
	j->Done = true;
}

// Whether a worker sleeps on its events (in a select, a blocked read or
// write) within a bounded number of yields.
inline bool Blocked(ksy::Worker &W) { return W.WaitState(THREAD_STAT_EVENTSLEEP); }

} // namespace kdev
