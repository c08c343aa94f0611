/*
 * HID report descriptors and reports, free of the USB core so the host
 * tests can drive them: the item walk with its global and local state,
 * the decoding of mouse reports from a list of bit fields, and the
 * boot-keyboard report difference.
 *
 * Everything a device sends is bounded here: usage, designator and string
 * lists have fixed room (ranges are cut to it, reversed ones refused),
 * collection depth is counted but callbacks stop at 7, a field wider than
 * 32 bits reads as 0, and a report too short for its fields is dropped.
 */
#pragma once

#include <kovra_types.h>

struct sUSBInterface;

KOVRA_EXTERN_C_BEGIN

#define HID_MAX_USAGES 256
#define HID_MAX_DESIGNATORS 16

typedef struct sHID_IntList {
	int Space; // room in Items
	int nItems;
	Uint32 *Items;
} sHID_IntList;

typedef struct sHID_ReportGlobalState {
	Uint32 UsagePage; // shifted left by 16
	Uint32 LogMin, LogMax, PhysMin, PhysMax;
	Uint8 UnitExp, Unit;
	Uint32 ReportSize, ReportID, ReportCount;
} tHID_ReportGlobalState;

typedef struct sHID_ReportLocalState {
	sHID_IntList Usages;
	Uint32 UsageMin;
	sHID_IntList Designators;
	Uint32 DesignatorMin;
	sHID_IntList Strings;
	Uint32 StringMin;
} tHID_ReportLocalState;

typedef struct sHID_ReportCallbacks tHID_ReportCallbacks;
typedef void (*tHID_MainCb)(struct sUSBInterface *Dev, tHID_ReportGlobalState *Global,
                            tHID_ReportLocalState *Local, Uint32 Value);
struct sHID_ReportCallbacks {
	tHID_MainCb Input, Output, Feature;
	tHID_ReportCallbacks *(*Collection)(struct sUSBInterface *Dev, tHID_ReportGlobalState *Global,
	                                    tHID_ReportLocalState *Local, Uint32 Value);
	void (*EndCollection)(struct sUSBInterface *Dev);
};

KOVRA_EXTERN_C_END

namespace hid
{

enum ParseResult { kParsed = 0, kImbalance = 1, kTruncated = 2 };

// The local state with its lists' storage.
struct LocalStorage {
	tHID_ReportLocalState State;
	Uint32 Usages[HID_MAX_USAGES];
	Uint32 Designators[HID_MAX_DESIGNATORS];
	Uint32 Strings[HID_MAX_DESIGNATORS];

