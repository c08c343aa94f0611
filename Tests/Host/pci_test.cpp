// The PCI bus driver over a fake configuration space: functions placed by
// (bus, slot, function) with a status register whose error bits clear when
// written as 1, as on real hardware. Covers the walk (bridges, missing
// function 0, single-function slots, more pending buses than the queue
// holds), BAR decoding against a table written from the PCI header layout,
// the /Devices/pci files and names, live access and virtual functions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host_rename.h"
#include "host_shim.h"
#include <kovra.h>
#include <drv_pci.h>
#include <fs_devfs.h>
#include <modules.h>
#include <pci_cfg.h>

extern "C" {
// The driver's own table, count and DevFS entry. Tests read them directly, and the fixture must
// reset them because they outlive a test.
extern tPCIDevice *gPCI_Devices;
extern int giPCI_DeviceCount;
extern tDevFS_Driver gPCI_DriverStruct;
int PCI_Install(char **Arguments);
}

namespace {

using Loc = std::tuple<int, int, int>;
using Space = std::array<Uint32, 64>;

// A location absent from the map is an empty slot. Map nodes do not move when others are inserted,
// so a Space reference taken by a test stays valid while it adds more functions.
std::map<Loc, Space> gSpace;
std::vector<Uint32> gReads; // addresses read, in order

// Bus in bits 16-23, slot in 11-15, function in 8-10; higher bits are ignored. 0x3040 gives bus 0,
// slot 6, function 0, and its low byte selects dword 16.
Loc LocOf(Uint32 Address) { return {(Address >> 16) & 0xFF, (Address >> 11) & 0x1F, (Address >> 8) & 7}; }

// A function's space: identifiers, class dword, header type.
Space &Function(int Bus, int Slot, int Fcn, Uint16 Vendor, Uint16 Device, Uint32 ClassRev, Uint8 Header = 0)
{
	Space s{};
	s[0] = (Uint32)Device << 16 | Vendor;
	s[2] = ClassRev;
	s[3] = (Uint32)Header << 16;
	// Repeats one byte across the dword and varies it with slot and function, so a read from the
	// wrong place shows up. The sum stays below 256, so no byte carries into the next: slot 0,
	// function 0, dword 16 holds 0x10101010.
	for (int i = 16; i < 64; i++)
		s[i] = 0x01010101u * (Uint32)(i + Slot * 3 + Fcn);
	s[11] = 0x5678ABCD; // subsystem id 0x5678, vendor 0xABCD
	// The line depends on the slot: slot 3 stores 0x0108, so its IRQ reads as 8.
	s[15] = 0x0100 | (Uint32)(Slot + 5); // pin A, line
	// Returns the stored copy, not the local one, so a test can change the live registers after
	// Install. A second call for the same location overwrites it.
	return gSpace[{Bus, Slot, Fcn}] = s;
}

// Dword 6 packs primary, secondary and subordinate bus from the low byte up: Bridge(0, 3, 1)
// stores 0x00010100. Subordinate equals secondary even when further bridges lie behind it.
Space &Bridge(int Bus, int Slot, int Secondary)
{
	Space &s = Function(Bus, Slot, 0, 0x1B36, 0x0001, 0x06040000, 1);
	s[6] = (Uint32)Secondary << 16 | (Uint32)Secondary << 8 | Bus;
	return s;
}

std::string Name(const tPCIDevice &D) { return D.Name; }

std::vector<std::string> TableNames()
{
	std::vector<std::string> v;
	for (int i = 0; i < giPCI_DeviceCount; i++)
		v.push_back(Name(gPCI_Devices[i]));
	return v;
}

// Install leaves its results in globals, so TearDown has to unregister the driver, free the table
// and zero the count before another Install can start from nothing. BarDecodingTable relies on
// this by calling TearDown between its cases.
class PciTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		gSpace.clear();
		gReads.clear();
		HostShim_ClearLog();
	}
	void TearDown() override
	{
		DevFS_DelDevice(&gPCI_DriverStruct);
		// The same static structure is registered again by the next Install, so no old list link
		// may remain in it.
		gPCI_DriverStruct.Next = nullptr;
		free(gPCI_Devices);
		gPCI_Devices = nullptr;
		giPCI_DeviceCount = 0;
	}
	int Install() { return PCI_Install(nullptr); }
	tVFS_Node *Root() { return &gPCI_DriverStruct.RootNode; }
	// Goes through the node's type table, so lookups take the driver's registered callback.
	tVFS_Node *Find(const char *N) { return Root()->Type->FindDir(Root(), N, 0); }
};

} // namespace

