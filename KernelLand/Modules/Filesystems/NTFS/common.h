/*
 * NTFS driver internals shared by its files: the volume record, the
 * in-memory attribute, the node records and the calls between the volume,
 * attribute and index layers. The driver only reads.
 *
 * Trust: a record, attribute, run list or index block is checked once,
 * where it is read from the device (ntfs.cpp, attrib.cpp, index.cpp);
 * what is kept in memory afterwards (runs, sizes, the index geometry) is
 * within the volume and within itself.
 *
 * Locks: the volume's lNodes serialises the node cache (its lookups,
 * insertions and releases); a directory's lList guards its listing cursor
 * and block buffer. Everything else is fixed at mount or node creation,
 * and device reads are stateless VFS_ReadAt calls.
 */
#pragma once

#include <inode_cache.h>
#include <kovra.h>
#include <mutex.h>
#include <vfs.h>

#include "ntfs_disk.h"

KOVRA_EXTERN_C_BEGIN

typedef struct sNTFS_Disk tNTFS_Disk;

typedef struct sNTFS_AttribDataRun {
	Uint64 Count; // clusters
	Uint64 LCN;   // NTFS_HOLE_LCN: a hole
} tNTFS_AttribDataRun;

// LCN 0 is the boot sector's real cluster, so holes are marked apart.
#define NTFS_HOLE_LCN (~0ull)

typedef struct sNTFS_Attrib {
	tNTFS_Disk *Disk;
	Uint32 Type;
	char *Name; // UTF-8
	Uint64 DataSize;
	int IsResident;
	union {
		struct {
			void *ResidentData;
		};
		struct {
			int nRuns;
			int CompressionUnitL2Size;
			Uint64 FirstPopulatedCluster;
			tNTFS_AttribDataRun *Runs;
			// Added for bounds: clusters the runs describe (LastVCN -
			// StartingVCN + 1), and bytes past which data reads as zeros.
			Uint64 CoveredClusters;
			Uint64 InitializedSize;
			bool Compressed; // compressed or encrypted: reads fail
		};
	};
} tNTFS_Attrib;

// A directory listing's place, so a sequential read resumes where the
// previous position ended instead of walking the index from its start.
typedef struct sNTFS_ListCursor {
	int Pos;         // listed position the cursor stands before; -1: none
	Sint64 Block;    // -1: the root's entries
	Uint32 Ofs;      // offset in that node's entry area
	Uint8 *Buf;      // the block's entries (AllocEntrySize bytes)
	Uint32 BufLen;   // entry area length in Buf
	Sint64 BufBlock; // which block Buf holds; -1: none
} tNTFS_ListCursor;

typedef struct sNTFS_Directory {
	tVFS_Node Node;
	tNTFS_Attrib *I30Root;
	tNTFS_Attrib *I30Allocation;
	tNTFS_Attrib *I30Bitmap;
	// The index geometry, checked at node creation.
	Uint32 AllocEntrySize;
	Uint32 VCNUnit; // bytes one sub-node VCN counts
	tMutex lList;
	tNTFS_ListCursor Cursor GUARDED_BY(lList);
} tNTFS_Directory;

typedef struct sNTFS_File {
	tVFS_Node Node;
	tNTFS_Attrib *Data;
} tNTFS_File;

// tVFS_Node.ImplInt of a file whose data is not in its base record.
#define NTFS_NODE_UNREADABLE 1

struct sNTFS_Disk {
	int FD;
	tInodeCache *InodeCache;
	int ClusterSize;
	Uint64 MFTBase;
	Uint32 MFTRecSize;
	tNTFS_Attrib *MFTDataAttr;
	tNTFS_Attrib *MFTBitmapAttr;
	tNTFS_Directory RootDir;
	// Added for bounds and collation.
	Uint64 ClusterCount;
	Uint64 VolumeBytes;
	Uint16 *UpCase; // 65536 units from record 10
	tMutex lNodes;
};

extern tVFS_Driver gNTFS_FSInfo;
extern tVFS_NodeType gNTFS_FileType;
extern tVFS_NodeType gNTFS_DirType;

