/*
 * Nodes as static data: the initializers of drivers' built-in nodes (device
 * roots, fixed directory entries).
 *
 * The kernel runs no global constructors, so such nodes must be constant-
 * initialised. A node has volatile members and is therefore no literal
 * type: no constexpr function may return one. The macros below spell out
 * every member as one braced initializer instead, which stays constinit;
 * members they do not take are zero.
 */
#pragma once

#include <vfs.h>

// Every member in order, for nodes that set more than the common ones.
#define VFS_STATIC_NODE_EX(Type_, Inode_, ImplPtr_, Size_, Flags_, NumACLs_, ACLs_, DataAvaliable_)          \
	{                                                                                                    \
		.Type = (Type_), .Inode = (Inode_), .ImplInt = 0, .ImplPtr = (ImplPtr_),                     \
		.ReferenceCount = 0, .Size = (Size_), .Flags = (Flags_), .Data = nullptr, .Lock = {},        \
		.ATime = 0, .MTime = 0, .CTime = 0, .UID = 0, .GID = 0, .NumACLs = (NumACLs_),               \
		.ACLs = (ACLs_), .DataAvaliable = (DataAvaliable_), .ReadThreads = nullptr, .BufferFull = 0, \
		.WriteThreads = nullptr, .ErrorOccurred = 0, .ErrorThreads = nullptr, .MMapInfo = nullptr,   \
	}

// The usual node: one ACL entry (often a shared gVFS_ACL_* record).
#define VFS_STATIC_NODE(Type_, Size_, Flags_, ACL_)                                                          \
	VFS_STATIC_NODE_EX(Type_, 0, nullptr, Size_, Flags_, 1, ACL_, 0)