// The fake mechanism-1 access.
extern "C" Uint32 PCI_CfgReadDWord(Uint32 Address)
{
	// Recorded with the low two bits intact. The lookup below drops them, so only this list can
	// reveal a misaligned access.
	gReads.push_back(Address);
	auto it = gSpace.find(LocOf(Address));
	// An absent function reads as all ones, as on a real bus where nothing answers.
	return it == gSpace.end() ? 0xFFFFFFFF : it->second[(Address & 0xFC) / 4];
}

extern "C" void PCI_CfgWriteDWord(Uint32 Address, Uint32 Data)
{
	// Uses find, not the subscript operator, which would create a function at an empty location.
	auto it = gSpace.find(LocOf(Address));
	if (it == gSpace.end())
		return;
	// Dwords 0 and 2 (identifiers, class) ignore writes. In dword 1 the low half is replaced,
	// while each 1 in the high half clears that status bit: over 0x82100003, writing 0x82100006
	// leaves 0x00000006, but writing 0x00000006 leaves 0x82100006.
	Uint32 &reg = it->second[(Address & 0xFC) / 4];
	if ((Address & 0xFC) == 4) // status bits clear when written as 1
		reg = (reg & 0xFFFF0000 & ~(Data & 0xFFFF0000)) | (Data & 0xFFFF);
	else if ((Address & 0xFC) != 0 && (Address & 0xFC) != 8)
		reg = Data;
}

// ---- Virtual functions: one, whose other dwords live in a small array --------

namespace {
// Backing store for the first virtual function. Writes logs what reaches the callback, so a test
// can tell a refused write from one that landed.
struct VirtState {
	Uint32 Regs[64];
	std::vector<std::pair<int, Uint32>> Writes;
} gVirt;
// Index counts dwords, not bytes: offset 0x40 arrives as 16. There is no bounds check here, so the
// caller must keep it below 64.
Uint32 VirtRead(void *Ptr, Uint8 Index) { return ((VirtState *)Ptr)->Regs[Index]; }
void VirtWrite(void *Ptr, Uint8 Index, Uint32 Value)
{
	auto *s = (VirtState *)Ptr;
	s->Writes.push_back({Index, Value});
	s->Regs[Index] = Value;
}
} // namespace

extern "C" {
// The driver's list of virtual functions, supplied by the test. The first entry has both
// callbacks; the second has none, to cover functions described by their fixed fields alone.
tVPCI_Device gaVPCI_Devices[2] = {
	{&gVirt, 0x1AF4, 0x1000, 0x02000001, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 11, VirtWrite, VirtRead},
	{nullptr, 0x1111, 0x2222, 0x0C030000, {}, 0, nullptr, nullptr},
};
// Zero by default, so the other tests see only the fake bus.
int giVPCI_DeviceCount = 0;
}

// ---- The walk -----------------------------------------------------------------------

TEST_F(PciTest, NoFunctionsMeansNotNeeded)
{
	EXPECT_EQ(Install(), MODULE_ERR_NOTNEEDED);
	EXPECT_EQ(HostShim_CountLog("PCI: No devices were found"), 1);
	EXPECT_EQ(giPCI_DeviceCount, 0);
	// Succeeds only if Install left the driver out of DevFS; TearDown removes the entry added
	// here.
	EXPECT_GE(DevFS_AddDevice(&gPCI_DriverStruct), 0); // was not registered
}

TEST_F(PciTest, AllocationFailure)
{
	// One function must exist, or Install would return NOTNEEDED before it allocates the table.
	Function(0, 0, 0, 0x8086, 0x1237, 0x06000002);
	HostShim_FailAllocations(1);
	EXPECT_EQ(Install(), MODULE_ERR_MALLOC);
	EXPECT_EQ(HostShim_CountLog("PCI: Malloc ERROR"), 1);
	HostShim_FailAllocations(0);
}

