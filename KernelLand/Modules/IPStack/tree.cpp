/*
 * The IP stack module: start-up, interfaces and the /Devices/ip tree
 * (root, interface directories, the adapters directory and adapter files).
 * The routes directory is routes.cpp.
 *
 * Interfaces are appended under glIP_Interfaces with the link written
 * last and never removed, so readers walk the list unlocked. The socket
 * templates are filled at start-up only. Configuration ioctls need user 0;
 * every pointer is checked (ipargs) before it is touched.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "args.h"
#include <api_drv_common.h>
#include <fs_devfs.h>
#include <modules.h>
#include <threads.h>

extern "C" {

tInterface *gIP_Interfaces;
// The link the next append fills: the head while the list is empty, afterwards the Next field of
// the newest entry. An append thus needs neither a walk nor a special case for the first
// interface.
static tInterface **gIP_Interfaces_Last = &gIP_Interfaces;
tShortSpinlock glIP_Interfaces;
// Advanced only under glIP_Interfaces. Numbers start at 1 and go only to interfaces added without
// a name; a named one keeps ImplInt 0.
static int giIP_NextIfaceId = 1;
static tSocketFile *gIP_FileTemplates;

static int IPStack_Root_IOCtl(tVFS_Node *Node, int ID, void *Data);
static tVFS_Node *IPStack_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
static int IPStack_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
static int IPStack_Iface_IOCtl(tVFS_Node *Node, int ID, void *Data);
static tVFS_Node *IPStack_Iface_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
static int IPStack_Iface_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
static int Adapter_DirIOCtl(tVFS_Node *Node, int ID, void *Data);
static tVFS_Node *Adapter_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
static int Adapter_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
static int Adapter_IOCtl(tVFS_Node *Node, int ID, void *Data);

// Each handler table serves one level of the tree. The interface table is shared by the loopback
// interface and all added ones, so its handlers find their interface through the node's ImplPtr.
tVFS_NodeType gIP_RootNodeType = {.TypeName = "IP Root",
                                  .IOCtl = IPStack_Root_IOCtl,
                                  .FindDir = IPStack_Root_FindDir,
                                  .ReadDir = IPStack_Root_ReadDir};
tVFS_NodeType gIP_InterfaceNodeType = {.TypeName = "IP Interface",
                                       .IOCtl = IPStack_Iface_IOCtl,
                                       .FindDir = IPStack_Iface_FindDir,
                                       .ReadDir = IPStack_Iface_ReadDir};
tVFS_NodeType gIP_AdaptersDirType = {.TypeName = "IP Adapters",
                                     .IOCtl = Adapter_DirIOCtl,
                                     .FindDir = Adapter_FindDir,
                                     .ReadDir = Adapter_ReadDir};
tVFS_NodeType gIP_AdapterType = {.TypeName = "IP Adapter", .IOCtl = Adapter_IOCtl};
static tVFS_NodeType gIP_LoopAdapterNodeType = {.TypeName = "IP Loopback Adapter"};

static tVFS_Node gIP_AdaptersNode = {.Type = &gIP_AdaptersDirType, .Flags = VFS_NODE_DIRECTORY};

// A writable array, because Name is a plain char pointer and a string literal cannot initialise
// one in C++.
static char gIP_LoopName[] = "lo";
// ImplPtr stays NULL here, and the interface handlers take a NULL ImplPtr to mean this interface.
// Adapter is filled in by IPStack_Install before the tree is published.
tInterface gIP_LoopInterface = {.Node = {.Type = &gIP_InterfaceNodeType,
                                         .Size = (Uint64)-1,
                                         .Flags = VFS_NODE_DIRECTORY,
                                         .NumACLs = 1,
                                         .ACLs = &gVFS_ACL_EveryoneRX},
                                .TimeoutDelay = 5000,
                                .Type = AF_NULL,
                                .Name = gIP_LoopName};

static tDevFS_Driver gIP_DriverInfo = {
    .Name = "ip",
    .RootNode = {.Type = &gIP_RootNodeType,
                 .Size = (Uint64)-1,
                 .Flags = VFS_NODE_DIRECTORY,
                 .NumACLs = 1,
                 .ACLs = &gVFS_ACL_EveryoneRX},
};

// ---- Address helpers -----------------------------------------------------------

int IPStack_GetAddressSize(int Type)
{
	return ipaddr::Size(Type);
}

// Returns 1 for a match and 0 for a difference, the opposite sense to memcmp.
int IPStack_CompareAddress(int Type, const void *A, const void *B, int CheckBits)
{
	return ipaddr::PrefixEqual(Type, A, B, CheckBits) ? 1 : 0;
}

// SubnetBits must lie between 0 and the width of the address, 32 for one of 4 bytes; anything else
// panics, so callers have to check a prefix length before passing it on.
int IPStack_AddressIsBroadcast(int Type, const void *Addr, int SubnetBits)
{
	const int addrsize = ipaddr::Size(Type);
	if (SubnetBits < 0)
		Panic("%s:%i - %s: Assertion '(SubnetBits) >= (0)' failed: 0x%x>=0x%x", __FILE__, __LINE__,
		      __func__, SubnetBits, 0);
	if (SubnetBits > addrsize * 8)
		Panic("%s:%i - %s: Assertion '(SubnetBits) <= (addrsize * 8)' failed: 0x%x<=0x%x", __FILE__,
		      __LINE__, __func__, SubnetBits, addrsize * 8);
	return ipaddr::HostBitsSet(Type, Addr, SubnetBits) ? 1 : 0;
}

// The text lives in a static buffer, one per family, and lasts only until the next call for that
// family. A caller that needs two addresses in one message must copy the first, as UDP_GetPacket
// does. Unknown types give an empty string.
const char *IPStack_PrintAddress(int Type, const void *Addr)
{
	static char v4[16], v6[40];
	const Uint8 *a = (const Uint8 *)Addr;
	switch (Type) {
	case 4:
		snprintf(v4, sizeof(v4), "%i.%i.%i.%i", a[0], a[1], a[2], a[3]);
		return v4;
	case 6: {
		Uint16 w[8];
		// Joins byte pairs in network order, so 0x20 and 0x01 become 0x2001. Runs of zero groups
		// are printed in full, not shortened to "::".
		for (int i = 0; i < 8; i++)
			w[i] = (Uint16)(a[2 * i] << 8 | a[2 * i + 1]);
		snprintf(v6, sizeof(v6), "%x:%x:%x:%x:%x:%x:%x:%x", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
		         w[7]);
		return v6;
	}
	default:
		return "";
	}
}

// ---- Interfaces ------------------------------------------------------------------

tInterface *IPStack_AddInterface(const char *Device, int Type, const char *Name)
{
	tAdapter *card = Adapter_GetByName(Device);
	if (!card) {
		Log_Debug("IPStack", "Unable to open card '%s'", Device);
		return NULL;
	}
	// Used as a marker as well: a missing or empty Name is pointed at this array, and the later
	// comparisons with its address tell that a number has to be made up.
	char number[12] = "";
	if (!Name || !Name[0])
		Name = number;
	const int size = ipaddr::Size(Type);
	// A made-up name gets 11 characters, enough for any 32-bit int with its sign; with the
	// terminator that is the 12 given to snprintf below.
	const size_t nameLen = Name == number ? 11 : strlen(Name);
	// One block holds the structure, three addresses and the name. With 4-byte addresses and the
	// name "lan", 12 + 4 bytes follow the structure. calloc leaves the addresses, SubnetBits and
	// Next at zero.
	tInterface *iface = (tInterface *)calloc(1, sizeof(tInterface) + nameLen + 1 + 3 * size);
	if (!iface) {
		Log_Warning("IPStack", "AddInterface - malloc() failed");
		return NULL;
	}
	// The name comes last, so the offsets of the three addresses depend on size alone.
	Uint8 *tail = (Uint8 *)(iface + 1);
	iface->Address = tail;
	iface->Route.Network = tail + size;
	iface->Route.NextHop = tail + 2 * size;
	iface->Name = (char *)tail + 3 * size;
	iface->Adapter = card;
	iface->TimeoutDelay = 5000;
	iface->Type = Type;
	iface->Route.AddressType = Type;
	iface->Route.Interface = iface;
	iface->Route.Metric = 30;
	iface->Node.Type = &gIP_InterfaceNodeType;
	iface->Node.ImplPtr = iface;
	iface->Node.Flags = VFS_NODE_DIRECTORY;
	iface->Node.Size = (Uint64)-1;
	iface->Node.NumACLs = 1;
	iface->Node.ACLs = &gVFS_ACL_EveryoneRX;
	SHORTLOCK(&glIP_Interfaces);
	// The number is drawn under the same lock as the append, so two callers at once cannot get the
	// same one.
	if (Name == number) {
		iface->Node.ImplInt = (Uint)giIP_NextIfaceId++;
		snprintf(iface->Name, 12, "%i", (int)iface->Node.ImplInt);
	} else {
		strcpy(iface->Name, Name);
	}
	*gIP_Interfaces_Last = iface;
	// Next is still NULL from calloc, so the list stays terminated while this becomes the slot for
	// the following append.
	gIP_Interfaces_Last = &iface->Next;
	SHORTREL(&glIP_Interfaces);
	return iface;
}

// Links the caller's structure itself, which must therefore stay allocated for good and be added
// only once: adding it again would overwrite its Next and could close the list into a loop. The
// newest template comes first in lookups and listings.
int IPStack_AddFile(tSocketFile *File)
{
	File->Next = gIP_FileTemplates;
	gIP_FileTemplates = File;
	return 0;
}

// ---- /Devices/ip ------------------------------------------------------------------

static const char *const casIOCtls_Root[] = {DRV_IOCTLNAMES, "add_interface", NULL};
// The order is tied to the switch in IPStack_Iface_IOCtl: the first name after DRV_IOCTLNAMES is
// ID 4 and "ping" is ID 9. A new call needs its name and its case at matching places.
static const char *const casIOCtls_Iface[] = {DRV_IOCTLNAMES,  "getset_type", "get_address", "set_address",
                                              "getset_subnet", "get_device",  "ping",        NULL};
static const char *const casIOCtls_AdapterDir[] = {DRV_IOCTLNAMES, "add_vfs_adapter", NULL};
static const char *const casIOCtls_Adapter[] = {DRV_IOCTLNAMES, "get_hwaddr", NULL};

static int IPStack_Root_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	(void)Node;
	int handled;
	// The calls common to all drivers are answered here; handled tells whether ID was one of them,
	// as the return value alone cannot.
	const int rv = ipargs::Common(ID, Data, "IPStack", 10, casIOCtls_Root, &handled);
	if (handled)
		return rv;
	if (ID != 4)
		return 0;
	// The layout the caller passes in; reordering the fields would break existing callers.
	struct Args {
		const char *Device;
		const char *Name;
		int Type;
	};
	if (Threads_GetUID() != 0 || !CheckMem(Data, sizeof(Args)))
		return -1;
	// The pointers and the type are tested and used from this copy, so a later change to the
	// caller's block does not affect them.
	Args a;
	memcpy(&a, Data, sizeof(a));
	if (!ipargs::StringOK(Data, a.Device) || !ipargs::StringOK(Data, a.Name))
		return -1;
	if (a.Type != AF_NULL && a.Type != AF_INET4 && a.Type != AF_INET6) {
		Log_Debug("IPStack", "Bad address type %i", a.Type);
		return -1;
	}
	tInterface *iface = IPStack_AddInterface(a.Device, a.Type, a.Name);
	// An unnamed interface yields its number, 1 or more, which is also its directory name. A named
	// one yields 0, and -1 means failure.
	return iface ? (int)iface->Node.ImplInt : -1;
}

// The fixed names are tried first, so they win over an added interface of the same name.
static tVFS_Node *IPStack_Root_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Node;
	(void)Flags;
	if (strcmp(Name, "routes") == 0)
		return &gIP_RouteNode;
	if (strcmp(Name, "adapters") == 0)
		return &gIP_AdaptersNode;
	if (strcmp(Name, "lo") == 0)
		return &gIP_LoopInterface.Node;
	for (tInterface *i = gIP_Interfaces; i; i = i->Next)
		if (strcmp(i->Name, Name) == 0)
			return &i->Node;
	return NULL;
}

// Positions 0 to 2 are the fixed names and position 3 is the first added interface. A position
// past the end gives -EINVAL, which ends a listing.
static int IPStack_Root_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Node;
	static const char *const fixed[] = {"routes", "adapters", "lo"};
	if (Pos < 0)
		return -EINVAL;
	if (Pos < 3) {
		strcpy(Dest, fixed[Pos]);
		return 0;
	}
	int n = Pos - 3;
	for (tInterface *i = gIP_Interfaces; i; i = i->Next, n--) {
		if (n == 0) {
			// strncpy writes no terminator when the name fills all 255 bytes, hence the explicit
			// one.
			strncpy(Dest, i->Name, 255);
			Dest[255] = 0;
			return 0;
		}
	}
	return -EINVAL;
}

static int IPStack_Iface_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tInterface *iface = (tInterface *)Node->ImplPtr;
	if (!iface)
		iface = &gIP_LoopInterface;
	int handled;
	const int rv = ipargs::Common(ID, Data, "IPStack", 10, casIOCtls_Iface, &handled);
	if (handled)
		return rv;
	// Depends on the interface's type and sets how many bytes the address calls below check and
	// copy.
	const int size = ipaddr::Size(iface->Type);
	const bool root = Threads_GetUID() == 0;
	switch (ID) {
	case 4:
		// The type is fixed at creation, because the address storage was sized for it. A request
		// to change it is only logged, and the current type is returned either way.
		if (Data)
			Log_Notice("IPStack", "Interface ioctl(settype) no longer usable");
		return iface->Type;
	case 5:
		if (!CheckMemW(Data, size))
			return -1;
		memcpy(Data, iface->Address, size);
		return 1;
	case 6:
		if (!root || !CheckMem(Data, size))
			return -1;
		// Overwrites the bytes in the interface's own block; SubnetBits and Route are left as they
		// are.
		memcpy(iface->Address, Data, size);
		return 1;
	case 7: {
		// Without Data this is a plain query, open to every user; only setting needs user 0.
		if (!Data)
			return iface->SubnetBits;
		if (!root || !CheckMem(Data, sizeof(int)))
			return -1;
		int bits;
		memcpy(&bits, Data, sizeof(bits));
		// The full width is refused too: a 4-byte address allows 0 to 31.
		if (bits < 0 || bits >= size * 8)
			return -1;
		iface->SubnetBits = bits;
		return bits;
	}
	// A caller can pass NULL first to learn the length, then a buffer one byte larger: "eth0"
	// returns 4 and needs 5 bytes. The name is ours to free on every path. An interface without an
	// adapter gives 0.
	case 8: {
		if (!iface->Adapter)
			return 0;
		char *name = Adapter_GetName(iface->Adapter);
		if (!name)
			return -1;
		const int len = (int)strlen(name);
		if (Data) {
			if (!CheckMemW(Data, len + 1)) {
				free(name);
				return -1;
			}
			memcpy(Data, name, len + 1);
		}
		free(name);
		return len;
	}
	case 9:
		switch (iface->Type) {
		case AF_INET4: {
			if (!CheckMem(Data, 4))
				return -1;
			tIPv4 addr;
			memcpy(&addr, Data, 4);
			return IPv4_Ping(iface, addr);
		}
		case AF_NULL:
		case AF_INET6:
			return 1;
		default:
			return 0;
		}
	default:
		return 0;
	}
}

static tVFS_Node *IPStack_Iface_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Flags;
	tInterface *iface = (tInterface *)Node->ImplPtr;
	if (!iface)
		iface = &gIP_LoopInterface;
	// Each successful lookup calls the template's Init, so opening "udp" twice gives two separate
	// channels bound to this interface.
	for (tSocketFile *f = gIP_FileTemplates; f; f = f->Next)
		if (strcmp(f->Name, Name) == 0)
			return f->Init(iface);
	return NULL;
}

static int IPStack_Iface_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Node;
	tSocketFile *f = gIP_FileTemplates;
	// A negative Pos skips the loop and is caught by the test after it; a Pos past the end leaves
	// f NULL.
	for (int i = 0; f && i < Pos; i++)
		f = f->Next;
	if (Pos < 0 || !f)
		return -EINVAL;
	strcpy(Dest, f->Name);
	return 0;
}

// ---- /Devices/ip/adapters -----------------------------------------------------------

static int Adapter_DirIOCtl(tVFS_Node *Node, int ID, void *Data)
{
	(void)Node;
	int handled;
	const int rv = ipargs::Common(ID, Data, "IPStack-AdapterList", 1, casIOCtls_AdapterDir, &handled);
	if (handled)
		return rv;
	// An unknown call fails with -1 here, whereas the root and interface directories answer 0.
	if (ID != 4)
		return -1;
	// Registering a file as a card lets it see and forge every frame.
	if (Threads_GetUID() != 0 || !Data || !CheckString((const char *)Data))
		return -1;
	return IPStack_Adapter_AddVFS((const char *)Data) ? 0 : 1;
}

static tVFS_Node *Adapter_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Node;
	(void)Flags;
	tAdapter *a = Adapter_GetByName(Name);
	// The loopback adapter gets its node type on first lookup. A NULL result from
	// Adapter_GetByName fails the first comparison, so it is not dereferenced.
	if (a == &gIP_LoopAdapter && !a->Node.Type)
		a->Node.Type = &gIP_LoopAdapterNodeType; // listed, with no operations
	return a ? &a->Node : NULL;
}

// Position 0 is the loopback adapter and position 1 the first card in the list. The number in
// "eth%i" is the card's Index, which need not equal its position.
static int Adapter_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Node;
	if (Pos < 0)
		return -EINVAL;
	if (Pos == 0) {
		strcpy(Dest, "lo");
		return 0;
	}
	int n = Pos - 1;
	for (tAdapter *a = gpIP_AdapterList; a; a = a->Next, n--) {
		if (n == 0) {
			snprintf(Dest, 256, "eth%i", a->Index);
			return 0;
		}
	}
	return -EINVAL;
}

static int Adapter_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tAdapter *a = (tAdapter *)Node->ImplPtr;
	int handled;
	const int rv = ipargs::Common(ID, Data, "IPStack-Adapter", 1, casIOCtls_Adapter, &handled);
	if (handled)
		return rv;
	// Six bytes is the length of an Ethernet hardware address, so the caller's buffer must hold
	// that many.
	if (ID != 4 || !CheckMemW(Data, 6))
		return -1;
	memcpy(Data, a->HWAddr, 6);
	return 0;
}

// ---- Module -----------------------------------------------------------------------

static int IPStack_Install(char **Arguments)
{
	(void)Arguments;
	// The protocols start before the device is added. UDP_Initialise, for one, registers its
	// socket template and its IPv4 callback, so it runs after IPv4_Initialise.
	ARP_Initialise();
	IPv4_Initialise();
	IPv6_Initialise();
	TCP_Initialise();
	UDP_Initialise();
	gIP_LoopInterface.Adapter = Adapter_GetByName("lo");
	// Last, because from here on lookups can reach the handlers, which rely on the templates and
	// the loopback adapter being in place.
	DevFS_AddDevice(&gIP_DriverInfo);
	return MODULE_ERR_OK;
}

} // extern "C"

MODULE_DEFINE(0, 0x000A, IPStack, IPStack_Install, NULL);