	void Reset()
	{
		State = tHID_ReportLocalState{};
		State.Usages = sHID_IntList{HID_MAX_USAGES, 0, Usages};
		State.Designators = sHID_IntList{HID_MAX_DESIGNATORS, 0, Designators};
		State.Strings = sHID_IntList{HID_MAX_DESIGNATORS, 0, Strings};
	}
};

inline void Append(sHID_IntList &L, Uint32 V)
{
	if (L.nItems < L.Space)
		L.Items[L.nItems++] = V;
}

// Min..Max inclusive, cut to the list's room; a reversed range adds nothing.
inline void AppendRange(sHID_IntList &L, Uint32 Min, Uint32 Max)
{
	if (Min > Max)
		return;
	for (Uint64 v = Min; v <= Max && L.nItems < L.Space; v++)
		L.Items[L.nItems++] = (Uint32)v;
}

struct ParserState {
	tHID_ReportGlobalState Global;
	LocalStorage Local;
};

// Walks Length bytes of a report descriptor. State is caller storage
// (about 1.2 KiB: the kernel keeps it on the heap).
inline ParseResult ParseItems(struct sUSBInterface *Dev, const Uint8 *Data, size_t Length,
                              tHID_ReportCallbacks *StartCBs, ParserState &S)
{
	S.Global = tHID_ReportGlobalState{};
	S.Local.Reset();
	tHID_ReportCallbacks *stack[8] = {StartCBs};
	tHID_ReportCallbacks *cur = StartCBs;
	int depth = 0;
	size_t ofs = 0;
	auto usage = [&](Uint32 v, int size) { return size == 4 ? v : (v | S.Global.UsagePage); };
	while (ofs < Length) {
		const Uint8 prefix = Data[ofs];
		if (prefix == 0xFE) { // long item: skip its data
			if (ofs + 2 >= Length || ofs + 3 + Data[ofs + 1] > Length)
				return kTruncated;
			ofs += 3 + Data[ofs + 1];
			continue;
		}
		const int size = (prefix & 3) == 3 ? 4 : (prefix & 3);
		if (ofs + 1 + size > Length)
			return kTruncated;
		Uint32 v = 0;
		for (int i = 0; i < size; i++)
			v |= (Uint32)Data[ofs + 1 + i] << (8 * i);
		ofs += 1 + size;
		tHID_ReportGlobalState &g = S.Global;
		tHID_ReportLocalState &l = S.Local.State;
		switch (prefix & 0xFC) {
		case 0x04:
			g.UsagePage = v << 16;
			break;
		case 0x08:
			Append(l.Usages, usage(v, size));
			break;
		case 0x14:
			g.LogMin = v;
			break;
		case 0x18:
			l.UsageMin = usage(v, size);
			break;
		case 0x24:
			g.LogMax = v;
			break;
		case 0x28:
			AppendRange(l.Usages, l.UsageMin, usage(v, size));
			break;
		case 0x34:
			g.PhysMin = v;
			break;
		case 0x38:
			Append(l.Designators, v);
			break;
		case 0x44:
			g.PhysMax = v;
			break;
		case 0x48:
			l.DesignatorMin = v;
			break;
		case 0x54:
			g.UnitExp = (Uint8)v;
			break;
		case 0x58:
			AppendRange(l.Designators, l.DesignatorMin, v);
			break;
		case 0x64:
			g.Unit = (Uint8)v;
			break;
		case 0x74:
			g.ReportSize = v;
			break;
		case 0x78:
			Append(l.Strings, v);
			break;
		case 0x84:
			g.ReportID = v;
			break;
		case 0x88:
			l.StringMin = v;
			break;
		case 0x94:
			g.ReportCount = v;
			break;
		case 0x98:
			AppendRange(l.Strings, l.StringMin, v);
			break;
		case 0x80:
			if (cur && cur->Input)
				cur->Input(Dev, &g, &l, v);
			S.Local.Reset();
			break;
		case 0x90:
			if (cur && cur->Output)
				cur->Output(Dev, &g, &l, v);
			S.Local.Reset();
			break;
		case 0xB0:
			if (cur && cur->Feature)
				cur->Feature(Dev, &g, &l, v);
			S.Local.Reset();
			break;
		case 0xA0: {
			tHID_ReportCallbacks *next =
			    (cur && cur->Collection) ? cur->Collection(Dev, &g, &l, v) : nullptr;
			depth++;
			if (depth <= 7) {
				stack[depth] = next;
				cur = next;
			} else
				cur = nullptr;
			S.Local.Reset();
			break;
		}
		case 0xC0:
			if (cur && cur->EndCollection)
				cur->EndCollection(Dev);
			if (depth == 0)
				return kImbalance;
			depth--;
			cur = depth <= 7 ? stack[depth] : nullptr;
			S.Local.Reset();
			break;
		default:
			break;
		}
	}
	return kParsed;
}

// ---- Mouse reports -----------------------------------------------------------------

constexpr Uint8 kDestX = 0x80, kDestY = 0x81, kDestWheel = 0x82, kDestNone = 0xFF;
constexpr int kMaxMappings = 64;
constexpr Uint32 kMaxReportBits = 64 * 8;

struct Mapping {
	Uint8 Dest, BitSize;
	bool Absolute;
	bool Signed;
};

constexpr Uint8 DestFor(Uint32 Usage)
{
	switch (Usage) {
	case 0x10030:
		return kDestX;
	case 0x10031:
		return kDestY;
	case 0x10038:
		return kDestWheel;
	default:
		break;
	}
	if (Usage >= 0x90001 && Usage <= 0x90005)
		return (Uint8)(Usage - 0x90001);
	return kDestNone;
}

// The BitSize bits at bit Offset, least significant first (at most 32).
inline Uint32 ReadBits(const Uint8 *Data, Uint32 Offset, int Length)
{
	if (Length <= 0 || Length > 32)
		return 0;
	Uint32 v = 0;
	for (int i = 0; i < Length; i++) {
		const Uint32 bit = Offset + i;
		v |= (Uint32)((Data[bit / 8] >> (bit % 8)) & 1) << i;
	}
	return v;
}

struct MouseState {
	int nMappings;
	Mapping Mappings[kMaxMappings];
	Uint32 TotalBits;
	bool Broken; // more fields or bits than a report can hold
	Uint8 ReportID;
	Sint32 LastAbs[3];
	bool HaveAbs[3];
};

// Adds Count fields of Size bits for one Input item.
inline void AddFields(MouseState &M, const tHID_ReportGlobalState &G, const tHID_ReportLocalState &L,
                      Uint32 Flags)
{
	if (G.ReportID && !M.ReportID)
		M.ReportID = (Uint8)G.ReportID;
	const Uint64 bits = (Uint64)G.ReportSize * G.ReportCount;
	if (G.ReportSize > 32 || bits > kMaxReportBits || M.TotalBits + bits > kMaxReportBits) {
		M.Broken = true;
		return;
	}
	const bool constant = Flags & 1;
	const bool absolute = !(Flags & 4);
	const bool isSigned = (Sint32)G.LogMin < 0;
	for (Uint32 i = 0; i < G.ReportCount; i++) {
		if (M.nMappings >= kMaxMappings) {
			M.Broken = true;
			return;
		}
		Uint32 u = 0;
		if (L.Usages.nItems)
			u = L.Usages.Items[i < (Uint32)L.Usages.nItems ? i : L.Usages.nItems - 1];
		M.Mappings[M.nMappings++] =
		    Mapping{constant ? kDestNone : DestFor(u), (Uint8)G.ReportSize, absolute, isSigned};
		M.TotalBits += G.ReportSize;
	}
}

// Decodes one report; false when it is to be ignored.
inline bool DecodeMouse(MouseState &M, const Uint8 *Data, size_t Length, Uint32 &Buttons, int Axes[3])
{
	Buttons = 0;
	Axes[0] = Axes[1] = Axes[2] = 0;
	if (M.Broken || M.nMappings == 0)
		return false;
	if (M.ReportID) {
		if (Length < 1 || Data[0] != M.ReportID)
			return false;
		Data++;
		Length--;
	}
	if ((Uint64)M.TotalBits > (Uint64)Length * 8)
		return false;
	Uint32 ofs = 0;
	for (int i = 0; i < M.nMappings; i++) {
		const Mapping &m = M.Mappings[i];
		Uint32 raw = ReadBits(Data, ofs, m.BitSize);
		ofs += m.BitSize;
		Sint32 v = (Sint32)raw;
		if (m.BitSize > 0 && m.BitSize < 32 && (m.Signed || !m.Absolute) &&
		    (raw >> (m.BitSize - 1)) & 1)
			v = (Sint32)(raw | ~((1u << m.BitSize) - 1));
		if (m.Dest == kDestNone)
			continue;
		if (m.Dest & 0x80) {
			const int a = m.Dest & 0x7F;
			if (a > 2)
				continue;
			if (m.Absolute) {
				// Report the change from the last position.
				Axes[a] = M.HaveAbs[a] ? (int)(v - M.LastAbs[a]) : (int)v;
				M.LastAbs[a] = v;
				M.HaveAbs[a] = true;
			} else
				Axes[a] = v;
		} else if (v)
			Buttons |= 1u << m.Dest;
	}
	return true;
}

// ---- Boot keyboard reports -----------------------------------------------------------

struct KbState {
	Uint8 OldMods;
	Uint8 OldKeys[6];
};

// Events of one boot report into Out (room for 20); their count. Reports
// under 8 bytes and ErrorRollOver ones (keys 0x01-0x03) change nothing.
inline int KbReport(KbState &S, const Uint8 *R, size_t Length, Uint32 *Out)
{
	if (Length < 8)
		return 0;
	for (int i = 2; i < 8; i++)
		if (R[i] >= 0x01 && R[i] <= 0x03)
			return 0;
	int n = 0;
	const Uint8 mods = R[0];
	for (int b = 0; b < 8; b++) {
		const Uint8 bit = (Uint8)(1 << b);
		if ((mods ^ S.OldMods) & bit)
			Out[n++] = (0xE0u + b) | ((mods & bit) ? 0 : 0x80000000u);
	}
	S.OldMods = mods;
	Uint8 old[6];
	for (int i = 0; i < 6; i++)
		old[i] = S.OldKeys[i];
	for (int i = 2; i < 8; i++) {
		const Uint8 k = R[i];
		if (!k)
			continue;
		bool held = false;
		for (int j = 0; j < 6; j++) {
			if (old[j] == k) {
				old[j] = 0;
				held = true;
				break;
			}
		}
		bool dup = false;
		for (int j = 2; j < i; j++)
			dup = dup || R[j] == k;
		if (!held && !dup)
			Out[n++] = k;
	}
	for (int j = 0; j < 6; j++)
		if (old[j])
			Out[n++] = 0x80000000u | old[j];
	for (int i = 0; i < 6; i++) {
		S.OldKeys[i] = R[2 + i];
		for (int j = 0; j < i; j++)
			if (S.OldKeys[j] == S.OldKeys[i])
				S.OldKeys[i] = 0; // held once, released once
	}
	return n;
}

// Releases of everything still held (the keyboard went away).
inline int KbReleaseAll(KbState &S, Uint32 *Out)
{
	int n = 0;
	for (int b = 0; b < 8; b++)
		if (S.OldMods & (1 << b))
			Out[n++] = 0x80000000u | (0xE0u + b);
	for (int j = 0; j < 6; j++)
		if (S.OldKeys[j])
			Out[n++] = 0x80000000u | S.OldKeys[j];
	S = KbState{};
	return n;
}

} // namespace hid
