/*
 * Pseudo-terminals under /Devices/pts.
 *
 * Each PTY is one heap block (record, then its name). Its client node is
 * the terminal device programs open; its server is either an in-kernel back
 * end (callbacks, input through PTY_SendInput) or a node opened from
 * "ptmx" that a program reads output from and writes input into.
 *
 * Input path: server bytes pass the line discipline (PTY_int_SendInput),
 * which edits the line in LineData and delivers whole lines (or, outside
 * canonical mode, every byte) into the input ring that client
 * reads drain. Output path: client writes go to the back end's OutputFcn,
 * or into the 1024-byte output ring that server reads drain.
 *
 * Interrupt context: the keyboard and serial interrupts feed input, so the
 * discipline and everything it calls never sleep or allocate. InputMutex
 * (a short spinlock) guards the input ring, the line being edited and
 * HasHitEOF; each discipline step runs under it and its effects (readiness
 * marks, echo, signals) run after it is dropped, so no callback is ever
 * entered with it held. OutputMutex guards the output ring positions,
 * which both client writes and echoes move. Neither lock is held across a
 * copy to or from user memory: copies go through a small stack buffer.
 *
 * The two name lists are guarded by their reader-writer locks (thread
 * context only). Client node references count opens; a "ptmx" PTY is freed
 * when its server node and its client node both have none left.
 */
#include <kovra.h>
#include <modules.h>
#include <fs_devfs.h>
#include <pty.h>
#include <signals.h>
#include <threads.h>
#include <vfs.h>
#include <vfs_static.h>
#include <mm_virt.h>

// True when a process group exists and every process in it runs as Uid
// (pty_pgrp.cpp).
extern "C" bool PTY_int_GroupOwnedBy(tPGID Group, tUID Uid);

