/*
 * Pure decisions of the floppy driver, free of ports and locks so they can
 * be checked on their own: the 1.44 MB geometry, which drives CMOS
 * register 0x10 names, how a READ DATA result is judged, how a byte range
 * is served track by track, and when a track enters the cache.
 *
 * A track that cannot be read ends a range read: the bytes before it are
 * delivered, nothing of it or after it. A track enters the cache only
 * once read whole and without error.
 */
#pragma once

#include <kovra_types.h>

namespace fdd
{

constexpr Uint kSectorSize = 512;
constexpr Uint kSectorsPerTrack = 18;
constexpr Uint kHeads = 2;
constexpr Uint kCylinders = 80;
constexpr Uint kTrackBytes = kSectorSize * kSectorsPerTrack; // 9216
constexpr int kTracks = (int)(kCylinders * kHeads);          // 160
constexpr Uint64 kDiskBytes = (Uint64)kTrackBytes * kTracks; // 1474560
constexpr int kMaxDrives = 8;
constexpr Uint8 kCMOSType144 = 4;

struct TrackPos {
	Uint8 Cylinder, Head;
};

constexpr TrackPos Locate(int Track)
{
	return {(Uint8)(Track / 2), (Uint8)(Track % 2)};
}

// Drives 0 and 1 from CMOS register 0x10 (high nibble drive 0): only
// 1.44 MB drives are served. Bit n set: drive n.
constexpr Uint8 DrivesFromCMOS(Uint8 Value)
{
	return (Uint8)(((Value >> 4) == kCMOSType144 ? 1 : 0) | ((Value & 0xF) == kCMOSType144 ? 2 : 0));
}

// A directory entry names a drive by one digit, 0 to 7.
constexpr int DriveFromName(const char *Name)
{
	if (!Name || Name[0] < '0' || Name[0] > '7' || Name[1] != '\0')
		return -1;
	return Name[0] - '0';
}

enum class Verdict { kDone, kRetry, kNotWritable };

struct Judgement {
	Verdict V;
	const char *Why; // for the debug log; NULL when done
};

// The result phase of READ DATA / WRITE DATA (82077): ST0's interrupt
// code (bits 7-6) and not-ready bit (3), ST1's end of cylinder (7),
// data error (5), overrun (4), no data (2), missing address mark (0) and
// not writable (1), ST2's control mark (6), data error in data field (5),
// wrong cylinder (4), bad cylinder (1) and missing data mark (0), and
// the sector size code. A write-protected disk ends abnormally with
// not-writable set, so that is looked at first.
constexpr Judgement JudgeResult(Uint8 ST0, Uint8 ST1, Uint8 ST2, Uint8 SizeCode)
{
	if (ST1 & 0x02)
		return {Verdict::kNotWritable, "not writable"};
	if (ST0 & 0xC0)
		return {Verdict::kRetry, "abnormal termination"};
	if (ST0 & 0x08)
		return {Verdict::kRetry, "FDD_int_ReadWriteTrack: Drive not ready"};
	if (ST1 & 0x80)
		return {Verdict::kRetry, "FDD_int_ReadWriteTrack: End of cylinder"};
	if (ST1 & 0x35)
		return {Verdict::kRetry, "FDD_int_ReadWriteTrack: st1"};
	if (ST2 & 0x75)
		return {Verdict::kRetry, "FDD_int_ReadWriteTrack: st2"};
	if (SizeCode != 2)
		return {Verdict::kRetry, "Wanted bps = 2 (512)"};
	return {Verdict::kDone, nullptr};
}

// The cached copy of a track: the one in Slot, or a fresh buffer that
// Read(buffer) (0 on success) filled, kept in Slot. NULL, nothing kept,
// when allocation or the read fails.
template <typename Alloc, typename Free, typename Read>
Uint8 *CachedTrack(void *&Slot, Alloc DoAlloc, Free DoFree, Read DoRead)
{
	if (Slot)
		return (Uint8 *)Slot;
	Uint8 *buf = (Uint8 *)DoAlloc();
	if (!buf)
		return nullptr;
	if (DoRead(buf) != 0) {
		DoFree(buf);
		return nullptr;
	}
	Slot = buf;
	return buf;
}

// Serves Length bytes at Offset of a disk of kDiskBytes through Copy(track,
// offset in track, length, destination), which returns false when the
// track cannot be had. The bytes delivered; -1 when the first track fails.
template <typename Copy> Sint64 ReadRange(Uint64 Offset, Uint64 Length, Uint8 *Dest, Copy DoCopy)
{
	if (Offset >= kDiskBytes)
		return 0;
	if (Length > kDiskBytes - Offset)
		Length = kDiskBytes - Offset;
	Uint64 done = 0;
	while (done < Length) {
		const Uint64 pos = Offset + done;
		const int track = (int)(pos / kTrackBytes);
		const Uint in = (Uint)(pos % kTrackBytes);
		const Uint64 room = kTrackBytes - in;
		const Uint len = (Uint)(Length - done < room ? Length - done : room);
		if (!DoCopy(track, in, len, Dest + done))
			return done ? (Sint64)done : -1;
		done += len;
	}
	return (Sint64)done;
}

} // namespace fdd
