/*
 * IP stack internals shared by its files: interfaces, routes, the link
 * layer, the address cache and the protocol entry points.
 */
#pragma once

#include <kovra.h>
#include <vfs.h>

#include "IPStack/ipstack.h"

KOVRA_EXTERN_C_BEGIN

typedef struct {
	Uint8 B[6];
} tMacAddr;

// L holds the four bytes as they lie on the wire, not a host-order number. Copy or compare it
// whole, and swap it before doing arithmetic.
typedef union {
	Uint32 L;
	Uint8 B[4];
} tIPv4;

typedef union {
	Uint8 B[16];
	Uint16 W[8];
	Uint32 L[4];
} tIPv6;

// The values are the IP version numbers. The address cache picks its list by comparing the type
// with 4 and 6 directly, so they cannot be renumbered.
enum eInterfaceTypes {
	AF_NULL = 0,
	AF_INET4 = 4,
	AF_INET6 = 6,
};

// Declared early because a route points at its interface while an interface embeds a route.
struct sInterface;

typedef struct sRoute {
	struct sRoute *Next;
	tVFS_Node Node;
	struct sInterface *Interface;
	int AddressType;
	// Untyped, like NextHop: the length follows from AddressType.
	void *Network;
	int SubnetBits;
	// All zero means the destination is on the link itself; HWCache_Resolve then asks for the
	// destination and not for a router.
	void *NextHop;
	int Metric;
	// Open files of this route plus one while it is listed; freed at zero.
	int RefCount;
	bool Unlinked;
} tRoute;

typedef struct sInterface {
	struct sInterface *Next;
	tVFS_Node Node;
	tAdapter *Adapter;
	// How long IPv4_Ping waits for an answer, in the units of now().
	int TimeoutDelay;
	int Type;
	// Four bytes for AF_INET4, and all zero while the interface has no address. IPv4_GetInterface
	// treats that state as a fallback receiver for broadcasts.
	void *Address;
	int SubnetBits;
	tRoute Route; // implicit route to its own subnet (guarded by the route lock)
	char *Name;   // in the same block
} tInterface;

typedef struct sSocketFile {
	struct sSocketFile *Next;
	const char *Name;
	// Receives the interface as an argument, so one registered record can serve several
	// interfaces.
	tVFS_Node *(*Init)(tInterface *Interface);
} tSocketFile;

// ---- adapters.cpp ------------------------------------------------------------
extern tAdapter *gpIP_AdapterList;
extern tAdapter gIP_LoopAdapter;
extern const tIPStack_AdapterType gIP_LoopAdapterType;
extern tVFS_NodeType gIP_AdapterType;
extern tAdapter *Adapter_GetByName(const char *Name);
extern char *Adapter_GetName(tAdapter *Adapter);
extern int Adapter_SendPacket(tAdapter *Adapter, tIPStackBuffer *Buffer);
extern int Adapter_IsWatcherThread(void);

// ---- interface.cpp / main.cpp ------------------------------------------------
extern tInterface *gIP_Interfaces;
extern tInterface gIP_LoopInterface;
extern tShortSpinlock glIP_Interfaces;
extern tInterface *IPStack_AddInterface(const char *Device, int Type, const char *Name);
extern int IPStack_AddFile(tSocketFile *File);
extern int IPStack_GetAddressSize(int Type);
extern int IPStack_CompareAddress(int Type, const void *A, const void *B, int CheckBits);
extern int IPStack_AddressIsBroadcast(int Type, const void *Addr, int SubnetBits);
extern const char *IPStack_PrintAddress(int Type, const void *Addr);

// ---- routing.cpp -------------------------------------------------------------
extern tRoute *IPStack_Route_Create(int AddrType, const void *Network, int SubnetBits, int Metric);
extern tRoute *IPStack_AddRoute(const char *Interface, const void *Network, int SubnetBits,
                                const void *NextHop, int Metric);
// Returns the route record itself, where IPStack_int_Route copies out just the next hop and the
// interface.
extern tRoute *IPStack_FindRoute(int AddressType, tInterface *Interface, const void *Address);
// The next hop and interface of the best route, copied under the route lock; 0 if none.
extern int IPStack_int_Route(int AddressType, tInterface *Interface, const void *Address, void *NextHop,
                             tInterface **RouteIface);