extern "C" {
int PTY_Install(char **Arguments);
tVFS_Node *PTY_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
int PTY_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
void PTY_ReferenceClient(tVFS_Node *Node);
void PTY_CloseClient(tVFS_Node *Node);
void PTY_CloseServer(tVFS_Node *Node);
int PTY_IOCtl(tVFS_Node *Node, int ID, void *Data);
size_t PTY_ReadClient(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t PTY_WriteClient(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
size_t PTY_ReadServer(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);
size_t PTY_WriteServer(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags);
size_t PTY_int_SendInput(tPTY *PTY, const char *Input, size_t Length);
size_t PTY_int_WriteInput(tPTY *PTY, const char *Input, size_t Length);
size_t _rb_write(void *buf, size_t buflen, int *rd, int *wr, const void *data, size_t len);
size_t _rb_read(void *buf, size_t buflen, int *rd, int *wr, void *data, size_t len);

tPTY *gpPTY_FirstNumPTY;
int giPTY_NumCount;
tRWLock glPTY_NumPTYs;
tPTY *gpPTY_FirstNamedPTY;
int giPTY_NamedCount;
tRWLock glPTY_NamedPTYs;
}

namespace
{

constexpr int kInMask = PTY_INPUT_RING_SIZE - 1;
constexpr int kOutMask = PTY_OUTPUT_RING_SIZE - 1;
static_assert((PTY_INPUT_RING_SIZE & kInMask) == 0 && (PTY_OUTPUT_RING_SIZE & kOutMask) == 0);
// Bounce buffer for copies between user memory and the rings.
constexpr size_t kChunk = 256;
// Longest echo of one discipline step: a word erase of a full line.
constexpr size_t kMaxEcho = PTY_LINE_SIZE + 8;

inline int InFree(const tPTY *p)
{
	return (p->InputReadPos - p->InputWritePos - 1) & kInMask;
}
inline int InFill(const tPTY *p)
{
	return (p->InputWritePos - p->InputReadPos) & kInMask;
}
inline int OutFill(const tPTY *p)
{
	return (p->OutputWritePos - p->OutputReadPos) & kOutMask;
}
inline bool InFull(const tPTY *p)
{
	return (p->InputWritePos + 1) % PTY_INPUT_RING_SIZE == p->InputReadPos;
}
inline bool OutFull(const tPTY *p)
{
	return (p->OutputWritePos + 1) % PTY_OUTPUT_RING_SIZE == p->OutputReadPos;
}
inline size_t Min(size_t a, size_t b)
{
	return a < b ? a : b;
}

inline bool ServerGone(const tPTY *p)
{
	return p->ServerNode && p->ServerNode->ReferenceCount <= 0;
}

// What one step of the discipline asks for once InputMutex is dropped.
struct StepEffects {
	bool Delivered = false; // the input ring took a line (or an empty one)
	bool Dropped = false;   // some of it did not fit
	int Signal = 0;
	size_t EchoLen = 0;
	char Echo[kMaxEcho];

	void Add(const char *Data, size_t Len)
	{
		const size_t n = Min(Len, kMaxEcho - EchoLen);
		memcpy(Echo + EchoLen, Data, n);
		EchoLen += n;
	}
};

// Stores what fits; the caller holds InputMutex. Whole: a chunk that could
// ever fit is stored entirely or not at all (raw key events, escapes).
size_t StoreInputLocked(tPTY *p, const char *Data, size_t Len, bool Whole)
{
	const size_t room = (size_t)InFree(p);
	if (Whole && Len > room && Len < PTY_INPUT_RING_SIZE)
		return 0;
	return _rb_write(p->InputData, PTY_INPUT_RING_SIZE, &p->InputReadPos, &p->InputWritePos, Data, Len);
}

void DeliverLocked(tPTY *p, const char *Data, size_t Len, StepEffects &Fx)
{
	if (StoreInputLocked(p, Data, Len, false) < Len)
		Fx.Dropped = true;
	Fx.Delivered = true;
}

void AppendLocked(tPTY *p, char Ch, StepEffects &Fx)
{
	// A full line goes out as it is and the byte starts the next one.
	if (p->LineLength >= PTY_LINE_SIZE) {
		DeliverLocked(p, p->LineData, PTY_LINE_SIZE, Fx);
		p->LineLength = 0;
	}
	p->LineData[p->LineLength++] = Ch;
}

// One canonical step on Input[0] (and a literal byte after 0x15).
size_t CanonStepLocked(tPTY *p, const char *Input, size_t Length, StepEffects &Fx)
{
	const bool echo = p->Mode.InputMode & PTY_INPUT_ECHO;
	const char ch = Input[0];

	// The byte after a 0x15 that ended an earlier chunk.
	if (p->LiteralNext) {
		p->LiteralNext = 0;
		AppendLocked(p, ch, Fx);
		if (echo)
			Fx.Add(&ch, 1);
		return 1;
	}

	switch (ch) {
	case 0x00:
	case 0x0A:
		AppendLocked(p, '\n', Fx);
		DeliverLocked(p, p->LineData, (size_t)p->LineLength, Fx);
		p->LineLength = 0;
		if (echo)
			Fx.Add(&ch, 1);
		return 1;
	case 0x03:
		if (p->ControllingProcGroup)
			Fx.Signal = SIGINT;
		return 1;
	case 0x04:
		if (p->LineLength == 0)
			p->HasHitEOF = 1;
		DeliverLocked(p, p->LineData, (size_t)p->LineLength, Fx);
		p->LineLength = 0;
		return 1;
	case 0x08:
		if (p->LineLength > 0) {
			p->LineLength--;
			Fx.Add("\b \b", 3);
		}
		return 1;
	case 0x14:
		Fx.Add("\033[2K\033[0G", 8);
		p->LineLength = 0;
		return 1;
	case 0x15:
		// Keyboards send one byte at a time: the literal may come next call.
		if (Length < 2) {
			p->LiteralNext = 1;
			return 1;
		}
		AppendLocked(p, Input[1], Fx);
		if (echo)
			Fx.Add(&Input[1], 1);
		return 2;
	case 0x16:
		// Every byte taken off the line is also taken off the screen,
		// the separator that ends the word included.
		while (p->LineLength > 0) {
			const char last = p->LineData[--p->LineLength];
			Fx.Add("\b", 1);
			if (!isalnum((unsigned char)last))
				break;
		}
		Fx.Add("\033[K", 3);
		return 1;
	default:
		AppendLocked(p, ch, Fx);
		if (echo)
			Fx.Add(&ch, 1);
		return 1;
	}
}

// Readiness marks change under the ring's lock, so a reader clearing a
// mark and a writer setting it can never leave it stale. (The marks take
// the select layer's spinlock inside the ring lock; nothing takes them the
// other way round.)
void MarkInputLocked(tPTY *p, bool Delivered, bool Dropped)
{
	if (Delivered)
		VFS_MarkAvaliable(&p->ClientNode, 1);
	if (Dropped && p->ServerNode)
		VFS_MarkFull(p->ServerNode, 1);
}

void MarkOutputLocked(tPTY *p)
{
	if (p->ServerNode && OutFill(p))
		VFS_MarkAvaliable(p->ServerNode, 1);
	if (OutFull(p))
		VFS_MarkFull(&p->ClientNode, 1);
}

// An echo is a client write that never blocks and never signals: it runs
// in the interrupt or in the server's thread, not the client's.
void Echo(tPTY *p, const char *Data, size_t Len)
{
	if (Len == 0)
		return;
	if (p->OutputFcn) {
		p->OutputFcn(p->OutputHandle, Len, Data);
		return;
	}
	ShortLockGuard guard(&p->OutputMutex);
	_rb_write(p->OutputData, PTY_OUTPUT_RING_SIZE, &p->OutputReadPos, &p->OutputWritePos, Data, Len);
	MarkOutputLocked(p);
}

void SignalGroup(tPTY *p, int Signal)
{
	const tPGID group = p->ControllingProcGroup;
	if (group)
		Threads_KernelSignalGroup(group, Signal);
}

// The pass-through branches; Whole for in-kernel back ends (see StoreInputLocked).
size_t PassThrough(tPTY *p, const char *Input, size_t Length, bool Whole, bool EchoIt)
{
	size_t stored;
	{
		ShortLockGuard guard(&p->InputMutex);
		stored = StoreInputLocked(p, Input, Length, Whole);
		MarkInputLocked(p, stored > 0, stored < Length);
	}
	if (EchoIt)
		Echo(p, Input, stored);
	return stored;
}

size_t SendStep(tPTY *p, const char *Input, size_t Length, bool Whole)
{
	if (Length == 0)
		return 0;
	const Uint32 in = p->Mode.InputMode;
	if ((p->Mode.OutputMode & 3) != TERM_MODE_TEXT || (in & PTY_INPUT_RAW))
		return PassThrough(p, Input, Length, Whole, false);
	if (!(in & PTY_INPUT_CANON))
		return PassThrough(p, Input, Length, Whole, in & PTY_INPUT_ECHO);

	StepEffects fx;
	size_t used;
	{
		ShortLockGuard guard(&p->InputMutex);
		used = CanonStepLocked(p, Input, Length, fx);
		MarkInputLocked(p, fx.Delivered, fx.Dropped);
	}
	Echo(p, fx.Echo, fx.EchoLen);
	if (fx.Signal)
		SignalGroup(p, fx.Signal);
	return used;
}

// Feeds until done, the client's output is full, or a pass takes nothing
// (a full input ring outside canonical mode): never spins.
size_t Feed(tPTY *p, const char *Input, size_t Length, bool Whole)
{
	size_t done = 0;
	while (done < Length && !p->ClientNode.BufferFull) {
		const size_t n = SendStep(p, Input + done, Length - done, Whole);
		if (n == 0)
			break;
		done += n;
	}
	return done;
}

// ---- Names -------------------------------------------------------------------------

// A name strtol reads whole as a nonzero number: the number, else 0.
long NumberName(const char *Name)
{
	if (!Name[0])
		return 0;
	char *end = nullptr;
	const int saved = errno;
	const long v = strtol(Name, &end, 10);
	errno = saved;
	return (end && *end == '\0') ? v : 0;
}

bool AllDigits(const char *s, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

// Names become directory entries and log text: bounded, no path
// separators, no control bytes, not "." or "..".
bool NameAcceptable(const char *Name, size_t Len)
{
	if (Len > PTY_MAX_NAME)
		return false;
	if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0 || strcmp(Name, "ptmx") == 0)
		return false;
	for (size_t i = 0; i < Len; i++) {
		const unsigned char c = (unsigned char)Name[i];
		if (c == '/' || c < 0x20 || c == 0x7F)
			return false;
	}
	return true;
}

tPTY *AllocPTY(const char *Name, size_t Len)
{
	tPTY *p = (tPTY *)calloc(1, sizeof(tPTY) + Len + 1);
	if (!p) {
		errno = ENOMEM;
		return nullptr;
	}
	p->Name = (char *)(p + 1);
	memcpy(p->Name, Name, Len);
	p->Name[Len] = '\0';
	return p;
}

// Lowest number from 1 up that no numbered PTY holds; *Prev is the entry
// to insert after (NULL: at the head).
int PickNumber(tPTY **Prev)
{
	int num = 1;
	tPTY *prev = nullptr;
	for (tPTY *cur = gpPTY_FirstNumPTY; cur && cur->NumericName == num; cur = cur->Next) {
		prev = cur;
		num++;
	}
	*Prev = prev;
	return num;
}

// Lowest number from 0 up that no "<prefix><digits>" entry holds. Stepping
// along the list (as strcmp orders it) would reuse a number once entries
// pass 9 ("x10" sorts before "x2"), so every match is looked at.
int PickSuffixNumber(const char *Prefix, size_t PrefixLen)
{
	for (int candidate = 0;; candidate++) {
		bool taken = false;
		for (tPTY *cur = gpPTY_FirstNamedPTY; cur && !taken; cur = cur->Next) {
			if (strncmp(cur->Name, Prefix, PrefixLen) != 0)
				continue;
			const char *tail = cur->Name + PrefixLen;
			const size_t tlen = strlen(tail);
			if (tlen == 0 || tlen > 9 || !AllDigits(tail, tlen))
				continue;
			taken = atoi(tail) == candidate;
		}
		if (!taken)
			return candidate;
	}
}

// The named entry to insert Name after (NULL: at the head); EEXIST for a
// duplicate.
bool FindNamedSlot(const char *Name, tPTY **Prev)
{
	tPTY *prev = nullptr;
	for (tPTY *cur = gpPTY_FirstNamedPTY; cur; cur = cur->Next) {
		const int c = strcmp(cur->Name, Name);
		if (c == 0)
			return false;
		if (c > 0)
			break;
		prev = cur;
	}
	*Prev = prev;
	return true;
}

void LinkAfter(tPTY **Head, tPTY *Prev, tPTY *P)
{
	if (Prev) {
		P->Next = Prev->Next;
		Prev->Next = P;
	} else {
		P->Next = *Head;
		*Head = P;
	}
}

bool Unlink(tPTY **Head, tPTY *P)
{
	for (tPTY **link = Head; *link; link = &(*link)->Next) {
		if (*link == P) {
			*link = P->Next;
			P->Next = nullptr;
			return true;
		}
	}
	return false;
}

bool IsNumbered(const tPTY *P)
{
	return P->NumericName > 0 && NumberName(P->Name) == P->NumericName;
}

void FreePTY(tPTY *P)
{
	if (P->ServerNode) {
		VFS_CleanupNode(P->ServerNode);
		free(P->ServerNode);
	}
	VFS_CleanupNode(&P->ClientNode);
	free(P);
}

inline bool IsServerNode(const tVFS_Node *Node);

// An ioctl result goes to Data: mapped, and writable when it is the
// caller's memory (a read-only user page would fault the kernel).
bool CanWrite(void *Data, size_t Len)
{
	if (!CheckMem(Data, (int)Len))
		return false;
	return !MM_IsUserRange((tVAddr)Data, Len) || MM_IsValidBufferW((tVAddr)Data, Len);
}

int WaitFailed(Uint Flags)
{
	errno = (Flags & VFS_IO_NONBLOCK) ? EWOULDBLOCK : EINTR;
	return -1;
}

// The wait every blocking node operation does; false when it failed.
bool WaitOn(tVFS_Node *Node, int Kind, Uint Flags, const char *Who)
{
	tTime zero = 0;
	return VFS_SelectNode(Node, Kind, (Flags & VFS_IO_NONBLOCK) ? &zero : nullptr, Who) > 0;
}

} // namespace

extern "C" {

tVFS_NodeType gPTY_NodeType_Root = {
    .TypeName = "PTY-Root",
    .Flags = 0,
    .Reference = nullptr,
    .Close = nullptr,
    .IOCtl = nullptr,
    .Read = nullptr,
    .Write = nullptr,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = PTY_FindDir,
    .ReadDir = PTY_ReadDir,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

tVFS_NodeType gPTY_NodeType_Client = {
    .TypeName = "PTY-Client",
    .Flags = VFS_TYPE_STREAM,
    .Reference = PTY_ReferenceClient,
    .Close = PTY_CloseClient,
    .IOCtl = PTY_IOCtl,
    .Read = PTY_ReadClient,
    .Write = PTY_WriteClient,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = nullptr,
    .ReadDir = nullptr,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

tVFS_NodeType gPTY_NodeType_Server = {
    .TypeName = "PTY-Server",
    .Flags = VFS_TYPE_STREAM,
    .Reference = nullptr,
    .Close = PTY_CloseServer,
    .IOCtl = PTY_IOCtl,
    .Read = PTY_ReadServer,
    .Write = PTY_WriteServer,
    .MMap = nullptr,
    .Truncate = nullptr,
    .FindDir = nullptr,
    .ReadDir = nullptr,
    .MkNod = nullptr,
    .Unlink = nullptr,
    .Link = nullptr,
};

// Everyone may look up and list; each PTY's own ACL guards its client.
constinit tDevFS_Driver gPTY_Driver = {
    .Next = nullptr,
    .Name = "pts",
    .RootNode = VFS_STATIC_NODE(&gPTY_NodeType_Root, ~0ull, VFS_NODE_DIRECTORY, &gVFS_ACL_EveryoneRX),
};

} // extern "C"

namespace
{
inline bool IsServerNode(const tVFS_Node *Node)
{
	return Node->Type == &gPTY_NodeType_Server;
}
} // namespace

MODULE_DEFINE(0, 0x0100, PTY, PTY_Install, NULL);

extern "C" int PTY_Install(char **Arguments)
{
	UNUSED(Arguments);
	DevFS_AddDevice(&gPTY_Driver);
	return 0;
}

// ---- Ring copies --------------------------------------------------------------------

extern "C" size_t _rb_write(void *buf, size_t buflen, int *rd, int *wr, const void *data, size_t len)
{
	const size_t room = (size_t)((*rd - *wr - 1 + (int)buflen) % (int)buflen);
	const size_t n = Min(len, room);
	const size_t first = Min(n, buflen - (size_t)*wr);
	memcpy((char *)buf + *wr, data, first);
	memcpy(buf, (const char *)data + first, n - first);
	*wr = (int)(((size_t)*wr + n) % buflen);
	return n;
}

extern "C" size_t _rb_read(void *buf, size_t buflen, int *rd, int *wr, void *data, size_t len)
{
	const size_t fill = (size_t)((*wr - *rd + (int)buflen) % (int)buflen);
	const size_t n = Min(len, fill);
	const size_t first = Min(n, buflen - (size_t)*rd);
	memcpy(data, (const char *)buf + *rd, first);
	memcpy((char *)data + first, buf, n - first);
	*rd = (int)(((size_t)*rd + n) % buflen);
	return n;
}

// ---- Creation -----------------------------------------------------------------------

extern "C" tPTY *PTY_Create(const char *Name, void *Handle, tPTY_OutputFcn Output, tPTY_ReqResize ReqResize,
                            tPTY_ModeSet ModeSet, const struct ptydims *InitialDims,
                            const struct ptymode *InitialMode)
{
	if (!Name)
		Name = "";
	const size_t len = strlen(Name);
	if (len > PTY_MAX_NAME) {
		errno = EINVAL;
		return nullptr;
	}

	tPTY *pty = nullptr;
	tRWLock *lock;
	int *count;
	if (len == 0) {
		lock = &glPTY_NumPTYs;
		count = &giPTY_NumCount;
		RWLock_AcquireWrite(lock);
		tPTY *prev;
		const int num = PickNumber(&prev);
		char text[16];
		const int tlen = snprintf(text, sizeof(text), "%u", (Uint)num);
		pty = AllocPTY(text, (size_t)tlen);
		if (pty) {
			pty->NumericName = num;
			LinkAfter(&gpPTY_FirstNumPTY, prev, pty);
		}
	} else if (Name[len - 1] == '#') {
		const size_t plen = len - 1;
		// An empty or all-digit prefix would make names that read as
		// numbers and hide behind the numbered PTYs.
		if (plen == 0 || AllDigits(Name, plen)) {
			errno = EINVAL;
			return nullptr;
		}
		lock = &glPTY_NamedPTYs;
		count = &giPTY_NamedCount;
		RWLock_AcquireWrite(lock);
		const int num = PickSuffixNumber(Name, plen);
		char text[PTY_MAX_NAME + 16];
		const int tlen = snprintf(text, sizeof(text), "%.*s%u", (int)plen, Name, (Uint)num);
		tPTY *prev = nullptr;
		if ((size_t)tlen > PTY_MAX_NAME || !NameAcceptable(text, (size_t)tlen))
			errno = EINVAL;
		else if (!FindNamedSlot(text, &prev))
			errno = EEXIST;
		else if ((pty = AllocPTY(text, (size_t)tlen))) {
			pty->NumericName = num;
			LinkAfter(&gpPTY_FirstNamedPTY, prev, pty);
		}
	} else {
		if (NumberName(Name) != 0 || !NameAcceptable(Name, len)) {
			errno = EINVAL;
			return nullptr;
		}
		lock = &glPTY_NamedPTYs;
		count = &giPTY_NamedCount;
		RWLock_AcquireWrite(lock);
		tPTY *prev = nullptr;
		if (!FindNamedSlot(Name, &prev))
			errno = EEXIST;
		else if ((pty = AllocPTY(Name, len))) {
			pty->NumericName = -1;
			LinkAfter(&gpPTY_FirstNamedPTY, prev, pty);
		}
	}
	if (!pty) {
		RWLock_Release(lock);
		return nullptr;
	}

	pty->OutputHandle = Handle;
	pty->OutputFcn = Output;
	pty->ReqResize = ReqResize;
	pty->ModeSet = ModeSet;
	if (InitialDims)
		pty->Dims = *InitialDims;
	if (InitialMode)
		pty->Mode = *InitialMode;

	const tUID uid = Threads_GetUID();
	pty->OwnerRW.Ent.Group = 0;
	pty->OwnerRW.Ent.ID = uid;
	pty->OwnerRW.Perm.Inv = 0;
	pty->OwnerRW.Perm.Perms = VFS_PERM_ALL;

	tVFS_Node &node = pty->ClientNode;
	node.Type = &gPTY_NodeType_Client;
	node.Inode = (Uint)(tVAddr)pty;
	node.ImplPtr = pty;
	node.Size = ~0ull;
	node.UID = uid;
	node.GID = Threads_GetGID();
	node.ATime = node.MTime = node.CTime = now();
	node.NumACLs = 1;
	node.ACLs = &pty->OwnerRW;

	(*count)++;
	RWLock_Release(lock);
	return pty;
}

extern "C" void PTY_Close(tPTY *PTY)
{
	UNUSED(PTY);
}

// ---- Line discipline ---------------------------------------------------------------------

extern "C" size_t PTY_int_WriteInput(tPTY *PTY, const char *Input, size_t Length)
{
	ShortLockGuard guard(&PTY->InputMutex);
	const size_t stored = StoreInputLocked(PTY, Input, Length, false);
	MarkInputLocked(PTY, true, stored < Length);
	return stored;
}

extern "C" size_t PTY_int_SendInput(tPTY *PTY, const char *Input, size_t Length)
{
	return SendStep(PTY, Input, Length, false);
}

extern "C" size_t PTY_SendInput(tPTY *PTY, const char *Input, size_t Length)
{
	if (!PTY || !Input)
		return 0;
	return Feed(PTY, Input, Length, true);
}

// ---- Mode and size --------------------------------------------------------------------------

extern "C" int PTY_SetAttrib(tPTY *PTY, const struct ptydims *Dims, const struct ptymode *Mode, int WasClient)
{
	if (Mode) {
		if (!PTY->OutputFcn && (Mode->OutputMode & 3) == TERM_MODE_FB) {
			errno = EINVAL;
			return -1;
		}
		if (!WasClient) {
			Log_Warning("PTY", "Server changed mode, TODO: inform client?");
		} else {
			if (PTY->ModeSet && PTY->ModeSet(PTY->OutputHandle, Mode)) {
				errno = EINVAL;
				return -1;
			}
			if (!PTY->OutputFcn)
				Log_Warning("PTY", "TODO: Inform server of client SETMODE, halt output");
		}
		PTY->Mode = *Mode;
	}
	if (Dims) {
		if (!WasClient) {
			SignalGroup(PTY, SIGWINCH);
		} else {
			if (PTY->ReqResize && PTY->ReqResize(PTY->OutputHandle, Dims)) {
				errno = EINVAL;
				return -1;
			}
			if (!PTY->OutputFcn)
				Log_Warning("PTY", "TODO: Inform server of client resize request");
		}
		PTY->Dims = *Dims;
	}
	return 0;
}

// ---- Directory --------------------------------------------------------------------------------

extern "C" tVFS_Node *PTY_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Flags);
	if (!Name || !Name[0])
		return nullptr;

	if (strcmp(Name, "ptmx") == 0) {
		// The opener's own ACL entry lives in the same block.
		tVFS_Node *srv = (tVFS_Node *)calloc(1, sizeof(tVFS_Node) + sizeof(tVFS_ACL));
		if (!srv)
			return nullptr;
		tVFS_ACL *acl = (tVFS_ACL *)(srv + 1);
		acl->Ent.Group = 0;
		acl->Ent.ID = Threads_GetUID();
		acl->Perm.Perms = VFS_PERM_ALL;
		srv->Type = &gPTY_NodeType_Server;
		srv->Inode = (Uint)(tVAddr)srv;
		srv->Size = ~0ull;
		srv->ReferenceCount = 1; // the opener's
		srv->UID = Threads_GetUID();
		srv->GID = Threads_GetGID();
		srv->ATime = srv->MTime = srv->CTime = now();
		srv->NumACLs = 1;
		srv->ACLs = acl;
		return srv;
	}

	tPTY *hit = nullptr;
	const long num = NumberName(Name);
	if (num != 0) {
		ReadLockGuard guard(&glPTY_NumPTYs);
		for (tPTY *p = gpPTY_FirstNumPTY; p && p->NumericName <= num; p = p->Next) {
			if (p->NumericName == num) {
				hit = p;
				break;
			}
		}
		if (hit)
			PTY_ReferenceClient(&hit->ClientNode);
	} else {
		ReadLockGuard guard(&glPTY_NamedPTYs);
		for (tPTY *p = gpPTY_FirstNamedPTY; p; p = p->Next) {
			const int c = strcmp(p->Name, Name);
			if (c == 0) {
				hit = p;
				break;
			}
			if (c > 0)
				break;
		}
		if (hit)
			PTY_ReferenceClient(&hit->ClientNode);
	}
	return hit ? &hit->ClientNode : nullptr;
}

extern "C" int PTY_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	UNUSED(Node);
	if (Pos < 0)
		return -1;
	tRWLock *lock = &glPTY_NumPTYs;
	tPTY *list = nullptr;
	int idx = Pos;
	if (idx >= giPTY_NumCount) {
		idx -= giPTY_NumCount;
		if (idx >= giPTY_NamedCount)
			return -1;
		lock = &glPTY_NamedPTYs;
	}
	RWLock_AcquireRead(lock);
	list = lock == &glPTY_NumPTYs ? gpPTY_FirstNumPTY : gpPTY_FirstNamedPTY;
	for (; list && idx > 0; idx--)
		list = list->Next;
	int ret = -1;
	if (list) {
		// Names are capped far below 256, but the copy stays bounded anyway.
		const size_t n = Min(strlen(list->Name), 255);
		memcpy(Dest, list->Name, n);
		Dest[n] = '\0';
		ret = 0;
	}
	RWLock_Release(lock);
	return ret;
}

// ---- Lifetime ----------------------------------------------------------------------------------

extern "C" void PTY_ReferenceClient(tVFS_Node *Node)
{
	Node->ReferenceCount++;
}

extern "C" void PTY_CloseClient(tVFS_Node *Node)
{
	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (Node->ReferenceCount > 0)
		Node->ReferenceCount--;
	if (Node->ReferenceCount == 0 && pty && ServerGone(pty))
		FreePTY(pty);
}

extern "C" void PTY_CloseServer(tVFS_Node *Node)
{
	if (Node->ReferenceCount > 0)
		Node->ReferenceCount--;
	if (Node->ReferenceCount > 0)
		return;

	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (!pty) {
		VFS_CleanupNode(Node);
		free(Node);
		return;
	}

	const bool numbered = IsNumbered(pty);
	tRWLock *lock = numbered ? &glPTY_NumPTYs : &glPTY_NamedPTYs;
	RWLock_AcquireWrite(lock);
	if (Unlink(numbered ? &gpPTY_FirstNumPTY : &gpPTY_FirstNamedPTY, pty))
		(numbered ? giPTY_NumCount : giPTY_NamedCount)--;
	else
		Log_Error("PTY", "PTY %p(%i/%s) not on list at deletion time", pty, pty->NumericName,
		          pty->Name);
	RWLock_Release(lock);

	SignalGroup(pty, SIGHUP);

	if (pty->ClientNode.ReferenceCount <= 0) {
		FreePTY(pty);
		return;
	}
	// Blocked client readers and writers wake and find the server gone.
	VFS_MarkAvaliable(&pty->ClientNode, 1);
	VFS_MarkFull(&pty->ClientNode, 0);
}

// ---- Client side -----------------------------------------------------------------------------

extern "C" size_t PTY_ReadClient(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Offset);
	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (!pty) {
		errno = EIO;
		return (size_t)-1;
	}
	if (Length == 0)
		return 0;

	while (!ServerGone(pty)) {
		if (!WaitOn(Node, VFS_WAIT_READABLE, Flags, "PTY_ReadClient")) {
			if (ServerGone(pty))
				break;
			return (size_t)WaitFailed(Flags);
		}
		if (ServerGone(pty))
			break;

		char chunk[PTY_INPUT_RING_SIZE];
		size_t got;
		bool eof = false;
		{
			ShortLockGuard guard(&pty->InputMutex);
			got = _rb_read(pty->InputData, PTY_INPUT_RING_SIZE, &pty->InputReadPos,
			               &pty->InputWritePos, chunk, Min(Length, sizeof(chunk)));
			// End-of-file is for the read that finds nothing; a line
			// delivered before it is read first.
			if (got == 0 && pty->HasHitEOF) {
				pty->HasHitEOF = 0;
				eof = true;
			}
			if (got && pty->ServerNode)
				VFS_MarkFull(pty->ServerNode, 0);
			// A pending end-of-file keeps the node readable for its read.
			if (InFill(pty) == 0 && !pty->HasHitEOF)
				VFS_MarkAvaliable(Node, 0);
		}
		if (got) {
			memcpy(Buffer, chunk, got);
			return got;
		}
		if (eof)
			return 0;
	}
	errno = EIO;
	return (size_t)-1;
}

