/*
 * Virtual terminals: the 2D command stream of a terminal in
 * TERM_MODE_2DACCEL (pointer position, pointer image, pixel data).
 *
 * A command is a 4-byte header declaring its total size in 32-bit words,
 * then its record. The stream state (Term->Cmd2D) survives between client
 * writes, so any split of the bytes over writes gives the same result. Every
 * step consumes bytes or waits for more, never neither: a command is
 * consumed over exactly max(declared size, 4) bytes, and one declared too
 * short for its record is skipped whole. The pointer image lives in storage
 * made with the mode (Term->CursorStore), so nothing here allocates.
 * Runs under Term->Lock.
 */
#include "vterm.h"

namespace {

enum {
	PTY2D_CMD_NOP = 0,
	PTY2D_CMD_SETCURSORPOS = 1,
	PTY2D_CMD_SETCURSORBMP = 2,
	PTY2D_CMD_NEWSRF = 3,
	PTY2D_CMD_DELSRF = 4,
	PTY2D_CMD_BLIT = 5,
	PTY2D_CMD_SEND = 6,
	PTY2D_CMD_RECV = 7,
};

constexpr size_t kHeaderBytes = 4;
constexpr size_t kRecordBytes = 8; // header and the fixed part of each handled record

inline Uint16 Rd16(const Uint8 *P) { return (Uint16)(P[0] | (P[1] << 8)); }
inline Uint32 Rd32(const Uint8 *P) { return (Uint32)P[0] | ((Uint32)P[1] << 8) | ((Uint32)P[2] << 16) | ((Uint32)P[3] << 24); }

// Positive: consumed, command complete; negative: consumed, more expected.
inline int Result(tVTerm *Term, size_t Offset, size_t Used)
{
	return Offset + Used >= Term->Cmd2D.CurrentSize ? (int)Used : -(int)Used;
}

typedef int (*tCmdHandler)(tVTerm *Term, size_t Offset, size_t Length, const void *Data);

int VT_int_2DCmd_SetCursorPos(tVTerm *Term, size_t Offset, size_t Length, const void *Data)
{
	UNUSED(Offset);
	if (Length < kRecordBytes)
		return 0;
	const Uint8 *d = (const Uint8 *)Data;
	VT_int_SetCursorPos(Term, Rd16(d + 4), Rd16(d + 6));
	return (int)kRecordBytes;
}

int VT_int_2DCmd_SetCursorBitmap(tVTerm *Term, size_t Offset, size_t Length, const void *Data)
{
	const Uint8 *d = (const Uint8 *)Data;
	size_t used = 0;
	if (Offset == 0) {
		if (Length < kRecordBytes)
			return 0;
		if (VT_int_SetCursorBitmap(Term, Rd16(d + 4), Rd16(d + 6)) != 0)
			return (int)kRecordBytes; // no bitmap: the pixels are dropped
		used = kRecordBytes;
	}
	if (!Term->VideoCursor)
		return Offset == 0 ? (int)used : (int)Length;
	const size_t dataOfs = Offset + used - kRecordBytes;
	used += VT_int_FillCursorBitmap(Term, dataOfs, Length - used, d + used);
	// Bytes past the image are part of the command all the same.
	if (used < Length)
		used = Length;
	return Result(Term, Offset, used);
}

int VT_int_2DCmd_SendData(tVTerm *Term, size_t Offset, size_t Length, const void *Data)
{
	const Uint8 *d = (const Uint8 *)Data;
	size_t used = 0;
	const size_t max = (size_t)Term->Width * Term->Height * 4;
	if (Offset == 0) {
		if (Length < kRecordBytes)
			return 0;
		const Uint32 ofs = Rd32(d + 4);
		// A pixel index past the picture puts nothing (and cannot wrap).
		Term->Cmd2D.CmdInfo.Push.Offset = ofs < max / 4 ? (size_t)ofs * 4 : max;
		used = kRecordBytes;
	}
	size_t &push = Term->Cmd2D.CmdInfo.Push.Offset;
	const size_t room = push < max ? max - push : 0;
	const size_t avail = Length - used;
	const size_t n = avail < room ? avail : room;
	if (n) {
		VT_int_PutFBData(Term, push, n, d + used);
		push += n;
		used += n;
	}
	if (!n && used == 0)
		return (int)Length; // nothing more fits: the rest of the command is dropped
	return Result(Term, Offset, used);
}

constexpr tCmdHandler gVT_2DCmdHandlers[] = {
	nullptr, VT_int_2DCmd_SetCursorPos, VT_int_2DCmd_SetCursorBitmap, nullptr, nullptr, nullptr,
	VT_int_2DCmd_SendData,
};
constexpr int ciVT_Num2DCmdHandlers = sizeof(gVT_2DCmdHandlers) / sizeof(gVT_2DCmdHandlers[0]);
static_assert(ciVT_Num2DCmdHandlers == 7);

} // namespace

