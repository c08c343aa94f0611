/*
 * The PIO transaction interpreter: runs a driver's list of register-
 * machine transactions against an I/O window through the access functions
 * of tPIO_Env. Pure logic (no kernel calls), so the host tests run it
 * against a fake window.
 *
 * Nothing in a list can make it misbehave: every register number, size,
 * shift, label and offset is checked as it is used, device accesses must
 * lie inside the mapped window, scratch and buffer offsets inside their
 * areas, and each run has a budget of steps (transactions plus repeated
 * transfers), so loops end. Any violation ends the run with status 9.
 * PIO_Validate refuses, at map time, lists that could only fail.
 */
#pragma once

#include <udi.h>
#include <udi_physio.h>
#include "kovra_types.h"

namespace udi_pio
{

constexpr udi_status_t kFail = UDI_STAT_HW_PROBLEM;

struct Env {
	// One device access at an offset inside the window; 0 on success (a
	// refused access leaves input data as it was).
	int (*IO)(void *Ctx, udi_ubit32_t Ofs, udi_ubit8_t SizeLog2, void *Data, bool Out);
	void *IOCtx;
	udi_ubit32_t Length; // window size in bytes
	Uint8 *Scratch;
	udi_size_t ScratchSize;
	// Buffer access; 0 on success, -1 outside the buffer (or, in interrupt
	// context, where a write would need memory).
	int (*BufRead)(void *Ctx, udi_ubit32_t Ofs, void *Dst, udi_size_t Len);
	int (*BufWrite)(void *Ctx, udi_ubit32_t Ofs, const void *Src, udi_size_t Len);
	void *BufCtx; // NULL: no buffer
	Uint8 *Mem;
	udi_size_t MemSize;
	Uint32 Budget;
	// Notices of the list's own TODO operations (never from interrupts).
	void (*Notice)(const char *Text);
	// Results.
	Uint32 Regs[8][8];
	int Steps;
	int FailedAt; // index of the transaction that ended the run with a failure, -1
	const char *Why;
};

struct Value {
	Uint32 w[8];
};

inline int SizeBytes(udi_ubit8_t log2)
{
	return 1 << log2;
}
inline int Words(int bytes)
{
	return bytes < 4 ? 1 : bytes / 4;
}

inline void Cut(Value &v, int bytes)
{
	if (bytes < 4) {
		v.w[0] &= (1u << (8 * bytes)) - 1;
		for (int i = 1; i < 8; i++)
			v.w[i] = 0;
	} else {
		for (int i = bytes / 4; i < 8; i++)
			v.w[i] = 0;
	}
}

inline Value Reg(const Env &e, int r)
{
	Value v;
	for (int i = 0; i < 8; i++)
		v.w[i] = e.Regs[r][i];
	return v;
}

inline void SetReg(Env &e, int r, Value v, int bytes)
{
	Cut(v, bytes);
	for (int i = 0; i < 8; i++)
		e.Regs[r][i] = v.w[i];
}

// Index of the first transaction that can never run, -1 for a sound list.
inline int Validate(const udi_pio_trans_t *List, int N)
{
	if (!List || N <= 0)
		return 0;
	for (int i = 0; i < N; i++) {
		const udi_pio_trans_t &t = List[i];
		if (t.tran_size > UDI_PIO_32BYTE)
			return i;
		const int s = SizeBytes(t.tran_size);
		if (t.pio_op < 0x80) {
			if ((t.pio_op & 0x60) >= UDI_PIO_LOAD && t.operand >= 8)
				return i;
			continue;
		}
		if (t.pio_op < 0xF0) {
			switch (t.pio_op & 0xF8) {
			case UDI_PIO_LOAD_IMM:
				if (s == 1 || (s >= 4 && i + s / 2 - 1 >= N))
					return i;
				if (s >= 4)
					i += s / 2 - 1;
				break;
			case UDI_PIO_IN_IND:
			case UDI_PIO_OUT_IND:
			case UDI_PIO_AND:
			case UDI_PIO_OR:
			case UDI_PIO_XOR:
			case UDI_PIO_ADD:
			case UDI_PIO_SUB:
				if (t.operand >= 8)
					return i;
				break;
			case UDI_PIO_SHIFT_LEFT:
			case UDI_PIO_SHIFT_RIGHT:
				if (t.operand > 32)
					return i;
				break;
			default:
				break;
			}
			continue;
		}
		switch (t.pio_op) {
		case UDI_PIO_END:
			if (t.operand >= 8 || t.tran_size > UDI_PIO_2BYTE)
				return i;
			break;
		case UDI_PIO_END_IMM:
			if (t.tran_size != UDI_PIO_2BYTE)
				return i;
			break;
		case 0xF9:
		case 0xFA:
		case 0xFB:
		case 0xFC:
		case 0xFD:
			return i;
		default:
			break;
		}
	}
	return -1;
}

class Machine
{
  public:
	Machine(Env &E, const udi_pio_trans_t *List, int N) : e(E), list(List), n(N) {}