extern "C" size_t PTY_WriteClient(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer,
                                  Uint Flags)
{
	UNUSED(Offset);
	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (!pty) {
		errno = EIO;
		return (size_t)-1;
	}
	if (ServerGone(pty)) {
		Threads_PostSignal(SIGPIPE);
		errno = EIO;
		return (size_t)-1;
	}
	if (pty->OutputFcn) {
		pty->OutputFcn(pty->OutputHandle, Length, Buffer);
		return Length;
	}

	const char *src = (const char *)Buffer;
	size_t done = 0;
	while (done < Length) {
		if (!WaitOn(Node, VFS_WAIT_WRITABLE, Flags, "PTY_WriteClient") && !ServerGone(pty))
			return (size_t)WaitFailed(Flags);
		if (ServerGone(pty)) {
			Threads_PostSignal(SIGPIPE);
			errno = EIO;
			return (size_t)-1;
		}
		char chunk[kChunk];
		const size_t want = Min(Length - done, sizeof(chunk));
		memcpy(chunk, src + done, want);
		ShortLockGuard guard(&pty->OutputMutex);
		done += _rb_write(pty->OutputData, PTY_OUTPUT_RING_SIZE, &pty->OutputReadPos,
		                  &pty->OutputWritePos, chunk, want);
		MarkOutputLocked(pty);
	}
	return Length;
}