// ---- Volume and records (ntfs.cpp) -----------------------------------------
extern int NTFS_Install(char **Arguments);
extern int NTFS_Detect(int FD);
extern tVFS_Node *NTFS_InitDevice(const char *Device, const char **Options);
extern void NTFS_Unmount(tVFS_Node *Node);
extern void NTFS_Close(tVFS_Node *Node);
extern void NTFS_FreeNode(tVFS_Node *Node);
// A heap copy of a record with its fix-ups applied, or NULL for a record
// outside the MFT, a short read, a missing "FILE" or a torn sector.
extern tNTFS_FILE_Header *NTFS_GetMFT(tNTFS_Disk *Disk, Uint64 MFTEntry);
extern void NTFS_ReleaseMFT(tNTFS_Disk *Disk, Uint64 MFTEntry, tNTFS_FILE_Header *Entry);
extern int NTFS_int_ApplyUpdateSequence(void *Buffer, size_t BufLen, const Uint16 *Sequence,
                                        size_t NumEntries);
// Device reads inside the volume; false for a short read or a range
// outside it.
extern bool NTFS_int_DevRead(tNTFS_Disk *Disk, Uint64 Offset, size_t Length, void *Buffer);

// ---- Attributes (attrib.cpp) -----------------------------------------------
extern tNTFS_Attrib *NTFS_GetAttrib(tNTFS_Disk *Disk, Uint64 MFTEntry, int Type, const char *Name,
                                    int DesIdx);
// The same over a record already read.
extern tNTFS_Attrib *NTFS_int_FindAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, int Type,
                                         const char *Name, int DesIdx);
// Calls Visit for each whole attribute of Rec until it returns true; -1
// when the walk met a malformed one, 1 when Visit took one, 0 at the end.
extern int NTFS_int_EachAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec,
                               bool (*Visit)(const tNTFS_FILE_Attrib *A, void *Arg), void *Arg);
// Whether a record holds an attribute of Type (an error in the walk: yes).
extern bool NTFS_int_HasAttrib(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, int Type);
extern void NTFS_FreeAttrib(tNTFS_Attrib *Attrib);
// Run-list pieces: one run at ptr (NULL at limit or for a bad or too long
// run), and a little-endian field of Length bytes.
extern const void *_GetDataRun(const void *ptr, const void *limit, Uint64 LastLCN, Uint64 *Count,
                               Uint64 *LCN);
extern Uint64 _getVariableLengthInt(const void *Ptr, int Length, int bExtend);
// Bytes copied, or VFS_IO_ERROR when a piece cannot be read (compressed
// data, a range no run covers, a short device read).
extern size_t NTFS_ReadAttribData(tNTFS_Attrib *Attrib, Uint64 Offset, size_t Length, void *Buffer);
// All of Length bytes at Offset, or false.
extern bool NTFS_int_ReadExact(tNTFS_Attrib *Attrib, Uint64 Offset, size_t Length, void *Buffer);
extern size_t NTFS_ReadFile(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags);

// ---- Index and directories (index.cpp) ---------------------------------------
typedef int (*tNTFS_BTreeSearch_CmpFcn)(const tNTFS_IndexEntry_Filename *Ent, size_t SLen,
                                        const void *Search);
extern int NTFS_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
extern tVFS_Node *NTFS_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
extern Uint64 NTFS_BTreeSearch(size_t Length, const void *Data, tNTFS_BTreeSearch_CmpFcn Cmp, size_t SLen,
                               const void *Search);
// One node's listing walk: the listed entry reached when *Count is 0
// (*Count counted down for each passed), or NULL at the node's end or at
// an entry that does not fit.
extern const tNTFS_IndexEntry_Filename *NTFS_int_IterateIndex(const char *Buf, size_t Len, int *Count);
// Checks a directory record's index and fills Dir's index fields; false
// (attributes released) when it is not a usable directory.
extern bool NTFS_int_OpenIndex(tNTFS_Disk *Disk, const tNTFS_FILE_Header *Rec, tNTFS_Directory *Dir);
extern void NTFS_int_CloseIndex(tNTFS_Directory *Dir);
extern tVFS_Node *NTFS_int_CreateNode(tNTFS_Disk *Disk, Uint64 MFTEntry, Uint16 Sequence);

// ---- Diagnostics (dump.cpp) ---------------------------------------------------
extern void NTFS_DumpEntry(tNTFS_Disk *Disk, Uint64 Entry);
extern void NTFS_int_DumpIndex(tNTFS_Attrib *Allocation, Uint AttribID);

KOVRA_EXTERN_C_END
