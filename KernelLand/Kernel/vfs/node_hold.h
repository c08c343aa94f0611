/*
 * A node and its mount held across a call into a driver that may sleep.
 *
 * A handle's own reference is not enough while a driver sleeps: another
 * thread of the process may close the handle, and the node (or the whole
 * volume, once the mount's count falls to zero) would be freed under the
 * sleeper. The holder takes one more reference for the duration of the
 * call. Types without Close never free a node on a close, so nothing is
 * taken for them.
 */
#pragma once

#include <vfs_int.h>

namespace vfs {

class [[nodiscard]] NodeHold {
      public:
	NodeHold(tVFS_Node *Node, tVFS_Mount *Mount) : m_Node(nullptr), m_Mount(Mount)
	{
		if (Node && Node->Type && Node->Type->Close && VFS_int_ReferenceNode(Node))
			m_Node = Node;
		if (m_Mount)
			_ReferenceMount(m_Mount);
	}
	~NodeHold()
	{
		VFS_int_CloseNode(m_Node);
		if (m_Mount)
			_DereferenceMount(m_Mount);
	}
	NodeHold(const NodeHold &) = delete;
	NodeHold &operator=(const NodeHold &) = delete;

      private:
	tVFS_Node *m_Node;
	tVFS_Mount *m_Mount;
};

} // namespace vfs