// ---- Server side -------------------------------------------------------------------------------

extern "C" size_t PTY_ReadServer(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Offset);
	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (!pty) {
		errno = EIO;
		return (size_t)-1;
	}
	if (pty->OutputFcn || Length == 0)
		return 0;
	if (!WaitOn(Node, VFS_WAIT_READABLE, Flags, "PTY_ReadServer"))
		return (size_t)WaitFailed(Flags);

	char *dest = (char *)Buffer;
	size_t done = 0;
	bool empty = false;
	while (done < Length && !empty) {
		char chunk[kChunk];
		size_t n;
		{
			ShortLockGuard guard(&pty->OutputMutex);
			n = _rb_read(pty->OutputData, PTY_OUTPUT_RING_SIZE, &pty->OutputReadPos,
			             &pty->OutputWritePos, chunk, Min(Length - done, sizeof(chunk)));
			empty = OutFill(pty) == 0;
			if (empty)
				VFS_MarkAvaliable(Node, 0);
			if (n)
				VFS_MarkFull(&pty->ClientNode, 0);
		}
		memcpy(dest + done, chunk, n);
		done += n;
		if (n == 0)
			break;
	}
	return done;
}

extern "C" size_t PTY_WriteServer(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer,
                                  Uint Flags)
{
	UNUSED(Offset);
	tPTY *pty = (tPTY *)Node->ImplPtr;
	if (!pty) {
		errno = EIO;
		return (size_t)-1;
	}
	if (!WaitOn(Node, VFS_WAIT_WRITABLE, Flags, "PTY_WriteServer"))
		return (size_t)WaitFailed(Flags);

	const char *src = (const char *)Buffer;
	size_t done = 0;
	while (done < Length) {
		// The discipline may run under a spinlock: it reads kernel memory.
		char chunk[kChunk];
		const size_t want = Min(Length - done, sizeof(chunk));
		memcpy(chunk, src + done, want);
		const size_t n = Feed(pty, chunk, want, false);
		done += n;
		if (n == want)
			continue;
		if (Flags & VFS_IO_NONBLOCK)
			break;
		// Stopped early: wait for the client to drain what stops us, the
		// output ring (echoes) or the input ring.
		const bool ok = pty->ClientNode.BufferFull
		                    ? WaitOn(&pty->ClientNode, VFS_WAIT_WRITABLE, Flags, "PTY_WriteServer")
		                    : WaitOn(Node, VFS_WAIT_WRITABLE, Flags, "PTY_WriteServer");
		if (!ok) {
			if (done)
				break;
			return (size_t)WaitFailed(Flags);
		}
	}
	{
		ShortLockGuard guard(&pty->InputMutex);
		if (InFull(pty))
			VFS_MarkFull(Node, 1);
	}
	return done;
}

