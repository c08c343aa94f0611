/*
 * Who owns a process group, for the pseudo-terminals' controlling group:
 * the terminal signals go out as the kernel's own, so a user may only aim
 * them at a group whose every process runs as that user.
 *
 * The process list is walked without a lock (one processor, thread code is
 * not preempted, processes are linked and unlinked with single stores).
 */
#include <threads_int.h>

extern "C" bool PTY_int_GroupOwnedBy(tPGID Group, tUID Uid)
{
	bool any = false;
	for (tProcess *proc = gAllProcesses; proc; proc = proc->Next) {
		if (proc->PGID != Group)
			continue;
		if (proc->UID != Uid)
			return false;
		any = true;
	}
	return any;
}
