/*
 * Driver-side helpers of the disk file-system tests: lookups, listings,
 * reads and writes straight through a node's type. Include after vfs.h;
 * image_tools.h brings the C++ library headers in first.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace imgnodes
{

inline tVFS_Node *Find(tVFS_Node *Dir, const std::string &Name)
{
	return Dir->Type->FindDir(Dir, Name.c_str(), 0);
}

inline void Close(tVFS_Node *Node)
{
	Node->Type->Close(Node);
}

// The names a listing gives, and its final result.
inline std::vector<std::string> List(tVFS_Node *Dir, int *End = nullptr)
{
	std::vector<std::string> names;
	char buf[256];
	int id = 0;
	for (int guard = 0; guard < 200000; guard++) {
		const int r = Dir->Type->ReadDir(Dir, id, buf);
		if (r < 0) {
			if (End)
				*End = r;
			break;
		}
		if (r == 0) {
			names.push_back(buf);
			id++;
		} else
			id += r;
	}
	return names;
}

// Reads in odd-sized pieces, so transfers start and end inside blocks;
// false when a read fails (Out then holds what came before).
inline bool ReadAll(tVFS_Node *Node, std::string *Out, size_t Piece = 40009)
{
	Out->clear();
	std::vector<char> buf(Piece);
	for (Uint64 off = 0;;) {
		const size_t n = Node->Type->Read(Node, off, Piece, buf.data(), 0);
		if (n == VFS_IO_ERROR)
			return false;
		if (n == 0)
			return true;
		Out->append(buf.data(), n);
		off += n;
	}
}

// What a node reads up to its end or its first failure.
inline std::string ReadAll(tVFS_Node *Node, size_t Piece = 4099)
{
	std::string out;
	ReadAll(Node, &out, Piece);
	return out;
}

// Follows "a/b/c" from Root (keeping Root's reference); NULL when a
// component is missing.
inline tVFS_Node *Lookup(tVFS_Node *Root, const std::string &Path)
{
	tVFS_Node *cur = Root;
	std::istringstream in(Path);
	for (std::string part; std::getline(in, part, '/');) {
		if (part.empty())
			continue;
		tVFS_Node *next = Find(cur, part);
		if (cur != Root)
			Close(cur);
		if (!next)
			return nullptr;
		cur = next;
	}
	return cur;
}

inline size_t WriteAt(tVFS_Node *Node, Uint64 Offset, const std::string &Data)
{
	return Node->Type->Write(Node, Offset, Data.size(), Data.data(), 0);
}

} // namespace imgnodes