	// Runs from start_label; returns the status, *Result the 16-bit result.
	udi_status_t Run(udi_index_t StartLabel, udi_ubit16_t *Result)
	{
		*Result = 0;
		e.Steps = 0;
		e.FailedAt = -1;
		e.Why = nullptr;
		if (!list || n <= 0)
			return UDI_OK;
		int pc = StartLabel ? Label(StartLabel) : 0;
		while (pc < n) {
			if (!Step()) {
				Fail(pc, "budget");
				return kFail;
			}
			const udi_pio_trans_t &t = list[pc];
			if (t.tran_size > UDI_PIO_32BYTE)
				return Fail(pc, "size");
			const int s = SizeBytes(t.tran_size);
			int next = pc + 1;
			if (t.pio_op < 0x80) {
				if (!ClassA(t, s))
					return Fail(pc, why);
			} else if (t.pio_op < 0xF0) {
				const int r = t.pio_op & 7;
				Value v = Reg(e, r);
				switch (t.pio_op & 0xF8) {
				case UDI_PIO_LOAD_IMM: {
					if (s == 1)
						return Fail(pc, "LOAD_IMM with 1 byte");
					Value imm = {};
					imm.w[0] = t.operand;
					if (s >= 4) {
						const int pieces = s / 2;
						if (pc + pieces - 1 >= n)
							return Fail(pc, "short LOAD_IMM");
						for (int k = 1; k < pieces; k++) {
							const Uint32 piece = list[pc + k].operand;
							imm.w[k / 2] |= piece << (16 * (k & 1));
						}
						next = pc + pieces;
					}
					SetReg(e, r, imm, s);
					break;
				}
				case UDI_PIO_CSKIP: {
					bool skip = false;
					Cut(v, s);
					bool zero = true;
					for (int k = 0; k < 8; k++)
						zero = zero && v.w[k] == 0;
					const bool neg =
					    s < 4 ? (v.w[0] >> (8 * s - 1)) & 1 : (v.w[s / 4 - 1] >> 31) & 1;
					switch (t.operand) {
					case UDI_PIO_Z:
						skip = zero;
						break;
					case UDI_PIO_NZ:
						skip = !zero;
						break;
					case UDI_PIO_NEG:
						skip = neg;
						break;
					case UDI_PIO_NNEG:
						skip = !neg;
						break;
					default:
						break;
					}
					if (skip)
						next = pc + 2;
					break;
				}
				case UDI_PIO_IN_IND:
				case UDI_PIO_OUT_IND: {
					if (t.operand >= 8)
						return Fail(pc, "register");
					const Uint32 ofs = e.Regs[t.operand][0];
					if ((t.pio_op & 0xF8) == UDI_PIO_IN_IND) {
						Value in = v;
						if (!Dev(ofs, t.tran_size, &in, false))
							return Fail(pc, why);
						SetReg(e, r, in, s);
					} else if (!Dev(ofs, t.tran_size, &v, true)) {
						return Fail(pc, why);
					}
					break;
				}
				case UDI_PIO_SHIFT_LEFT:
				case UDI_PIO_SHIFT_RIGHT: {
					if (t.operand > 32)
						return Fail(pc, "shift");
					Cut(v, s);
					Shift(v, Words(s), t.operand,
					      (t.pio_op & 0xF8) == UDI_PIO_SHIFT_LEFT);
					SetReg(e, r, v, s);
					break;
				}
				case UDI_PIO_AND_IMM:
				case UDI_PIO_OR_IMM:
				case UDI_PIO_ADD_IMM: {
					Value o = {};
					o.w[0] = t.operand;
					Arith(t.pio_op & 0xF8, v, o, s);
					SetReg(e, r, v, s);
					break;
				}
				default: {
					// AND, OR, XOR, ADD, SUB with register [operand].
					if (t.operand >= 8)
						return Fail(pc, "register");
					Arith(t.pio_op & 0xF8, v, Reg(e, t.operand), s);
					SetReg(e, r, v, s);
					break;
				}
				}
			} else {
				switch (t.pio_op) {
				case UDI_PIO_BRANCH:
					next = Label(t.operand & 0xFF);
					break;
				case UDI_PIO_LABEL:
				case UDI_PIO_DEBUG:
					break;
				case UDI_PIO_REP_IN_IND:
				case UDI_PIO_REP_OUT_IND:
					if (!Rep(t, s, t.pio_op == UDI_PIO_REP_OUT_IND))
						return Fail(pc, why);
					break;
				case UDI_PIO_DELAY:
					Note("udi_pio_trans - TODO: DELAY");
					break;
				case UDI_PIO_BARRIER:
					Note("udi_pio_trans - TODO: BARRIER");
					break;
				case UDI_PIO_SYNC:
					Note("udi_pio_trans - TODO: SYNC");
					break;
				case UDI_PIO_SYNC_OUT:
					Note("udi_pio_trans - TODO: SYNC_OUT");
					break;
				case UDI_PIO_END:
					if (t.operand >= 8 || t.tran_size > UDI_PIO_2BYTE)
						return Fail(pc, "END");
					*Result =
					    (udi_ubit16_t)(e.Regs[t.operand][0] & (s == 1 ? 0xFF : 0xFFFF));
					return UDI_OK;
				case UDI_PIO_END_IMM:
					if (t.tran_size != UDI_PIO_2BYTE)
						return Fail(pc, "END_IMM");
					*Result = t.operand;
					return UDI_OK;
				default:
					return Fail(pc, "Class C unimplemented");
				}
			}
			pc = next;
		}
		Note("udi_pio_trans - Overran transaction list");
		return UDI_OK;
	}

