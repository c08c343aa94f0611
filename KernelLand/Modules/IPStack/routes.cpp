/*
 * Routes: the list, the best-route choice, the /Devices/ip/routes
 * directory and route files.
 *
 * glIP_Routes guards the list, every route's fields and the interfaces'
 * implicit routes. A route holds one reference while listed and one per
 * open file; removing it unlinks it at once and the last close frees it,
 * so a route file stays usable (though unlisted) while it is open.
 * Senders never keep a route pointer past the lock: IPStack_int_Route
 * copies out what they need.
 */
#include "ipstack_int.h"

#include "addr.h"
#include "args.h"
#include <api_drv_common.h>
#include <threads.h>

extern "C" {

// Keeps the route list for two kinds of caller: the stack, which asks for the best route to an
// address, and user programs, which list, create, open and remove routes as files. Lookups by
// address go through Route_int_Find, which searches the list and then falls back to the
// interfaces' own subnets. An open route file reads or changes its next hop and interface through
// ioctls. Helpers marked REQUIRES expect the caller to hold glIP_Routes, so they can be combined
// under one lock hold.
static tRoute *gIP_Routes;
// NULL when the list is empty. New routes go in here, so ReadDir lists them in order of creation.
static tRoute *gIP_RoutesEnd;
// Starts at 1 because FindDir refuses number 0 and the locate_route ioctl returns 0 for no route.
static int giIP_NextRouteId = 1;
static tMutex glIP_Routes;

static int IPStack_RouteDir_IOCtl(tVFS_Node *Node, int ID, void *Data);
static tVFS_Node *IPStack_RouteDir_FindDir(tVFS_Node *Node, const char *Name, Uint Flags);
static int IPStack_RouteDir_ReadDir(tVFS_Node *Node, int Pos, char Dest[256]);
static tVFS_Node *IPStack_RouteDir_MkNod(tVFS_Node *Node, const char *Name, Uint Flags);
static int IPStack_RouteDir_Unlink(tVFS_Node *Node, const char *Name);
static int IPStack_Route_IOCtl(tVFS_Node *Node, int ID, void *Data);
static void IPStack_Route_Close(tVFS_Node *Node);
static void IPStack_Route_Reference(tVFS_Node *Node);

static tVFS_NodeType gIP_RouteDirNodeType = {.TypeName = "IP Routes",
                                             .IOCtl = IPStack_RouteDir_IOCtl,
                                             .FindDir = IPStack_RouteDir_FindDir,
                                             .ReadDir = IPStack_RouteDir_ReadDir,
                                             .MkNod = IPStack_RouteDir_MkNod,
                                             .Unlink = IPStack_RouteDir_Unlink};
static tVFS_NodeType gIP_RouteNodeType = {.TypeName = "IP Route",
                                          .Reference = IPStack_Route_Reference,
                                          .Close = IPStack_Route_Close,
                                          .IOCtl = IPStack_Route_IOCtl};

tVFS_Node gIP_RouteNode = {.Type = &gIP_RouteDirNodeType,
                           .Size = (Uint64)-1,
                           .Flags = VFS_NODE_DIRECTORY,
                           .NumACLs = 1,
                           .ACLs = &gVFS_ACL_EveryoneRX};

// ---- The list ------------------------------------------------------------------------

static void Route_int_Put(tRoute *Route) REQUIRES(glIP_Routes)
{
	// The list's own reference is counted too, so a listed route does not reach 0 as long as
	// closes match opens.
	if (--Route->RefCount == 0)
		free(Route);
}

// Builds a route and lists it with one reference, the list's. Returns NULL for an unsuitable
// address type, a prefix outside 0 to the address width (128 for 16 bytes) or lack of memory.
// Interface stays NULL until someone sets it.
static tRoute *Route_int_Create(int AddrType, const void *Network, int SubnetBits, int Metric)
    REQUIRES(glIP_Routes)
{
	const int size = ipaddr::Size(AddrType);
	if (size == 0 || AddrType == -1 || SubnetBits < 0 || SubnetBits > size * 8)
		return NULL;
	// Both addresses lie behind the structure in the same block, so one free releases everything.
	// For IPv6, Network takes the first 16 bytes and NextHop the next 16.
	tRoute *r = (tRoute *)calloc(1, sizeof(tRoute) + 2 * size);
	if (!r)
		return NULL;
	r->Network = r + 1;
	r->NextHop = (Uint8 *)(r + 1) + size;
	r->AddressType = AddrType;
	memcpy(r->Network, Network, size);
	ipaddr::ClearHostBits(AddrType, r->Network, SubnetBits);
	r->SubnetBits = SubnetBits;
	r->Metric = Metric;
	r->RefCount = 1;
	r->Node.Type = &gIP_RouteNodeType;
	r->Node.ImplPtr = r;
	r->Node.Inode = (Uint64)giIP_NextRouteId++;
	r->Node.NumACLs = 1;
	r->Node.ACLs = &gVFS_ACL_EveryoneRO;
	if (gIP_RoutesEnd)
		gIP_RoutesEnd->Next = r;
	else
		gIP_Routes = r;
	gIP_RoutesEnd = r;
	return r;
}

tRoute *IPStack_Route_Create(int AddrType, const void *Network, int SubnetBits, int Metric)
{
	MutexGuard guard(&glIP_Routes);
	return Route_int_Create(AddrType, Network, SubnetBits, Metric);
}

// Adds a route bound to a named interface, whose type decides how many bytes of Network and
// NextHop are read. An unknown name gives NULL. A NULL NextHop leaves the zero bytes from calloc.
tRoute *IPStack_AddRoute(const char *Interface, const void *Network, int SubnetBits, const void *NextHop,
                         int Metric)
{
	tInterface *iface = NULL;
	for (tInterface *i = gIP_Interfaces; i; i = i->Next)
		if (strcmp(i->Name, Interface) == 0)
			iface = i;
	if (!iface)
		return NULL;
	MutexGuard guard(&glIP_Routes);
	tRoute *r = Route_int_Create(iface->Type, Network, SubnetBits, Metric);
	if (!r)
		return NULL;
	r->Interface = iface;
	if (NextHop)
		memcpy(r->NextHop, NextHop, ipaddr::Size(iface->Type));
	return r;
}

// Takes the route off the list and drops the list's reference. A route that is not listed is left
// alone, so that reference cannot be dropped twice.
static void Route_int_Unlink(tRoute *Route) REQUIRES(glIP_Routes)
{
	tRoute *prev = NULL;
	for (tRoute *r = gIP_Routes; r; prev = r, r = r->Next) {
		if (r != Route)
			continue;
		if (prev)
			prev->Next = r->Next;
		else
			gIP_Routes = r->Next;
		// Removing the last route moves the end back to its predecessor, or to NULL. Otherwise the
		// next create would append to a route that may be freed.
		if (gIP_RoutesEnd == r)
			gIP_RoutesEnd = prev;
		r->Next = NULL;
		r->Unlinked = true;
		// This may free r, so the loop must not go on and read r->Next.
		Route_int_Put(r);
		return;
	}
}

static void Route_int_FillImplicit(tInterface *Iface) REQUIRES(glIP_Routes)
{
	const int size = ipaddr::Size(Iface->Type);
	memcpy(Iface->Route.Network, Iface->Address, size);
	memset(Iface->Route.NextHop, 0, size);
	// Route_int_Find passes the same 30 to RouteBeats as a literal, so the two must change
	// together.
	Iface->Route.Metric = 30;
	Iface->Route.SubnetBits = Iface->SubnetBits;
	Iface->Route.AddressType = Iface->Type;
	Iface->Route.Interface = Iface;
}

// Considers routes of the right type whose prefix covers Address, and lets RouteBeats choose by
// prefix length and metric. If Interface is given, routes bound to another one are skipped, but
// unbound routes still count. The result may lie inside a tInterface, so it is not necessarily a
// listed route.
static tRoute *Route_int_Find(int AddressType, tInterface *Interface, const void *Address)
    REQUIRES(glIP_Routes)
{
	tRoute *best = NULL;
	if (Interface && Interface->Type != AddressType)
		return NULL;
	for (tRoute *r = gIP_Routes; r; r = r->Next) {
		if (r->AddressType != AddressType)
			continue;
		if (Interface && r->Interface && r->Interface != Interface)
			continue;
		if (!ipaddr::PrefixEqual(AddressType, r->Network, Address, r->SubnetBits))
			continue;
		if (!best || ipaddr::RouteBeats(r->SubnetBits, r->Metric, best->SubnetBits, best->Metric))
			best = r;
	}
	// One match in the list is enough to end the search. The interfaces' own subnets are tried
	// only when no listed route fits.
	if (best)
		return best;
	// Each interface is a route to its own subnet, refreshed from its
	// current address and prefix every time.
	for (tInterface *i = Interface ? Interface : gIP_Interfaces; i; i = Interface ? NULL : i->Next) {
		if (i->Type != AddressType)
			continue;
		Route_int_FillImplicit(i);
		if (!ipaddr::PrefixEqual(AddressType, i->Address, Address, i->SubnetBits))
			continue;
		if (!best || ipaddr::RouteBeats(i->Route.SubnetBits, 30, best->SubnetBits, best->Metric))
			best = &i->Route;
	}
	return best;
}

tRoute *IPStack_FindRoute(int AddressType, tInterface *Interface, const void *Address)
{
	MutexGuard guard(&glIP_Routes);
	return Route_int_Find(AddressType, Interface, Address);
}

// Copies the result out while the lock is held. NextHop needs room for an address of this type.
// *RouteIface can come back NULL for a route made through the directory and not yet given an
// interface. On 0 neither output is written.
int IPStack_int_Route(int AddressType, tInterface *Interface, const void *Address, void *NextHop,
                      tInterface **RouteIface)
{
	MutexGuard guard(&glIP_Routes);
	tRoute *r = Route_int_Find(AddressType, Interface, Address);
	if (!r)
		return 0;
	memcpy(NextHop, r->NextHop, ipaddr::Size(AddressType));
	if (RouteIface)
		*RouteIface = r->Interface;
	return 1;
}

// ---- Firewall hook ---------------------------------------------------------------------
// No chains are ever created: only the built-in verdict names answer.

int IPTables_TestChain(const char *Chain, int AddressType, const void *Src, const void *Dest, Uint8 Protocol,
                       Uint32 Flags, size_t Length, const void *Data)
{
	(void)Src;
	(void)Dest;
	(void)Protocol;
	(void)Flags;
	(void)Length;
	(void)Data;
	// -1 stands for an unknown chain. INPUT, which the IPv6 receive path asks for, ends up at -1
	// as well, and that caller lets it pass.
	if (AddressType > 8 || !Chain || !Chain[0])
		return -1;
	if (strcmp(Chain, "ACCEPT") == 0)
		return 0;
	if (strcmp(Chain, "DROP") == 0)
		return 1;
	if (strcmp(Chain, "RETURN") == 0)
		return -2;
	return -1;
}

// ---- /Devices/ip/routes -------------------------------------------------------------------

static const char *const casIOCtls_RouteDir[] = {DRV_IOCTLNAMES, "locate_route", NULL};
// A name's position is its ioctl number, after the common ones: get_nexthop is 4 and set_interface
// is 7. The cases in IPStack_Route_IOCtl must keep this order.
static const char *const casIOCtls_Route[] = {DRV_IOCTLNAMES,  "get_nexthop",   "set_nexthop",
                                              "get_interface", "set_interface", NULL};

static void Route_int_Key(const tRoute *r, char Dest[256])
{
	ipaddr::FormatRouteKey(Dest, 256, r->AddressType, r->Network, r->SubnetBits, r->Metric);
}

// All four parts must agree, so two routes to the same network can coexist with different metrics.
static tRoute *Route_int_FindKey(const ipaddr::RouteKey &k) REQUIRES(glIP_Routes)
{
	for (tRoute *r = gIP_Routes; r; r = r->Next)
		if (r->AddressType == k.Type && r->SubnetBits == k.SubnetBits && r->Metric == k.Metric &&
		    memcmp(r->Network, k.Network, ipaddr::Size(k.Type)) == 0)
			return r;
	return NULL;
}

// Counts from the head on each call, so positions shift when an earlier route is removed between
// two calls.
static int IPStack_RouteDir_ReadDir(tVFS_Node *Node, int Pos, char Dest[256])
{
	(void)Node;
	MutexGuard guard(&glIP_Routes);
	tRoute *r = gIP_Routes;
	for (int i = 0; r && i < Pos; i++)
		r = r->Next;
	if (Pos < 0 || !r)
		return -EINVAL;
	Route_int_Key(r, Dest);
	return 0;
}

// A route without an interface borrows the one whose subnet holds its next hop. The choice is not
// stored, so it follows later changes of the next hop or the interface address.
static tInterface *Route_int_InterfaceFor(tRoute *r) REQUIRES(glIP_Routes)
{
	if (r->Interface)
		return r->Interface;
	for (tInterface *i = gIP_Interfaces; i; i = i->Next)
		if (i->Type == r->AddressType &&
		    ipaddr::PrefixEqual(i->Type, i->Address, r->NextHop, i->SubnetBits))
			return i;
	Log_Notice("Routes", "Cannot find route to next hop '%s'",
	           IPStack_PrintAddress(r->AddressType, r->NextHop));
	return NULL;
}

// Takes three forms of name: '#5' is route number 5, '@type:address' gives the interface that
// leads to a hexadecimal address, and anything else is read as a route key. The forms that return
// a route add a reference, which IPStack_Route_Close drops.
static tVFS_Node *IPStack_RouteDir_FindDir(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Node;
	(void)Flags;
	MutexGuard guard(&glIP_Routes);
	if (Name[0] == '#') {
		const int num = ipaddr::ParseDecimal(Name + 1, strlen(Name + 1), 0x7FFFFFFF);
		if (num <= 0)
			return NULL;
		for (tRoute *r = gIP_Routes; r; r = r->Next)
			if (r->Node.Inode == (Uint64)num) {
				r->RefCount++;
				return &r->Node;
			}
		return NULL;
	}
	if (Name[0] == '@') {
		const char *colon = strchr(Name + 1, ':');
		if (!colon)
			return NULL;
		// The digits lie between '@' and the colon. In '@6:...' the colon is at index 2, so the
		// length is 2 - 0 - 1 = 1.
		const int type = ipaddr::ParseDecimal(Name + 1, (size_t)(colon - Name - 1), 255);
		const int size = type < 0 ? 0 : ipaddr::Size(type);
		Uint8 addr[16];
		if (size == 0 || !ipaddr::ParseHexAddr(colon + 1, strlen(colon + 1), addr, size))
			return NULL;
		tRoute *r = Route_int_Find(type, NULL, addr);
		if (!r)
			return NULL;
		tInterface *i = Route_int_InterfaceFor(r);
		if (!i) {
			Log_Notice("Routes", "No interface for route %p, what the?", r);
			return NULL;
		}
		// This node belongs to the interface, so no route reference is taken.
		return &i->Node;
	}
	ipaddr::RouteKey k;
	if (ipaddr::ParseRouteKey(Name, &k) < 0)
		return NULL;
	tRoute *r = Route_int_FindKey(k);
	if (!r)
		return NULL;
	r->RefCount++;
	return &r->Node;
}

static tVFS_Node *IPStack_RouteDir_MkNod(tVFS_Node *Node, const char *Name, Uint Flags)
{
	(void)Node;
	if (Threads_GetUID() != 0) {
		errno = EACCES;
		return NULL;
	}
	ipaddr::RouteKey k;
	if (Flags != 0 || ipaddr::ParseRouteKey(Name, &k) < 0) {
		errno = EINVAL;
		return NULL;
	}
	MutexGuard guard(&glIP_Routes);
	// Lookup and creation share one lock hold, so two callers cannot both create the same key.
	if (Route_int_FindKey(k)) {
		errno = EEXIST;
		return NULL;
	}
	tRoute *r = Route_int_Create(k.Type, k.Network, k.SubnetBits, k.Metric);
	if (!r) {
		errno = ENOMEM;
		return NULL;
	}
	// The count is now 2, so an unlink while the file is open leaves 1 and the memory stays.
	r->RefCount++; // the caller's
	return &r->Node;
}

static int IPStack_RouteDir_Unlink(tVFS_Node *Node, const char *Name)
{
	(void)Node;
	if (Threads_GetUID() != 0)
		return -EACCES;
	ipaddr::RouteKey k;
	if (ipaddr::ParseRouteKey(Name, &k) < 0)
		return -EINVAL;
	MutexGuard guard(&glIP_Routes);
	tRoute *r = Route_int_FindKey(k);
	if (!r)
		return -ENOENT;
	Route_int_Unlink(r);
	return 0;
}

// Ioctl 4 takes an int address type followed directly by the address bytes. It returns the Inode
// number of the best route, or 0 when none fits.
static int IPStack_RouteDir_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	(void)Node;
	int handled;
	const int rv = ipargs::Common(ID, Data, "IDENT", 10, casIOCtls_RouteDir, &handled);
	if (handled)
		return rv;
	if (ID != 4)
		return 0;
	int type;
	// Checked in two steps, because the address length is known only once the type has been read.
	// For IPv6 the second check covers 4 + 16 = 20 bytes.
	if (!CheckMem(Data, sizeof(int)))
		return -1;
	memcpy(&type, Data, sizeof(type));
	const int size = ipaddr::Size(type);
	if (size == 0 || type == -1 || !CheckMem(Data, (int)sizeof(int) + size))
		return -1;
	Uint8 addr[16];
	memcpy(addr, (const Uint8 *)Data + sizeof(int), size);
	Log_Debug("IPStack", "Route_RouteDir_IOCtl - FindRoute %i, %s", type,
	          IPStack_PrintAddress(type, addr));
	MutexGuard guard(&glIP_Routes);
	tRoute *r = Route_int_Find(type, NULL, addr);
	return r ? (int)r->Node.Inode : 0;
}