TEST_F(PciTest, FunctionsAndBridgesInWalkOrder)
{
	Function(0, 0, 0, 0x8086, 0x1237, 0x06000002);
	// Multi-function slot with function 1 missing.
	Function(0, 1, 0, 0x8086, 0x7000, 0x06010000, 0x80);
	// Reached because function 0 of this slot sets bit 7 of its header type (0x80), which marks a
	// multi-function slot.
	Function(0, 1, 3, 0x8086, 0x7113, 0x06800003);
	// Single-function slot: its other functions are never listed.
	Function(0, 2, 0, 0x1234, 0x1111, 0x03000002);
	Function(0, 2, 1, 0x1234, 0x9999, 0x03000002);
	// Function 0 absent: the others are still probed.
	Function(0, 5, 4, 0x10EC, 0x8139, 0x02000020);
	// Bridges numbered depth-first: slot 3 leads to 1 (and 1 to 2), slot 4 to 3.
	Bridge(0, 3, 1);
	Bridge(0, 4, 3);
	Bridge(1, 0, 2);
	Function(1, 7, 0, 0x8086, 0x100E, 0x02000003);
	Function(2, 31, 7, 0x8086, 0x100E, 0x02000003);
	Function(3, 0, 0, 0x10EC, 0x8139, 0x02000020);
	// A second way to bus 1 does not scan it twice.
	Bridge(3, 9, 1);

	ASSERT_EQ(Install(), MODULE_ERR_OK);
	// Buses are taken from a queue, not depth-first. Bus 0 queues 1 and 3, then bus 1 queues 2
	// behind them, so bus 3 is listed before bus 2. Numbers in names are hexadecimal: slot 31 is
	// 1F.
	const std::vector<std::string> want = {"00.00:0", "00.01:0", "00.01:3", "00.02:0", "00.03:0", "00.04:0",
					       "00.05:4", "01.00:0", "01.07:0", "03.00:0", "03.09:0", "02.1F:7"};
	EXPECT_EQ(TableNames(), want);
	EXPECT_EQ(Root()->Size, want.size());
	EXPECT_EQ(HostShim_CountLog("PCI: Device 0,5:4 020000 => 0x10EC:0x8139 Rev 32"), 1);
	EXPECT_EQ(HostShim_CountLog("PCI: Device 2,31:7 020000 => 0x8086:0x100E Rev 3"), 1);
	EXPECT_EQ(HostShim_CountLog("PCI: - PCI-PCI Bridge 00=>01"), 1);
	EXPECT_EQ(HostShim_CountLog("PCI: - PCI-PCI Bridge 03=>01"), 1);
	EXPECT_EQ(HostShim_CountLog("PCI: Device "), (int)want.size()); // pass 2 is quiet
	EXPECT_EQ(HostShim_CountLog("PCI: 12 devices, filling structure"), 1);

	// Entry 6 is 00.05:4, the function whose slot has no function 0.
	const tPCIDevice &d = gPCI_Devices[6];
	EXPECT_EQ(d.bus, 0);
	EXPECT_EQ(d.slot, 5);
	EXPECT_EQ(d.fcn, 4);
	EXPECT_EQ(d.class_, 0x020000u);
	EXPECT_EQ(d.revision, 0x20);
	EXPECT_EQ(memcmp(d.ConfigCache, gSpace[{0, 5, 4}].data(), 256), 0);
	EXPECT_EQ(d.Node.Inode, 6u);
	EXPECT_EQ(d.Node.Size, 256u);
	EXPECT_EQ(d.Node.ACLs, &gVFS_ACL_EveryoneRO);
	for (Uint32 a : gReads)
		EXPECT_EQ(a & 3, 0u);
}

// Nine bridges on bus 0 while the queue holds eight pending buses: the
// ninth is logged and left out, in both passes alike.
TEST_F(PciTest, BusQueueOverflowDropsBridge)
{
	// Bus 0 is scanned to its end before a queued bus is taken, so all nine bridges compete for
	// eight places.
	for (int i = 0; i < 9; i++) {
		Bridge(0, i, i + 1);
		Function(i + 1, 0, 0, 0x8086, 0x100E, 0x02000003);
	}
	ASSERT_EQ(Install(), MODULE_ERR_OK);
	// All nine bridges are still listed, plus the one function behind each of the eight queued
	// buses.
	EXPECT_EQ(giPCI_DeviceCount, 9 + 8);
	EXPECT_EQ(HostShim_CountLog("Bus queue full, bridge 00=>09 not scanned"), 1);
	for (int i = 0; i < giPCI_DeviceCount; i++)
		EXPECT_NE(gPCI_Devices[i].bus, 9);
	EXPECT_EQ(Name(gPCI_Devices[giPCI_DeviceCount - 1]), "08.00:0");
}

