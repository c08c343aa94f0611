/*
 * Raw frames through every network card driver, below the IP layers.
 *
 * nic_raw talks to the boot test's frame peer (nicpeer.py) on EtherType
 * 0x88B5 over eth0: it announces itself, checks the peer's inbound frames
 * (each carries its index, its length and a seeded pattern) and acks each,
 * then sends a table of outbound frames built from layer layouts the
 * drivers must gather correctly; the peer compares them with the bytes it
 * computes from the same seeds. nic_senders runs four threads sending at
 * once on one card.
 */
#include "ktest.h"
#include "ktest_nics.h"

#include "IPStack/ipstack.h"
#include "IPStack/ipstack_int.h"
#include <modules.h>
#include <threads.h>
#include <timers.h>

namespace
{

constexpr Uint16 kType = 0x88B5;
constexpr int kInbound = 36; // as INBOUND_SIZES in nicpeer.py
constexpr int kFinal = 200;  // as FINAL in nicpeer.py
const tMacAddr kBroadcast = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

Uint8 Pattern(Uint32 Seed, Uint32 Layer, Uint32 Byte)
{
	return (Uint8)(Seed * 31 + Layer * 7 + Byte);
}

tSemaphore gRxSem;
int giRxCount;
int giRxGood;
bool gbFinal;
tAdapter *gpAdapter;

void Reply(const Uint8 *Payload, size_t Length)
{
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(2);
	if (!buf)
		return;
	IPStack_Buffer_AppendSubBuffer(buf, Length, 0, Payload, nullptr, nullptr);
	Link_SendPacket(gpAdapter, kType, kBroadcast, buf);
}

// Inbound: [index][length hi][length lo][pattern(index, 0, k)...]; the
// frame may carry padding or an FCS after the stated length.
void OnFrame(tAdapter *Adapter, tMacAddr From, int Length, const void *Data)
{
	UNUSED(From);
	if (Adapter != gpAdapter || Length < 3)
		return;
	const Uint8 *p = (const Uint8 *)Data;
	const int idx = p[0];
	const int stated = p[1] << 8 | p[2];
	bool ok = stated >= 3 && stated <= Length;
	for (int k = 3; ok && k < stated; k++)
		ok = p[k] == Pattern((Uint32)idx, 0, (Uint32)k);
	// The table's frames are counted; the burst and the frame after the
	// hostile ones are acked only (the peer checks those acks).
	if (idx < kInbound) {
		giRxGood += ok;
		giRxCount++;
	} else if (idx == kFinal)
		__atomic_store_n(&gbFinal, true, __ATOMIC_SEQ_CST);
	const Uint8 ack[8] = {'A', 'C', 'K', (Uint8)idx, (Uint8)ok, (Uint8)(Length >> 8), (Uint8)Length, 0};
	Reply(ack, sizeof ack);
	Semaphore_SignalFromIRQ(&gRxSem, 1);
}

// One outbound frame: up to four layers, each a Pre and a Post part, in
// memory placed at an offset inside a page-sized area (so a piece can
// cross a page boundary).
struct Layer {
	Uint16 Pre, Post, PageOffset;
};
struct Layout {
	Uint8 Seed;
	Uint8 nLayers;
	Layer Layers[4];
};

const Layout kLayouts[] = {
    {1, 1, {{46, 0, 0}}},                        // minimum payload, one piece
    {2, 1, {{0, 0, 0}}},                         // empty frame: header alone (a runt)
    {3, 1, {{1, 0, 0}}},                         // 15-byte runt
    {4, 1, {{45, 0, 0}}},                        // 59-byte runt
    {5, 3, {{10, 0, 0}, {0, 0, 0}, {7, 0, 0}}},  // an empty Pre part between two odd ones
    {6, 2, {{33, 5, 0}, {3, 1, 0}}},             // odd pieces with Post parts
    {7, 1, {{1500, 0, 0}}},                      // 1514 bytes
    {8, 2, {{700, 0, 4096 - 300}, {800, 0, 0}}}, // a piece crossing a page boundary
    {9, 4, {{100, 3, 0}, {0, 9, 0}, {11, 0, 0}, {1, 1, 0}}},
};

// Page-aligned areas the layers' data lives in (two pages each, so an
// offset near the end crosses into the next page).
Uint8 *gaAreas[4];

bool SendLayout(const Layout &L)
{
	tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(L.nLayers + 1);
	if (!buf)
		return false;
	for (int j = 0; j < L.nLayers; j++) {
		const Layer &l = L.Layers[j];
		Uint8 *data = gaAreas[j] + l.PageOffset;
		for (int k = 0; k < l.Pre + l.Post; k++)
			data[k] = Pattern(L.Seed, (Uint32)j, (Uint32)k);
		IPStack_Buffer_AppendSubBuffer(buf, l.Pre, l.Post, data, nullptr, nullptr);
	}
	return Link_SendPacket(gpAdapter, kType, kBroadcast, buf) == 0;
}

// The card drivers run here, not at start-up: each model's boot has one
// card, the other drivers find nothing.
tAdapter *StartCards()
{
	static const char *const kDrivers[] = {"VirtIONet", "RTL8139",    "Ne2k", "Network_PCnetFAST3",
	                                       "PRO100",    "VIARhineII", "E1000"};
	if (Module_EnsureLoaded("PCI") != 0 || Module_EnsureLoaded("IPStack") != 0)
		return nullptr;
	for (const char *name : kDrivers)
		Module_EnsureLoaded(name);
	return Adapter_GetByName("eth0");
}

void Announce(const char *Text)
{
	Reply((const Uint8 *)Text, strlen(Text));
}

} // namespace