  private:
	Env &e;
	const udi_pio_trans_t *list;
	int n;
	const char *why = nullptr;

	udi_status_t Fail(int pc, const char *Why)
	{
		e.FailedAt = pc;
		e.Why = Why;
		return kFail;
	}

	bool Step() { return (Uint32)++e.Steps <= e.Budget; }

	void Note(const char *Text)
	{
		if (e.Notice)
			e.Notice(Text);
	}

	int Label(int lbl)
	{
		if (lbl == 0)
			return 0;
		for (int i = 0; i < n; i++)
			if (list[i].pio_op == UDI_PIO_LABEL && list[i].operand == lbl)
				return i;
		return 0;
	}

	bool Dev(Uint32 ofs, udi_ubit8_t log2, Value *v, bool out)
	{
		const Uint64 end = (Uint64)ofs + (Uint64)SizeBytes(log2);
		if (end > e.Length) {
			why = "outside the window";
			return false;
		}
		if (e.IO)
			e.IO(e.IOCtx, ofs, log2, v->w, out);
		return true;
	}

	// s bytes between a value and an area at ofs.
	bool Area(int mode, Uint32 ofs, int s, Value *v, bool toArea)
	{
		switch (mode) {
		case UDI_PIO_SCRATCH:
		case UDI_PIO_MEM: {
			Uint8 *base = mode == UDI_PIO_SCRATCH ? e.Scratch : e.Mem;
			const udi_size_t size = mode == UDI_PIO_SCRATCH ? e.ScratchSize : e.MemSize;
			if (!base || (Uint64)ofs + (Uint64)s > size) {
				why = "offset outside its area";
				return false;
			}
			if (ofs & (s - 1))
				return true; // misaligned: the transfer is skipped
			if (toArea)
				__builtin_memcpy(base + ofs, v->w, s);
			else
				__builtin_memcpy(v->w, base + ofs, s);
			return true;
		}
		case UDI_PIO_BUF: {
			if (!e.BufCtx) {
				why = "no buffer";
				return false;
			}
			const int r =
			    toArea ? e.BufWrite(e.BufCtx, ofs, v->w, s) : e.BufRead(e.BufCtx, ofs, v->w, s);
			if (r != 0)
				why = "offset outside the buffer";
			return r == 0;
		}
		default:
			return false;
		}
	}