static int IPStack_Route_IOCtl(tVFS_Node *Node, int ID, void *Data)
{
	tRoute *r = (tRoute *)Node->ImplPtr;
	int handled;
	const int rv = ipargs::Common(ID, Data, "IDENT", 10, casIOCtls_Route, &handled);
	if (handled)
		return rv;
	const int size = ipaddr::Size(r->AddressType);
	const bool root = Threads_GetUID() == 0;
	switch (ID) {
	case 4: {
		if (!CheckMemW(Data, size))
			return -1;
		MutexGuard guard(&glIP_Routes);
		memcpy(Data, r->NextHop, size);
		return 1;
	}
	case 5: {
		if (!root || !CheckMem(Data, size))
			return -1;
		// Copied to the stack first, so the caller's memory is not read while the lock is held.
		Uint8 hop[16];
		memcpy(hop, Data, size);
		MutexGuard guard(&glIP_Routes);
		memcpy(r->NextHop, hop, size);
		return 1;
	}
	// Returns the length without the terminator, and NULL Data asks for that alone. A four-letter
	// name returns 4 but needs 5 bytes of room. An unbound route gives an empty name.
	case 6: {
		const char *name;
		{
			MutexGuard guard(&glIP_Routes);
			name = r->Interface ? r->Interface->Name : ""; // interfaces are never freed
		}
		const int len = (int)strlen(name);
		if (Data) {
			if (!CheckMemW(Data, len + 1))
				return -1;
			memcpy(Data, name, len + 1);
		}
		return len;
	}
	case 7: {
		if (!root || !Data || !CheckString((const char *)Data))
			return -1;
		tInterface *iface = NULL;
		for (tInterface *i = gIP_Interfaces; i; i = i->Next)
			if (strcmp(i->Name, (const char *)Data) == 0)
				iface = i;
		// The route's address fields are sized for its own type, so an interface of another type
		// is refused.
		if (!iface || iface->Type != r->AddressType)
			return -1;
		MutexGuard guard(&glIP_Routes);
		r->Interface = iface;
		return 0;
	}
	default:
		return 0;
	}
}

static void IPStack_Route_Reference(tVFS_Node *Node)
{
	MutexGuard guard(&glIP_Routes);
	((tRoute *)Node->ImplPtr)->RefCount++;
}

static void IPStack_Route_Close(tVFS_Node *Node)
{
	MutexGuard guard(&glIP_Routes);
	// Frees the route if it was unlinked while open. A listed one lives on through the list's
	// reference.
	Route_int_Put((tRoute *)Node->ImplPtr);
}

} // extern "C"