extern tVFS_Node gIP_RouteNode;
// IPv4 receive lets a packet pass on -1 or 0, drops it silently on 1, and drops it with a warning
// on other values.
extern int IPTables_TestChain(const char *Chain, int AddressType, const void *Src, const void *Dest,
                              Uint8 Protocol, Uint32 Flags, size_t Length, const void *Data);

// ---- link.cpp / arp.cpp ------------------------------------------------------
typedef void (*tLink_Callback)(tAdapter *Adapter, tMacAddr From, int Length, const void *Data);
// Type is a plain host-order number such as 0x0800.
extern void Link_RegisterType(Uint16 Type, tLink_Callback Callback);
// Takes over the buffer; callers do not destroy it afterwards. They also pass layers that live on
// their own stack, so the layer memory must no longer be needed once this returns.
extern int Link_SendPacket(tAdapter *Adapter, Uint16 Type, tMacAddr To, tIPStackBuffer *Buffer);
extern int Link_HandlePacket(tAdapter *Adapter, tIPStackBuffer *Buffer);
// May block for about three seconds while an ARP question is in flight, except on a watcher
// thread. The zero address means unresolved, and a broadcast destination gives all 0xFF.
extern tMacAddr HWCache_Resolve(tInterface *Interface, const void *Address);
// Interface is not used, and ARP replies pass NULL: the cache is shared by all interfaces of a
// family.
extern void HWCache_Set(tInterface *Interface, int AddrType, const void *L3Addr, const tMacAddr *HWAddr);
extern int ARP_Initialise(void);
extern void ARP_Request4(tInterface *Interface, Uint32 Address);

// ---- ipv4.cpp / icmp.cpp -----------------------------------------------------
typedef enum eIPErrorMode {
	IPERR_MISC = 0,
	IPERR_HOST_UNREACHABLE = 1,
	IPERR_PORT_UNREACHABLE = 2,
} tIPErrorMode;
// Source and Data are lent for the duration of the call. IPv4 passes the address of a local
// variable as Source, so copy what must outlive the callback.
typedef void (*tIPRxCallback)(tInterface *Interface, const void *Source, int Length, const void *Data);
typedef void (*tIPErrorCallback)(tInterface *Interface, tIPErrorMode Mode, const void *Address, int Length,
                                 const void *Buffer);
extern int IPv4_Initialise(void);
// Returns 1 on success, 0 if ID is outside 0-255 or already has a receive callback.
extern int IPv4_RegisterCallback(int ID, tIPRxCallback rx_cb, tIPErrorCallback err_cb);
// Consumes Buffer whether it succeeds or fails. The buffer needs a free layer slot for the IPv4
// header.
extern int IPv4_SendPacket(tInterface *Iface, tIPv4 Address, int Protocol, int ID, tIPStackBuffer *Buffer);
extern tInterface *IPv4_GetInterface(tAdapter *Adapter, tIPv4 Address, int Broadcast);
extern void IPv4_HandleError(tInterface *Iface, tIPErrorMode Mode, int Length, const void *Buf);
extern Uint16 IPv4_Checksum(const void *Buf, size_t Length);
// The result is a host-order number: 24 gives 0xFFFFFF00.
extern Uint32 IPv4_Netmask(int FixedBits);
// Blocks until the reply or the interface's timeout; returns the elapsed time, or -1.
extern int IPv4_Ping(tInterface *Iface, tIPv4 Addr);
extern int ICMP_Initialise(void);
// While a receive callback runs: the packet's destination address (for
// transport checksums over a broadcast). Read before the callback blocks.
extern const void *gIPv4_RxDest;
extern const void *gIPv6_RxDest;

// ---- ipv6.cpp ----------------------------------------------------------------
extern int IPv6_Initialise(void);
extern int IPv6_RegisterCallback(int ID, tIPRxCallback Callback);
// No ID argument as in IPv4_SendPacket, since the basic IPv6 header has no identification field.
extern int IPv6_SendPacket(tInterface *Iface, tIPv6 Address, int Protocol, tIPStackBuffer *Buffer);
extern tInterface *IPv6_GetInterface(tAdapter *Adapter, tIPv6 Address, int Broadcast);

// ---- udp.cpp / tcp*.cpp ------------------------------------------------------
extern int UDP_Initialise(void);
extern int TCP_Initialise(void);

KOVRA_EXTERN_C_END