	bool ClassA(const udi_pio_trans_t &t, int s)
	{
		const int op = t.pio_op & 0x60, mode = t.pio_op & 0x18, r = t.pio_op & 7;
		const Uint32 ofs = e.Regs[r][0];
		why = "class A";
		// A misaligned scratch or memory offset skips the whole transfer.
		if ((mode == UDI_PIO_SCRATCH || mode == UDI_PIO_MEM) && (ofs & (s - 1)))
			return true;
		switch (op) {
		case UDI_PIO_IN: {
			Value tmp = {};
			if (!Dev(t.operand, t.tran_size, &tmp, false))
				return false;
			if (mode == UDI_PIO_DIRECT) {
				SetReg(e, r, tmp, s);
				return true;
			}
			return Area(mode, ofs, s, &tmp, true);
		}
		case UDI_PIO_OUT: {
			Value v = Reg(e, r);
			if (mode != UDI_PIO_DIRECT && !Area(mode, ofs, s, &v, false))
				return false;
			return Dev(t.operand, t.tran_size, &v, true);
		}
		case UDI_PIO_LOAD: {
			if (t.operand >= 8)
				return false;
			Value v = Reg(e, r);
			if (mode != UDI_PIO_DIRECT) {
				v = Reg(e, t.operand);
				if (!Area(mode, ofs, s, &v, false))
					return false;
			}
			SetReg(e, t.operand, v, s);
			return true;
		}
		default: { // STORE
			if (t.operand >= 8)
				return false;
			Value d = Reg(e, t.operand);
			if (mode == UDI_PIO_DIRECT) {
				SetReg(e, r, d, s);
				return true;
			}
			return Area(mode, ofs, s, &d, true);
		}
		}
	}

	bool Rep(const udi_pio_trans_t &t, int s, bool out)
	{
		const int M = t.operand & 7, mode = t.operand & 0x18, memStride = (t.operand >> 5) & 3;
		const int P = (t.operand >> 7) & 7, pioStride = (t.operand >> 10) & 3,
		          C = (t.operand >> 13) & 7;
		const Uint32 count = e.Regs[C][0];
		const Uint32 step[4] = {0, 1, 2, 4};
		Uint32 pofs = e.Regs[P][0];
		const Uint32 mstart = e.Regs[M][0];
		Uint32 mofs = mstart;
		for (Uint32 i = 0; i < count; i++) {
			if (!Step()) {
				why = "budget";
				return false;
			}
			Value v = Reg(e, M);
			if (out) {
				if (mode != UDI_PIO_DIRECT && !Area(mode, mofs, s, &v, false))
					return false;
				if (!Dev(pofs, t.tran_size, &v, true))
					return false;
			} else {
				Value in = {};
				if (!Dev(pofs, t.tran_size, &in, false))
					return false;
				if (mode == UDI_PIO_DIRECT)
					SetReg(e, M, in, s);
				else if (!Area(mode, mofs, s, &in, true))
					return false;
			}
			pofs += step[pioStride] * s;
			if (mode != UDI_PIO_DIRECT)
				mofs += step[memStride] * s;
		}
		if (mode != UDI_PIO_DIRECT)
			e.Regs[M][0] = mstart;
		return true;
	}

	static void Shift(Value &v, int words, int count, bool left)
	{
		for (int c = 0; c < count; c++) {
			if (left) {
				for (int i = words - 1; i >= 0; i--)
					v.w[i] = (v.w[i] << 1) | (i > 0 ? v.w[i - 1] >> 31 : 0);
			} else {
				for (int i = 0; i < words; i++)
					v.w[i] = (v.w[i] >> 1) | (i + 1 < words ? v.w[i + 1] << 31 : 0);
			}
		}
	}

	static void Arith(int op, Value &a, const Value &b, int s)
	{
		const int words = Words(s);
		Uint64 carry = 0;
		for (int i = 0; i < words; i++) {
			switch (op) {
			case UDI_PIO_AND:
			case UDI_PIO_AND_IMM:
				a.w[i] &= b.w[i];
				break;
			case UDI_PIO_OR:
			case UDI_PIO_OR_IMM:
				a.w[i] |= b.w[i];
				break;
			case UDI_PIO_XOR:
				a.w[i] ^= b.w[i];
				break;
			case UDI_PIO_ADD:
			case UDI_PIO_ADD_IMM: {
				const Uint64 sum = (Uint64)a.w[i] + b.w[i] + carry;
				a.w[i] = (Uint32)sum;
				carry = sum >> 32;
				break;
			}
			case UDI_PIO_SUB: {
				const Uint64 diff = (Uint64)a.w[i] - b.w[i] - carry;
				a.w[i] = (Uint32)diff;
				carry = (diff >> 32) & 1;
				break;
			}
			}
		}
	}
};

} // namespace udi_pio