// A long chain never has more than one bus pending: all of it is walked.
TEST_F(PciTest, LongBridgeChain)
{
	// Twenty bridges, on buses 0 to 19, plus the function on bus 20 give 21 entries. Bus 20
	// appears as 14 in the name.
	for (int bus = 0; bus < 20; bus++)
		Bridge(bus, 1, bus + 1);
	Function(20, 2, 0, 0x8086, 0x100E, 0x02000003);
	ASSERT_EQ(Install(), MODULE_ERR_OK);
	EXPECT_EQ(giPCI_DeviceCount, 21);
	EXPECT_EQ(Name(gPCI_Devices[20]), "14.02:0");
	EXPECT_EQ(HostShim_CountLog("Bus queue full"), 0);
}

// ---- BAR decoding -----------------------------------------------------------------------

namespace {
// Want is indexed by the numeric tPCI_BARType value, so its order must match that enumeration.
struct BarCase {
	const char *What;
	Uint32 Raw, Next; // BAR n and BAR n + 1
	Uint64 Want[6];   // IO, MEM, MEMP, MEMNP, MEM32, MEM64
};
constexpr Uint64 kHi = 0x00000012ull << 32;
// Bit 0 marks I/O. For memory, bits 1-2 give the width and bit 3 prefetchable; the low four bits
// are not address. 0xFEA10004 followed by 0x12 is 64-bit, not prefetchable, at 0x12FEA10000. A
// zero low half still counts as allocated when the high half is set, and type 01 matches neither
// MEM32 nor MEM64.
const BarCase kBarCases[] = {
	{"io", 0x0000C001, 0, {0xC000, 0, 0, 0, 0, 0}},
	{"io reserved bit", 0x0000C003, 0, {0xC000, 0, 0, 0, 0, 0}},
	{"mem32", 0xFE000000, 0, {0, 0xFE000000, 0, 0xFE000000, 0xFE000000, 0}},
	{"mem32 prefetchable", 0xFD000008, 0, {0, 0xFD000000, 0xFD000000, 0, 0xFD000000, 0}},
	{"mem64", 0xFEA10004, 0x12, {0, kHi | 0xFEA10000, 0, kHi | 0xFEA10000, 0, kHi | 0xFEA10000}},
	{"mem64 prefetchable", 0x8000000C, 0x12, {0, kHi | 0x80000000, kHi | 0x80000000, 0, 0, kHi | 0x80000000}},
	{"mem64 low half zero", 0x00000004, 0x12, {0, kHi, 0, kHi, 0, kHi}},
	{"below 1 MiB (type 01)", 0x000D0002, 0, {0, 0xD0000, 0, 0xD0000, 0, 0}},
};
} // namespace

TEST_F(PciTest, BarDecodingTable)
{
	for (const BarCase &c : kBarCases) {
		SCOPED_TRACE(c.What);
		// Drops the previous case's table so that Install starts afresh. The log is not cleared,
		// so the check at the end of the loop covers the earlier cases too.
		TearDown();
		gSpace.clear();
		Space &s = Function(0, 3, 0, 0x8086, 0x100E, 0x02000003);
		// BARs start at dword 4, so BAR 2 is dword 6 and its high half dword 7.
		s[4 + 2] = c.Raw;
		s[4 + 3] = c.Next;
		ASSERT_EQ(Install(), MODULE_ERR_OK);
		EXPECT_EQ(PCI_GetBAR(0, 2), c.Raw);
		for (int type = 0; type < 6; type++)
			EXPECT_EQ(PCI_GetValidBAR(0, 2, (tPCI_BARType)type), c.Want[type]) << "type " << type;
		EXPECT_EQ(HostShim_CountLog("unallocated"), 0);
	}
}