// ---- Ioctls ------------------------------------------------------------------------------------

extern "C" int PTY_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tPTY *pty = (tPTY *)Node->ImplPtr;
	const bool server = IsServerNode(Node);

	auto bad = []() {
		errno = EINVAL;
		return -1;
	};

	switch (ID) {
	case DRV_IOCTL_TYPE:
		return DRV_TYPE_TERMINAL;
	case DRV_IOCTL_IDENT:
		if (!CanWrite(Data, 4))
			return bad();
		memcpy(Data, "PTY", 4);
		return 0;
	case DRV_IOCTL_VERSION:
		return 0x100;
	case DRV_IOCTL_LOOKUP:
		return 0;
	default:
		break;
	}

	if (ID < 0 || ID > PTY_IOCTL_SETPGRP) {
		errno = ENOSYS;
		return -1;
	}
	if (ID == PTY_IOCTL_SETID) {
		if (!server || pty)
			return EALREADY;
		// Copied once, bounded: the caller's memory may change under us.
		char name[PTY_MAX_NAME + 2] = {};
		if (Data) {
			if (!CheckString((const char *)Data))
				return bad();
			const char *s = (const char *)Data;
			size_t n = 0;
			while (n < sizeof(name) - 1 && s[n])
				n++;
			memcpy(name, s, n);
			name[n] = '\0';
			if (n > PTY_MAX_NAME) {
				errno = EINVAL;
				return 1;
			}
		}
		tPTY *made = PTY_Create(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
		if (!made)
			return 1;
		made->ServerNode = Node;
		Node->ImplPtr = made;
		return 0;
	}
	// A server node without a PTY has nothing to report or change.
	if (!pty)
		return 0;

	switch (ID) {
	case PTY_IOCTL_GETMODE:
		if (!CanWrite(Data, sizeof(struct ptymode)))
			return bad();
		memcpy(Data, &pty->Mode, sizeof(struct ptymode));
		return 0;
	case PTY_IOCTL_SETMODE: {
		if (!CheckMem(Data, sizeof(struct ptymode)))
			return bad();
		struct ptymode mode;
		memcpy(&mode, Data, sizeof(mode));
		return PTY_SetAttrib(pty, nullptr, &mode, !server);
	}
	case PTY_IOCTL_GETDIMS:
		if (!CanWrite(Data, sizeof(struct ptydims)))
			return bad();
		memcpy(Data, &pty->Dims, sizeof(struct ptydims));
		return 0;
	case PTY_IOCTL_SETDIMS: {
		if (!CheckMem(Data, sizeof(struct ptydims)))
			return bad();
		struct ptydims dims;
		memcpy(&dims, Data, sizeof(dims));
		return PTY_SetAttrib(pty, &dims, nullptr, !server);
	}
	case PTY_IOCTL_GETID: {
		const size_t len = strlen(pty->Name) + 1;
		if (Data) {
			if (!CanWrite(Data, len))
				return bad();
			memcpy(Data, pty->Name, len);
		}
		return (int)len;
	}
	case PTY_IOCTL_SETPGRP:
		if (Data) {
			if (!CheckMem(Data, sizeof(tPGID)))
				return bad();
			tPGID group;
			memcpy(&group, Data, sizeof(group));
			// Terminal signals go out as the kernel's own: only the
			// superuser may aim them at another user's group.
			const tUID uid = Threads_GetUID();
			if (uid != 0 && group != 0 && !PTY_int_GroupOwnedBy(group, uid)) {
				errno = EPERM;
				return -1;
			}
			pty->ControllingProcGroup = group;
			Log_Debug("PTY", "Set controlling PGID to %i", (int)group);
		}
		return (int)pty->ControllingProcGroup;
	default:
		errno = ENOSYS;
		return -1;
	}
}
