/*
 * Core byte-source devices under /Devices: "null" (end of file at once),
 * "zero" (0x00 bytes), "one" (0xFF bytes) and "frandom" (bytes of the shared
 * generator). Writes to any of them are accepted and discarded.
 *
 * The records are static and live for the whole run, so the nodes count no
 * references. Every node is a stream of unknown size that is always ready
 * for reading and writing: the readable flag is set once here and never
 * cleared, so a select on them returns at once. No state, no lock.
 */
#include <coredevs.h>
#include <fs_devfs.h>
#include <kovra.h>
#include <modules.h>
#include <vfs.h>
#include <vfs_static.h>

namespace {

size_t CoreDevs_Write(tVFS_Node *Node, off_t Offset, size_t Length, const void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Buffer);
	UNUSED(Flags);
	return Length;
}

size_t CoreDevs_NullRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	UNUSED(Flags);
	return 0;
}

size_t CoreDevs_ZeroRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Flags);
	memset(Buffer, 0x00, Length);
	return Length;
}

size_t CoreDevs_OneRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Flags);
	memset(Buffer, 0xFF, Length);
	return Length;
}

size_t CoreDevs_FRandomRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Flags);
	Uint8 *dest = (Uint8 *)Buffer;
	for (size_t i = 0; i < Length; i++)
		dest[i] = (Uint8)(rand() & 0xFF);
	return Length;
}

size_t CoreDevs_GRandomRead(tVFS_Node *Node, off_t Offset, size_t Length, void *Buffer, Uint Flags)
{
	UNUSED(Node);
	UNUSED(Offset);
	UNUSED(Length);
	UNUSED(Buffer);
	UNUSED(Flags);
	Log_Error("CoreDevs", "GRandom is unimplimented");
	return VFS_IO_ERROR;
}

using tReadFcn = size_t (*)(tVFS_Node *, off_t, size_t, void *, Uint);

constexpr tVFS_NodeType StreamType(const char *Name, tReadFcn Read)
{
	return tVFS_NodeType{
		.TypeName = Name,
		.Flags = VFS_TYPE_STREAM,
		.Reference = nullptr,
		.Close = nullptr,
		.IOCtl = nullptr,
		.Read = Read,
		.Write = CoreDevs_Write,
		.MMap = nullptr,
		.Truncate = nullptr,
		.FindDir = nullptr,
		.ReadDir = nullptr,
		.MkNod = nullptr,
		.Unlink = nullptr,
		.Link = nullptr,
	};
}

tVFS_NodeType gCoreDevs_NullType = StreamType("CoreDevs-null", CoreDevs_NullRead);
tVFS_NodeType gCoreDevs_ZeroType = StreamType("CoreDevs-zero", CoreDevs_ZeroRead);
tVFS_NodeType gCoreDevs_OneType = StreamType("CoreDevs-one", CoreDevs_OneRead);
tVFS_NodeType gCoreDevs_FRandomType = StreamType("CoreDevs-frandom", CoreDevs_FRandomRead);
tVFS_NodeType gCoreDevs_GRandomType = StreamType("CoreDevs-grandom", CoreDevs_GRandomRead);

// Reads never block: every device is readable from the start.
#define COREDEVS_DEVICE(_name, _type)                                                                        \
	{                                                                                                    \
		.Next = nullptr, .Name = _name,                                                              \
		.RootNode = VFS_STATIC_NODE_EX(_type, 0, nullptr, ~0ull, 0, 1, &gVFS_ACL_EveryoneRW, 1),     \
	}

constinit tDevFS_Driver gCoreDevs_Null = COREDEVS_DEVICE("null", &gCoreDevs_NullType);
constinit tDevFS_Driver gCoreDevs_Zero = COREDEVS_DEVICE("zero", &gCoreDevs_ZeroType);
constinit tDevFS_Driver gCoreDevs_One = COREDEVS_DEVICE("one", &gCoreDevs_OneType);
constinit tDevFS_Driver gCoreDevs_FRandom = COREDEVS_DEVICE("frandom", &gCoreDevs_FRandomType);
// Defined but never registered: there is no entropy source behind it.
[[maybe_unused]] constinit tDevFS_Driver gCoreDevs_GRandom = COREDEVS_DEVICE("grandom", &gCoreDevs_GRandomType);

} // namespace

// Built-in module "CoreDevs" v1.0, no dependencies.
MODULE_DEFINE(0, 0x0100, CoreDevs, CoreDevs_Install, NULL);

extern "C" int CoreDevs_Install(char **Arguments)
{
	UNUSED(Arguments);
	DevFS_AddDevice(&gCoreDevs_Null);
	DevFS_AddDevice(&gCoreDevs_Zero);
	DevFS_AddDevice(&gCoreDevs_One);
	DevFS_AddDevice(&gCoreDevs_FRandom);
	return 0;
}