TEST_F(PciTest, BarRefusals)
{
	Space &s = Function(0, 3, 0, 0x8086, 0x100E, 0x02000003);
	s[4] = 0x00000001;  // I/O, unallocated
	s[5] = 0x00000000;  // memory, unallocated
	s[9] = 0xFE000004;  // 64-bit in the last slot
	// Would turn up as the high half of the address if BAR 5 were decoded as a 64-bit pair.
	s[10] = 0xDEADBEEF; // the dword after BAR 5 is not a BAR
	ASSERT_EQ(Install(), MODULE_ERR_OK);
	EXPECT_EQ(PCI_GetValidBAR(0, 0, PCI_BARTYPE_IO), 0u);
	EXPECT_EQ(HostShim_CountLog("PCI: PCI0 BAR0 correct type, but unallocated (0x1)"), 1);
	EXPECT_EQ(PCI_GetValidBAR(0, 1, PCI_BARTYPE_MEM32), 0u);
	EXPECT_EQ(HostShim_CountLog("PCI: PCI0 BAR1 correct type, but unallocated (0x0)"), 1);
	EXPECT_EQ(PCI_GetValidBAR(0, 1, PCI_BARTYPE_IO), 0u); // wrong kind: no error
	EXPECT_EQ(HostShim_CountLog("unallocated"), 2);

	// The raw read has no pairing rule, so it still returns BAR 5; only the decoding calls below
	// refuse it.
	EXPECT_EQ(PCI_GetBAR(0, 5), 0xFE000004u);
	EXPECT_EQ(PCI_GetValidBAR(0, 5, PCI_BARTYPE_MEM64), 0u);
	EXPECT_EQ(PCI_GetValidBAR(0, 5, PCI_BARTYPE_MEM), 0u);
	EXPECT_EQ(HostShim_CountLog("Assertion '(BARNum) < (5)' failed: 0x5<0x5"), 2);
	EXPECT_EQ(HostShim_CountLog("PCI_GetValidBAR"), 2);

	// 1 << 30 is included because multiplying it by 4 wraps to 0 in 32 bits, which could make it
	// pass for a valid offset.
	for (int bar : {-1, -2, 6, 7, 1 << 30}) {
		EXPECT_EQ(PCI_GetBAR(0, bar), 0u) << bar;
		for (int type = 0; type < 6; type++)
			EXPECT_EQ(PCI_GetValidBAR(0, bar, (tPCI_BARType)type), 0u) << bar;
	}
	EXPECT_EQ(PCI_GetValidBAR(0, 5, (tPCI_BARType)6), 0u);
	EXPECT_EQ(PCI_GetValidBAR(0, 5, (tPCI_BARType)7), 0u);
}

// ---- Lookups ------------------------------------------------------------------------------

