/*
 * Names: 8.3 short names, long-name (LFN) assembly and the per-directory
 * long-name cache.
 *
 * A long name counts only when its pieces arrive as one run: the piece
 * carrying 0x40 first, sequence numbers falling by one down to 1, each piece
 * with the same checksum, and that checksum equal to the short entry's.
 * Anything else (a stray piece, a sequence number of 0 or above 20, a wrong
 * checksum) leaves the entry with its short name, as other systems read it.
 * Names are UTF-16 on disk and UTF-8 in the kernel; a long name that holds
 * '/' or a control character, or whose UTF-8 form overflows the 256-byte
 * name buffer, is shown by its short name instead.
 *
 * The cache lives in a directory node's Data and is guarded by the node's
 * Lock; it is bounded (stale slots are reused) so a directory full of stray
 * pieces cannot grow it without end.
 */
#include <kovra.h>
#include <mutex.h>

#include "common.h"

namespace
{

constexpr int kMaxCacheSlots = 16;

bool IsShortChar(Uint32 c)
{
	if (c >= '0' && c <= '9')
		return true;
	if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
		return true;
	for (const char *p = "$%'-_@~`#!(){}^#&"; *p; p++) {
		if ((Uint32)*p == c)
			return true;
	}
	return false;
}

Uint8 Upper(Uint32 c)
{
	return (Uint8)(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

void CopyUnits(Uint16 *Dest, const Uint16 *Src, int Count)
{
	// The record is packed: read the units bytewise.
	const Uint8 *s = (const Uint8 *)Src;
	for (int i = 0; i < Count; i++)
		Dest[i] = (Uint16)(s[2 * i] | s[2 * i + 1] << 8);
}

} // namespace

extern "C" Uint8 FAT_int_MakeLFNChecksum(const char ShortName[11])
{
	Uint8 sum = 0;
	for (int i = 0; i < 11; i++)
		sum = (Uint8)(((sum & 1) << 7) + (sum >> 1) + (Uint8)ShortName[i]);
	return sum;
}

extern "C" int FAT_int_ParseLFN(const fat_filetable *Entry, Uint16 *Buffer)
{
	const fat_longfilename *lfn = (const fat_longfilename *)Entry;
	const int k = lfn->id & 0x3F;
	if (k == 0 || k > FAT_LFN_MAXSEQ)
		return -1;
	if (lfn->id & FAT_LFN_LAST)
		memset(Buffer, 0, FAT_LFN_BUFLEN * sizeof(Uint16));
	Uint16 *at = Buffer + (k - 1) * FAT_LFN_UNITS;
	CopyUnits(at, lfn->name1, 5);
	CopyUnits(at + 5, lfn->name2, 6);
	CopyUnits(at + 11, lfn->name3, 2);
	return k == 1 ? 1 : 0;
}

// One long-name part into a slot's run; false for a part that cannot be
// placed at all (sequence 0 or above the limit).
extern "C" bool FAT_int_LFNFeed(tFAT_LFNCacheEnt *Slot, const fat_filetable *Entry)
{
	const fat_longfilename *lfn = (const fat_longfilename *)Entry;
	const int k = lfn->id & 0x3F;
	if (k == 0 || k > FAT_LFN_MAXSEQ) {
		Slot->bValid = 0;
		return false;
	}
	if (lfn->id & FAT_LFN_LAST) {
		Slot->Checksum = lfn->checksum;
		Slot->bValid = 1;
	} else if (!Slot->bValid || Slot->Expect != k || Slot->Checksum != lfn->checksum) {
		Slot->bValid = 0;
		return true;
	}
	Slot->Expect = (Sint8)(k - 1);
	FAT_int_ParseLFN(Entry, Slot->Data);
	return true;
}

// Whether the slot holds a whole long name for this short entry.
extern "C" bool FAT_int_LFNComplete(const tFAT_LFNCacheEnt *Slot, const fat_filetable *Short)
{
	return Slot->bValid && Slot->Expect == 0 && Slot->Checksum == FAT_int_MakeLFNChecksum(Short->name) &&
	       Slot->Data[0] != 0;
}

extern "C" tFAT_LFNCacheEnt *FAT_int_GetLFNSlot(tVFS_Node *Node, int ID)
{
	tFAT_LFNCache *cache = (tFAT_LFNCache *)Node->Data;
	tFAT_LFNCacheEnt *slot = nullptr;
	if (cache) {
		for (int i = 0; i < cache->NumEntries; i++) {
			if (cache->Entries[i].ID == ID)
				return &cache->Entries[i];
		}
		for (int i = 0; i < cache->NumEntries && !slot; i++) {
			if (cache->Entries[i].ID == -1)
				slot = &cache->Entries[i];
		}
		// Full: the slot of the lowest index is the stalest.
		if (!slot && cache->NumEntries >= kMaxCacheSlots) {
			slot = &cache->Entries[0];
			for (int i = 1; i < cache->NumEntries; i++) {
				if (cache->Entries[i].ID < slot->ID)
					slot = &cache->Entries[i];
			}
		}
	}
	if (!slot) {
		const int n = cache ? cache->NumEntries + 1 : 1;
		const size_t size = sizeof(tFAT_LFNCache) + n * sizeof(tFAT_LFNCacheEnt);
		tFAT_LFNCache *grown = (tFAT_LFNCache *)realloc(cache, size);
		if (!grown) {
			Log_Error("FAT", "realloc() fail, unable to allocate %zi for LFN cache", size);
			return nullptr;
		}
		grown->NumEntries = n;
		Node->Data = grown;
		slot = &grown->Entries[n - 1];
	}
	slot->ID = ID;
	slot->Checksum = 0;
	slot->Expect = -1;
	slot->bValid = 0;
	slot->Data[0] = 0;
	return slot;
}

extern "C" tFAT_LFNCacheEnt *FAT_int_FindLFNSlot(tVFS_Node *Node, int ID)
{
	tFAT_LFNCache *cache = (tFAT_LFNCache *)Node->Data;
	for (int i = 0; cache && i < cache->NumEntries; i++) {
		if (cache->Entries[i].ID == ID)
			return &cache->Entries[i];
	}
	return nullptr;
}

extern "C" Uint16 *FAT_int_GetLFN(tVFS_Node *Node, int ID)
{
	MutexGuard guard(&Node->Lock);
	tFAT_LFNCacheEnt *slot = FAT_int_GetLFNSlot(Node, ID);
	return slot ? slot->Data : nullptr;
}

extern "C" void FAT_int_DelLFN(tVFS_Node *Node, int ID)
{
	MutexGuard guard(&Node->Lock);
	tFAT_LFNCache *cache = (tFAT_LFNCache *)Node->Data;
	for (int i = 0; cache && i < cache->NumEntries; i++) {
		if (cache->Entries[i].ID == ID)
			cache->Entries[i].ID = -1;
	}
}

extern "C" void FAT_int_ProperFilename(const char *Name, char *Dest)
{
	int o = 0;
	for (int i = 0; i < 8 && Name[i] != ' '; i++)
		Dest[o++] = Name[i];
	if (Name[8] != ' ') {
		Dest[o++] = '.';
		for (int i = 8; i < 11 && Name[i] != ' '; i++)
			Dest[o++] = Name[i];
	}
	Dest[o] = '\0';
	// Keep bytes that would break a path out of the name.
	for (int i = 0; i < o; i++) {
		if ((Uint8)Dest[i] < 0x20 || Dest[i] == '/')
			Dest[i] = '_';
	}
}

extern "C" size_t FAT_int_ConvertUTF16_to_UTF8(char *Dest, size_t DestLen, const Uint16 *Source)
{
	size_t units = 0;
	while (units < FAT_LFN_BUFLEN && Source[units])
		units++;
	UTF16_ConvertToUTF8(DestLen, Dest, units, Source);
	return strlen(Dest);
}

extern "C" size_t FAT_int_ConvertUTF8_to_UTF16(Uint16 *Dest, size_t DestUnits, const char *Source)
{
	size_t n = 0;
	for (const char *p = Source; *p;) {
		Uint32 cp;
		p += ReadUTF8(p, &cp);
		const size_t need = cp >= 0x10000 ? 2 : 1;
		if (n + need > DestUnits)
			return DestUnits + 1;
		if (cp >= 0x10000) {
			cp -= 0x10000;
			Dest[n++] = (Uint16)(0xD800 | (cp >> 10));
			Dest[n++] = (Uint16)(0xDC00 | (cp & 0x3FF));
		} else
			Dest[n++] = (Uint16)cp;
	}
	return n;
}

extern "C" int FAT_int_CompareUTF16_UTF8(const Uint16 *Str16, const char *Str8)
{
	return UTF16_CompareWithUTF8(FAT_LFN_BUFLEN, Str16, Str8);
}

extern "C" int FAT_int_CreateName(const fat_filetable *ft, const Uint16 *LongFileName, char *Dest)
{
	if (LongFileName && LongFileName[0]) {
		size_t units = 0;
		bool clean = true;
		while (units < FAT_LFN_BUFLEN && LongFileName[units]) {
			if (LongFileName[units] < 0x20 || LongFileName[units] == '/')
				clean = false;
			units++;
		}
		if (clean && units <= FAT_LFN_MAXNAME) {
			// Whole characters only: a name cut short would not look up.
			char buf[256 + 4];
			UTF16_ConvertToUTF8(sizeof(buf), buf, units, LongFileName);
			const size_t len = strlen(buf);
			if (len > 0 && len < 256) {
				memcpy(Dest, buf, len + 1);
				return 0;
			}
		}
	}
	FAT_int_ProperFilename(ft->name, Dest);
	return 0;
}

extern "C" int FAT_int_IsValid83Filename(const char *Name)
{
	if (!Name || !Name[0] || Name[0] == '.')
		return 0;
	int i = 0;
	for (; Name[i] && Name[i] != '.'; i++) {
		if (i == 8 || !IsShortChar((Uint8)Name[i]))
			return 0;
	}
	if (!Name[i])
		return 1;
	i++;
	for (int j = 0; Name[i]; i++, j++) {
		if (j == 3 || !IsShortChar((Uint8)Name[i]))
			return 0;
	}
	return 1;
}

extern "C" bool FAT_int_MakeShortName(const char *Name, char Dest[11], int Digit)
{
	memset(Dest, ' ', 11);
	if (FAT_int_IsValid83Filename(Name)) {
		int i = 0;
		for (; Name[i] && Name[i] != '.'; i++)
			Dest[i] = (char)Upper((Uint8)Name[i]);
		if (Name[i] == '.') {
			for (int j = 0; Name[i + 1 + j]; j++)
				Dest[8 + j] = (char)Upper((Uint8)Name[i + 1 + j]);
		}
		return false;
	}

	const char *p = Name;
	while (*p == '.')
		p++;
	int o = 0;
	while (*p && *p != '.' && o < 6) {
		Uint32 cp;
		p += ReadUTF8(p, &cp);
		Dest[o++] = IsShortChar(cp) ? (char)Upper(cp) : '_';
	}
	Dest[o++] = '~';
	Dest[o] = (char)('0' + Digit);
	const char *dot = strchr(p, '.');
	if (dot) {
		p = dot + 1;
		for (int e = 0; *p && e < 3;) {
			Uint32 cp;
			p += ReadUTF8(p, &cp);
			if (cp == '.')
				continue;
			Dest[8 + e++] = IsShortChar(cp) ? (char)Upper(cp) : '_';
		}
	}
	return true;
}