bool KTest_StartCards()
{
	static const char *const kDrivers[] = {"VirtIONet", "RTL8139",    "Ne2k", "Network_PCnetFAST3",
	                                       "PRO100",    "VIARhineII", "E1000"};
	if (Module_EnsureLoaded("PCI") != 0 || Module_EnsureLoaded("IPStack") != 0)
		return false;
	for (const char *name : kDrivers)
		Module_EnsureLoaded(name);
	return Adapter_GetByName("eth0") != nullptr;
}

KTEST_REGISTER(nic_raw, true)
{
	gpAdapter = StartCards();
	KCHECK(gpAdapter != nullptr);
	if (!gpAdapter)
		return;
	for (auto &area : gaAreas) {
		area = (Uint8 *)malloc(3 * 4096);
		KCHECK(area != nullptr);
		if (!area)
			return;
		area = (Uint8 *)(((tVAddr)area + 4095) & ~(tVAddr)4095);
	}
	Semaphore_Init(&gRxSem, 0, 0, "ktest", "nic_raw");
	Link_RegisterType(kType, OnFrame);

	// The peer starts sending once it has seen this; ask again now and then
	// in case the first went out before it listened.
	const tTime deadline = now() + 20000;
	tTime nextHello = 0;
	while (!__atomic_load_n(&gbFinal, __ATOMIC_SEQ_CST) && now() < deadline) {
		if (giRxCount == 0 && now() >= nextHello) {
			Announce("KOVRA READY");
			nextHello = now() + 500;
		}
		Time_Delay(20);
	}
	KCHECK_EQ(giRxCount, kInbound);
	KCHECK(__atomic_load_n(&gbFinal, __ATOMIC_SEQ_CST));
	KCHECK_EQ(giRxGood, kInbound);

	for (const Layout &l : kLayouts)
		KCHECK(SendLayout(l));
	Announce("KOVRA DONE");
	Time_Delay(200);
}

namespace
{

int giSent[4];

void Sender(void *Arg)
{
	const int id = (int)(tVAddr)Arg;
	Uint8 payload[200];
	for (int n = 0; n < 50; n++) {
		payload[0] = 'T';
		payload[1] = (Uint8)id;
		payload[2] = (Uint8)n;
		for (int k = 3; k < (int)sizeof payload; k++)
			payload[k] = Pattern((Uint32)(id * 64 + n), 0, (Uint32)k);
		tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(2);
		if (!buf)
			break;
		IPStack_Buffer_AppendSubBuffer(buf, sizeof payload, 0, payload, nullptr, nullptr);
		if (Link_SendPacket(gpAdapter, kType, kBroadcast, buf) == 0)
			giSent[id]++;
	}
}

} // namespace

KTEST_REGISTER(nic_senders, true)
{
	gpAdapter = StartCards();
	KCHECK(gpAdapter != nullptr);
	if (!gpAdapter)
		return;
	tThread *threads[4];
	for (int i = 0; i < 4; i++)
		threads[i] = Proc_SpawnWorker(Sender, (void *)(tVAddr)i);
	const tTime deadline = now() + 20000;
	for (;;) {
		int total = 0;
		for (int s : giSent)
			total += s;
		if (total == 200 || now() > deadline)
			break;
		Time_Delay(20);
	}
	for (int i = 0; i < 4; i++) {
		KCHECK(threads[i] != nullptr);
		KCHECK_EQ(giSent[i], 50);
	}
	Announce("KOVRA DONE");
	Time_Delay(200);
}

// With no card at all, the card drivers stand aside; PRO/100 and VirtIO
// load regardless.
KTEST_REGISTER(nic_none, true)
{
	KCHECK_EQ(Module_EnsureLoaded("PCI"), 0);
	KCHECK_EQ(Module_EnsureLoaded("IPStack"), 0);
	static const struct {
		const char *Name;
		int Result;
	} kCases[] = {
	    {"RTL8139", -1},    {"Ne2k", -1},  {"Network_PCnetFAST3", -1},
	    {"VIARhineII", -1}, {"PRO100", 0}, {"VirtIONet", 0},
	};
	for (const auto &c : kCases) {
		const int got = Module_EnsureLoaded(c.Name);
		if (got != c.Result)
			LogF("ktest: module %s\r\n", c.Name);
		KCHECK_EQ(got, c.Result);
	}
	KCHECK(Adapter_GetByName("eth0") == nullptr);
}

// Seventy thousand frames out of one card: its transmit ring's indices
// wrap past 2^16 (VirtIO's used index among them) and every send ends.
KTEST_REGISTER(nic_flood, true)
{
	gpAdapter = StartCards();
	KCHECK(gpAdapter != nullptr);
	if (!gpAdapter)
		return;
	constexpr Uint32 kFrames = 70000;
	Uint32 sent = 0;
	Uint8 payload[64];
	for (Uint32 n = 0; n < kFrames; n++) {
		payload[0] = 'F';
		memcpy(payload + 1, &n, 4);
		for (int k = 5; k < (int)sizeof payload; k++)
			payload[k] = Pattern(n, 0, (Uint32)k);
		tIPStackBuffer *buf = IPStack_Buffer_CreateBuffer(2);
		if (!buf)
			break;
		IPStack_Buffer_AppendSubBuffer(buf, sizeof payload, 0, payload, nullptr, nullptr);
		sent += Link_SendPacket(gpAdapter, kType, kBroadcast, buf) == 0;
	}
	KCHECK_EQ(sent, kFrames);
	Announce("KOVRA DONE");
	Time_Delay(200);
}