TEST_F(PciTest, LookupsAndCachedInfo)
{
	// One function per slot on one bus, so the table index equals the slot number in the
	// expectations below.
	Function(0, 0, 0, 0x8086, 0x1237, 0x06000002);
	Function(0, 1, 0, 0x8086, 0x100E, 0x02000003);
	Function(0, 2, 0, 0x1234, 0x1111, 0x03000002);
	Function(0, 3, 0, 0x10EC, 0x8139, 0x02800020);
	Function(0, 4, 0, 0x8086, 0x100E, 0x02000003);
	ASSERT_EQ(Install(), MODULE_ERR_OK);

	EXPECT_EQ(PCI_CountDevices(0x8086, 0x100E), 2);
	EXPECT_EQ(PCI_CountDevices(0x8086, 0x1111), 0);
	// The last argument picks the nth match, counted from 0; past the last match, or negative,
	// gives -1.
	EXPECT_EQ(PCI_GetDevice(0x8086, 0x100E, 0), 1);
	EXPECT_EQ(PCI_GetDevice(0x8086, 0x100E, 1), 4);
	EXPECT_EQ(PCI_GetDevice(0x8086, 0x100E, 2), -1);
	EXPECT_EQ(PCI_GetDevice(0x8086, 0x100E, -1), -1);

	struct {
		Uint32 Class, Mask;
		std::vector<int> Want;
	} classes[] = {
		{0x020000, 0xFF0000, {1, 3, 4}},
		{0x020000, 0xFFFF00, {1, 4}},
		{0x030000, 0xFFFFFF, {2}},
		{0x000000, 0x000000, {0, 1, 2, 3, 4}},
		{0x070000, 0xFF0000, {}},
	};
	for (auto &c : classes) {
		std::vector<int> got;
		// Each call resumes after the id passed in, so -1 starts the search and a result of -1
		// ends it. Class 0x028000 matches 0x020000 under mask 0xFF0000 but not under 0xFFFF00.
		for (int id = PCI_GetDeviceByClass(c.Class, c.Mask, -1); id >= 0;
		     id = PCI_GetDeviceByClass(c.Class, c.Mask, id))
			got.push_back(id);
		EXPECT_EQ(got, c.Want) << std::hex << c.Class << "/" << c.Mask;
	}
	EXPECT_EQ(PCI_GetDeviceByClass(0x020000, 0xFF0000, -100), 1);
	EXPECT_EQ(PCI_GetDeviceByClass(0x020000, 0xFF0000, 1000), -1);

	Uint16 v = 0, dv = 0;
	Uint32 cls = 0;
	Uint8 rev = 0;
	EXPECT_EQ(PCI_GetDeviceInfo(3, &v, &dv, &cls), 0);
	EXPECT_EQ(v, 0x10EC);
	EXPECT_EQ(dv, 0x8139);
	EXPECT_EQ(cls, 0x028000u);
	EXPECT_EQ(PCI_GetDeviceInfo(3, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(PCI_GetDeviceVersion(3, &rev), 0);
	EXPECT_EQ(rev, 0x20);
	EXPECT_EQ(PCI_GetDeviceSubsys(3, &v, &dv), 0);
	EXPECT_EQ(v, 0xABCD);
	EXPECT_EQ(dv, 0x5678);
	EXPECT_EQ(PCI_GetIRQ(3), 8);
	// 5 is the first index past the table. A refused call must leave the outputs alone, which the
	// 0x4242 marker shows.
	for (int bad : {-1, 5, 6, -1000}) {
		v = 0x4242;
		EXPECT_EQ(PCI_GetDeviceInfo(bad, &v, &dv, &cls), 1);
		EXPECT_EQ(PCI_GetDeviceVersion(bad, &rev), 1);
		EXPECT_EQ(PCI_GetDeviceSubsys(bad, &v, &dv), 1);
		EXPECT_EQ(v, 0x4242);
		EXPECT_EQ(PCI_GetIRQ(bad), 0);
	}
}

// ---- /Devices/pci ---------------------------------------------------------------------------

TEST_F(PciTest, DirectoryAndFiles)
{
	Bridge(0, 3, 2); // numbered so that the table does not sort by name
	Bridge(0, 4, 1);
	Function(1, 0, 0, 0x8086, 0x100E, 0x02000003);
	Function(2, 0, 0, 0x10EC, 0x8139, 0x02000020);
	ASSERT_EQ(Install(), MODULE_ERR_OK);
	// Slot 3 queues bus 2 before slot 4 queues bus 1, so a lookup that assumed sorted names would
	// miss entries.
	ASSERT_EQ(TableNames(), (std::vector<std::string>{"00.03:0", "00.04:0", "02.00:0", "01.00:0"}));
	EXPECT_EQ(Root()->Flags & VFS_NODE_DIRECTORY, (Uint32)VFS_NODE_DIRECTORY);

	char dest[256];
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(Root()->Type->ReadDir(Root(), i, dest), 0);
		EXPECT_STREQ(dest, gPCI_Devices[i].Name);
		EXPECT_EQ(Find(dest), &gPCI_Devices[i].Node) << dest;
	}
	EXPECT_EQ(Root()->Type->ReadDir(Root(), 4, dest), -5);
	EXPECT_EQ(Root()->Type->ReadDir(Root(), -1, dest), -5);
	// Only an exact name matches: prefixes, trailing characters and absent functions all fail.
	for (const char *n : {"", "00.03", "00.03:0x", "00.03:1", "FF.00:0", "00.03:0/"})
		EXPECT_EQ(Find(n), nullptr) << n;

	tVFS_Node *f = Find("01.00:0");
	ASSERT_NE(f, nullptr);
	Uint8 buf[300];
	memset(buf, 0xEE, sizeof buf);
	EXPECT_EQ(f->Type->Read(f, 0, 256, buf, 0), 256u);
	EXPECT_EQ(memcmp(buf, gSpace[{1, 0, 0}].data(), 256), 0);
	EXPECT_EQ(buf[256], 0xEE);

	// Reads are all or nothing: 248 + 16 passes 256 and returns 0, not a short 8. Some rows target
	// arithmetic: 1 + ~0 wraps to 0, and 0x100000000 cut to 32 bits would look like offset 0.
	struct {
		Uint64 Offset;
		size_t Length, Want;
	} reads[] = {
		{248, 8, 8}, {248, 16, 0}, {255, 1, 1}, {255, 2, 0}, {256, 0, 0}, {256, 1, 0},
		{0, 257, 0}, {1, ~(size_t)0, 0}, {~0ull, 2, 0}, {0x100000000ull, 4, 0}, {100, 0, 0},
	};
	for (auto &r : reads) {
		memset(buf, 0xEE, sizeof buf);
		EXPECT_EQ(f->Type->Read(f, r.Offset, r.Length, buf, 0), r.Want) << r.Offset << "+" << r.Length;
		if (r.Want)
			EXPECT_EQ(memcmp(buf, (Uint8 *)gSpace[{1, 0, 0}].data() + r.Offset, r.Want), 0);
		// The byte just past the expected data keeps its filler; for a refused read that is the
		// first byte of the buffer.
		EXPECT_EQ(buf[r.Want], 0xEE);
	}
	// A node whose index is not in the table reads nothing.
	tVFS_Node stray;
	memcpy((void *)&stray, (const void *)f, sizeof stray);
	// Read finds its function through Inode, and the valid indices here are 0 to 3.
	stray.Inode = 4;
	EXPECT_EQ(f->Type->Read(&stray, 0, 4, buf, 0), 0u);
}

// ---- Live access -----------------------------------------------------------------------------

TEST_F(PciTest, LiveConfigAccess)
{
	Function(0, 0, 0, 0x8086, 0x1237, 0x06000002);
	Space &s = Function(0, 6, 0, 0x8086, 0x100E, 0x02000003);
	ASSERT_EQ(Install(), MODULE_ERR_OK);
	const tPCIDev id = 1;

	// Changed after Install filled the cache, so a correct result can only come from a live read.
	s[16] = 0xA1B2C3D4;
	EXPECT_EQ(PCI_ConfigRead(id, 0x40, 4), 0xA1B2C3D4u);
	EXPECT_EQ(gPCI_Devices[id].ConfigCache[16], 0xA1B2C3D4u); // a read refreshes the cache
	EXPECT_EQ(PCI_ConfigRead(id, 0x42, 2), 0xA1B2u);
	EXPECT_EQ(PCI_ConfigRead(id, 0x41, 1), 0xC3u);
	EXPECT_EQ(PCI_ConfigRead(id, 0x43, 1), 0xA1u);
	// Sizes other than 1, 2 and 4, offsets not aligned to the size, and offsets outside 0 to 255
	// are refused: reads give 0 and writes do nothing.
	struct {
		int Offset, Size;
	} bad[] = {{3, 2}, {0x41, 4}, {0x42, 4}, {0, 3}, {0, 0}, {0, 8}, {256, 1}, {-4, 4}, {-1, 1}, {0, -2}};
	for (auto &b : bad) {
		EXPECT_EQ(PCI_ConfigRead(id, b.Offset, b.Size), 0u) << b.Offset << "/" << b.Size;
		PCI_ConfigWrite(id, b.Offset, b.Size, 0x55555555);
	}
	EXPECT_EQ(s[16], 0xA1B2C3D4u); // no refused write landed
	EXPECT_EQ(s[0], 0x100E8086u);
	EXPECT_EQ(PCI_ConfigRead(-1, 0, 4), 0u);
	EXPECT_EQ(PCI_ConfigRead(2, 0, 4), 0u);

	// Extra value bits are masked off and the neighbouring bytes kept: 0x1FF at 0x41 turns
	// 0xA1B2C3D4 into 0xA1B2FFD4.
	PCI_ConfigWrite(id, 0x41, 1, 0x1FF);
	EXPECT_EQ(s[16], 0xA1B2FFD4u);
	PCI_ConfigWrite(id, 0x42, 2, 0x12345);
	EXPECT_EQ(s[16], 0x2345FFD4u);
	PCI_ConfigWrite(id, 0x40, 4, 0xCAFEF00D);
	EXPECT_EQ(s[16], 0xCAFEF00Du);
	EXPECT_EQ(gPCI_Devices[id].ConfigCache[16], 0xA1B2C3D4u); // writes leave the cache

	// Command: from the live value, never clearing status bits.
	s[1] = 0x82100003; // status: parity error (write 1 to clear) + capabilities
	// Makes the cache disagree with the device. From the live 0x0003, setting 4 and clearing 1
	// gives 0x0006; starting from the cache would give 0x0004.
	gPCI_Devices[id].ConfigCache[1] = 0x00000000;
	EXPECT_EQ(PCI_SetCommand(id, 0x0004, 0x0001), 0x0006);
	EXPECT_EQ(s[1], 0x82100006u);
	EXPECT_EQ(gPCI_Devices[id].ConfigCache[1], 0x82100006u);
	// The same bit is in both the set and clear masks, and set wins.
	EXPECT_EQ(PCI_SetCommand(id, 0x0400, 0x0400), 0x0406);
	EXPECT_EQ(PCI_SetCommand(id, 0, 0xFFFF), 0);
	EXPECT_EQ(s[1], 0x82100000u);
	EXPECT_EQ(PCI_SetCommand(-1, 1, 0), 0);
	EXPECT_EQ(PCI_SetCommand(2, 1, 0), 0);
}

// ---- Virtual functions -------------------------------------------------------------------------

TEST_F(PciTest, VirtualFunctionsFollowTheRealOnes)
{
	memset(gVirt.Regs, 0, sizeof gVirt.Regs);
	for (int i = 0; i < 64; i++)
		gVirt.Regs[i] = 0x11111111u * (i & 0xF);
	gVirt.Writes.clear();
	Function(0, 0, 0, 0x8086, 0x1237, 0x06000002);
	giVPCI_DeviceCount = 2;
	const int r = Install();
	// Restored before the first ASSERT, which returns from the test on failure and would otherwise
	// leave the count at 2 for later tests.
	giVPCI_DeviceCount = 0;
	ASSERT_EQ(r, MODULE_ERR_OK);
	// Virtual functions use bus 0xFFFF, shown as FF, and their array index as the slot.
	ASSERT_EQ(TableNames(), (std::vector<std::string>{"00.00:0", "FF.00:0", "FF.01:0"}));
	const tPCIDevice &v = gPCI_Devices[1];
	EXPECT_EQ(v.bus, 0xFFFF);
	EXPECT_EQ(v.slot, 0);
	EXPECT_EQ(v.vendor, 0x1AF4);
	EXPECT_EQ(v.device, 0x1000);
	EXPECT_EQ(v.class_, 0x020000u);
	EXPECT_EQ(v.revision, 1);
	// Built from the entry's vendor and device fields; the callback's own dword 0 is zero. Dword
	// 11 below does come from the callback.
	EXPECT_EQ(v.ConfigCache[0], 0x10001AF4u);
	EXPECT_EQ(v.ConfigCache[4], 0x10u);
	EXPECT_EQ(v.ConfigCache[9], 0x60u);
	EXPECT_EQ(v.ConfigCache[11], 0xBBBBBBBBu);
	EXPECT_EQ(gPCI_Devices[2].ConfigCache[11], 0u); // no callbacks
	EXPECT_EQ(HostShim_CountLog("PCI: Device 255,1:0 0C0300 => 0x1111:0x2222 Rev 0"), 1);
	EXPECT_EQ(Find("FF.01:0"), &gPCI_Devices[2].Node);

	tVPCI_Device *d = &gaVPCI_Devices[0];
	EXPECT_EQ(VPCI_Read(d, 0, 2), 0x1AF4u);
	EXPECT_EQ(VPCI_Read(d, 2, 2), 0x1000u);
	EXPECT_EQ(VPCI_Read(d, 0x14, 4), 0x20u);
	EXPECT_EQ(VPCI_Read(d, 0x2D, 1), 0xBBu);
	EXPECT_EQ(VPCI_Read(d, 1, 2), 0u);
	EXPECT_EQ(VPCI_Read(d, 2, 4), 0u);
	EXPECT_EQ(VPCI_Read(d, 0, 3), 0u);
	EXPECT_EQ(VPCI_Read(d, 256, 4), 0u);
	EXPECT_EQ(VPCI_Read(nullptr, 0, 4), 0u);

	VPCI_Write(d, 0, 4, 0xFFFFFFFF); // identifiers and class are read-only
	VPCI_Write(d, 8, 1, 0xFF);
	// Dword 15 reads back as 0xFFFFFFFF through the callback; replacing its upper half with the
	// masked 0xF00D gives 0xF00DFFFF, written as a whole dword.
	VPCI_Write(d, 0x3E, 2, 0x1F00D); // word replaced, masked to 16 bits
	VPCI_Write(d, 0x3D, 2, 0x1);     // misaligned: refused
	VPCI_Write(d, 0x300, 4, 0x1);    // beyond the space: refused
	VPCI_Write(d, 0x40, 4, 0x12345678);
	// Of the six writes above, only those to 0x3E and 0x40 may reach the callback.
	ASSERT_EQ(gVirt.Writes.size(), 2u);
	EXPECT_EQ(gVirt.Writes[0], (std::pair<int, Uint32>{15, 0xF00DFFFF}));
	EXPECT_EQ(gVirt.Writes[1], (std::pair<int, Uint32>{16, 0x12345678}));
	VPCI_Write(&gaVPCI_Devices[1], 0x40, 4, 1); // no callback: nothing
	EXPECT_EQ(VPCI_Read(&gaVPCI_Devices[1], 0x40, 4), 0u);
}