extern "C" {

void VT_int_SetCursorPos(tVTerm *Term, int X, int Y)
{
	if (Term->Mode != TERM_MODE_TEXT) {
		Term->VideoCursorX = X;
		Term->VideoCursorY = Y;
		VT_int_UpdateCursor(Term, 1);
		return;
	}
	// Only a cell on the screen can take the write position.
	if (X < 0 || Y < 0 || X >= Term->TextWidth || Y >= Term->TextHeight)
		return;
	tVT_Pos *wp = VT_int_GetWritePosPtr(Term);
	wp->Col = (Uint16)X;
	wp->Row = (Uint16)(Y + ((Term->Flags & VT_FLAG_ALTSCREEN) ? 0 : Term->ViewTopRow));
	VT_int_UpdateCursor(Term, 0);
}

int VT_int_SetCursorBitmap(tVTerm *Term, int W, int H)
{
	const size_t bytes = DrvUtil_Video_BitmapBytes(W > 0 ? (Uint32)W : 0, H > 0 ? (Uint32)H : 0);
	if (!bytes || !Term->CursorStore) {
		// An image that cannot exist: the old one goes too.
		Log_Error("VTerm", "Unable to allocate memory for cursor");
		Term->VideoCursor = nullptr;
		Term->CursorSerial++;
		return -1;
	}
	tVideo_IOCtl_Bitmap *bmp = Term->CursorStore;
	bmp->W = (Uint16)W;
	bmp->H = (Uint16)H;
	bmp->XOfs = 0;
	bmp->YOfs = 0;
	memset(bmp->Data, 0, bytes - VIDEO_BITMAP_HEADER_BYTES);
	Term->VideoCursor = bmp;
	Term->CursorSerial++;
	return 0;
}

size_t VT_int_FillCursorBitmap(tVTerm *Term, size_t DataOfs, size_t Length, const void *Data)
{
	tVideo_IOCtl_Bitmap *bmp = Term->VideoCursor;
	if (!bmp)
		return 0;
	const size_t limit = (size_t)bmp->W * bmp->H * 4;
	if (DataOfs >= limit)
		return 0;
	const size_t n = Length < limit - DataOfs ? Length : limit - DataOfs;
	memcpy((Uint8 *)bmp->Data + DataOfs, Data, n);
	Term->CursorSerial++;
	if (n && VT_IsCurrent(Term) && giVT_OutputDevHandle >= 0)
		VFS_IOCtl(giVT_OutputDevHandle, VIDEO_IOCTL_SETCURSORBITMAP, bmp);
	return n;
}

void VT_int_Handle2DCmd(tVTerm *Term, size_t Length, const void *Data)
{
	tVT_Cmd2D &st = Term->Cmd2D;
	const Uint8 *p = (const Uint8 *)Data;
	size_t left = Length;

	for (;;) {
		if (st.PreEat) {
			const size_t n = st.PreEat < left ? st.PreEat : left;
			p += n;
			left -= n;
			st.PreEat -= n;
		}
		if (!left)
			return;

		if (!st.Current) {
			// A command starts: gather its first bytes if they come in pieces.
			const Uint8 *cmd = p;
			size_t avail = left;
			size_t before = 0; // bytes of it consumed by earlier writes
			bool cached = false;
			if (st.CachePos > 0 || left < VT_CMD2D_CACHE) {
				before = (size_t)st.CachePos;
				const size_t n =
					VT_CMD2D_CACHE - before < left ? VT_CMD2D_CACHE - before : left;
				memcpy(st.Cache + before, p, n);
				st.CachePos += (int)n;
				cmd = (const Uint8 *)st.Cache;
				avail = (size_t)st.CachePos;
				cached = true;
				if (avail < kHeaderBytes) {
					p += n;
					left -= n;
					continue;
				}
			}
			const int number = cmd[0];
			const size_t declared = (((size_t)Rd16(cmd + 2) << 8) | cmd[1]) * 4;
			if (declared == 0)
				Log_Warning("VTerm", "Command size too small (==0)");
			const size_t size = declared < kHeaderBytes ? kHeaderBytes : declared;
			const tCmdHandler handler = number < ciVT_Num2DCmdHandlers ? gVT_2DCmdHandlers[number] : nullptr;

			if (!handler || size < kRecordBytes) {
				if (!handler)
					Log_Notice("VTerm", "2D Comand %i not handled", number);
				else
					Log_Notice("VTerm", "2D Comand %i shorter than its record (%i bytes)", number,
						   (int)size);
				st.CachePos = 0;
				st.PreEat = size - before;
				continue;
			}

			st.Current = number;
			st.CurrentSize = size;
			st.Offset = 0;
			const int r = handler(Term, 0, avail < size ? avail : size, cmd);
			if (r == 0) {
				// Too few bytes for the record: they wait in the cache.
				st.Current = 0;
				if (cached) {
					const size_t taken = (size_t)st.CachePos - before;
					p += taken;
					left -= taken;
				}
				else {
					// Cannot happen (32 bytes hold any record); skip rather than spin.
					st.PreEat = size;
				}
				continue;
			}
			const size_t used = (size_t)(r < 0 ? -r : r);
			st.CachePos = 0;
			const size_t fromThis = used > before ? used - before : 0;
			p += fromThis;
			left -= fromThis;
			if (r > 0 || used >= size) {
				st.Current = 0;
				st.PreEat = size - used;
			}
			else
				st.Offset = used;
			continue;
		}

		// A command in progress takes the bytes up to its declared end.
		const size_t rest = st.CurrentSize - st.Offset;
		const size_t avail = left < rest ? left : rest;
		const tCmdHandler handler = gVT_2DCmdHandlers[st.Current];
		const int r = handler(Term, st.Offset, avail, p);
		if (r == 0) {
			st.Current = 0;
			st.PreEat = rest;
			continue;
		}
		size_t used = (size_t)(r < 0 ? -r : r);
		if (used > avail)
			used = avail;
		p += used;
		left -= used;
		st.Offset += used;
		if (r > 0 || st.Offset >= st.CurrentSize) {
			st.Current = 0;
			st.PreEat = st.CurrentSize - st.Offset;
		}
	}
}

} // extern "C"
