/*
 * PIO handles: a window [base_offset, base_offset + length) of one I/O BAR
 * of the PCI function behind the mapping instance, and a validated
 * transaction list. Mapping is refused unless the instance sits directly
 * under kovra_pci, the register set is an I/O BAR and the window lies
 * inside the BAR's decoded size; every access then stays inside the
 * window, so a driver never reaches another device's ports.
 *
 * Lists run with interrupts off (no preprocessing list can interleave
 * with a driver's own run) and with a budget of steps; in interrupt context
 * the budget is smaller and buffer writes never allocate.
 */
#include <kovra.h>
#include <desctab.h>
#include <drv_pci.h>
#include <mm_virt_int.h>
#include "../udi_int.h"
#include "pio_interp.h"

// Builds PIO handles and runs their transaction lists. udi_pio_map checks the bus, window and
// list, then passes a filled handle to its callback, or null on refusal. udi_pio_trans takes that
// handle, fills a udi_pio::Env and lets udi_pio::Machine interpret the list. The machine's device
// accesses go through WindowIO, which adds the window offset, to pci_pio_do_io, which turns the
// BAR into a port number; its buffer accesses go through BufRead and BufWrite.
struct udi_pio_handle_s {
	Uint32 Magic;
	tUDI_DriverInstance *Inst;
	udi_index_t RegionIdx;
	tUDI_PIO_IOFunc *IOFunc;
	udi_ubit32_t ChildID;
	udi_index_t RegSet;
	udi_ubit32_t Offset, Length;
	int nTransOps;
	// Points at the caller's own array, not a copy, so the list must stay in place for as long as
	// the handle is used.
	udi_pio_trans_t *TransOps;
	udi_ubit16_t PIOAttributes;
	udi_ubit32_t Pace;
	udi_index_t Domain;
};

namespace
{

constexpr Uint32 kPIOMagic = 0x4F495055u; // "UPIO"
// Lists run with interrupts off: a quarter million steps is some tens of
// milliseconds at most.
constexpr Uint32 kBudgetThread = 1u << 18;
constexpr Uint32 kBudgetIRQ = 4096;

struct tIOCtx {
	udi_pio_handle_t h;
};

// Ofs is relative to the window and has already been checked against Length by the machine. With
// Offset 0x20, an access at 4 reaches register 0x24 of the BAR.
int WindowIO(void *Ctx, udi_ubit32_t Ofs, udi_ubit8_t SizeLog2, void *Data, bool Out)
{
	udi_pio_handle_t h = ((tIOCtx *)Ctx)->h;
	return h->IOFunc(h->ChildID, h->RegSet, h->Offset + Ofs, SizeLog2, Data, Out);
}

struct tBufCtx {
	udi_buf_t *buf;
	bool irq;
};

int BufRead(void *Ctx, udi_ubit32_t Ofs, void *Dst, udi_size_t Len)
{
	tBufCtx *b = (tBufCtx *)Ctx;
	// Ofs is tested first so that the subtraction cannot wrap. In a 10 byte buffer, Ofs 8 allows a
	// Len of at most 2.
	if (!b->buf || Ofs > b->buf->buf_size || Len > b->buf->buf_size - Ofs)
		return -1;
	udi_buf_read(b->buf, Ofs, Len, Dst);
	return 0;
}

void BufWritten(udi_cb_t *gcb, udi_buf_t *nb)
{
	*(udi_buf_t **)gcb->scratch = nb;
}

int BufWrite(void *Ctx, udi_ubit32_t Ofs, const void *Src, udi_size_t Len)
{
	tBufCtx *b = (tBufCtx *)Ctx;
	if (b->irq)
		return b->buf ? UDI_int_BufOverwriteNoAlloc(b->buf, Ofs, Src, Len) : -1;
	if (b->buf && Ofs > b->buf->buf_size)
		return -1;
	// Bytes already present from Ofs to the end. Only that many are replaced and the rest of Src
	// extends the buffer: with 10 bytes, Ofs 8 and Len 4, two are replaced and two appended,
	// giving 12.
	const udi_size_t have = b->buf ? b->buf->buf_size - Ofs : 0;
	udi_buf_t *result = b->buf;
	udi_cb_t local = {};
	// BufWritten stores the new buffer through this pointer. result is read right after the call,
	// so the callback has to run before udi_buf_write returns.
	local.scratch = &result;
	udi_buf_write(BufWritten, &local, Src, Len, b->buf, Ofs, have < Len ? have : Len, nullptr);
	if (!result)
		return -1;
	b->buf = result;
	return 0;
}

void PioNotice(const char *Text)
{
	Log_Notice("UDI", "%s", Text);
}

// Tests each link before following it. The binding is required too, because udi_pio_map reads the
// PCI device from it.
bool UnderPciTranslator(tUDI_DriverInstance *inst)
{
	return inst && inst->Parent && inst->Parent->Module == gpUDI_PciModule && inst->ParentChildBinding;
}

} // namespace

extern "C" {

int pci_pio_do_io(udi_ubit32_t child_ID, udi_index_t regset_idx, udi_ubit32_t ofs, udi_ubit8_t tran_size_log2,
                  void *data, udi_boolean_t isOutput)
{
	if (regset_idx == UDI_PCI_CONFIG_SPACE)
		return 1;
	if (regset_idx > 5)
		return 2;
	const Uint32 bar = PCI_GetBAR((tPCIDev)child_ID, regset_idx);
	// Bit 0 marks an I/O BAR; a memory BAR has no port to address.
	if (!(bar & 1))
		return 1;
	// The low two bits are flags, not address: a BAR of 0xC001 with ofs 0x10 gives port 0xC010.
	const Uint16 port = (Uint16)((bar & ~3u) + ofs);
	switch (tran_size_log2) {
	case 0:
		if (isOutput)
			outb(port, *(Uint8 *)data);
		else
			*(Uint8 *)data = inb(port);
		return 0;
	case 1:
		if (isOutput)
			outw(port, *(Uint16 *)data);
		else
			*(Uint16 *)data = inw(port);
		return 0;
	case 2:
		if (isOutput)
			outd(port, *(Uint32 *)data);
		else
			*(Uint32 *)data = ind(port);
		return 0;
	// Port instructions move at most 4 bytes, so 8 to 32 byte transfers end here with the data
	// untouched.
	default:
		return 1;
	}
}

void udi_pio_map(udi_pio_map_call_t *callback, udi_cb_t *gcb, udi_ubit32_t regset_idx,
                 udi_ubit32_t base_offset, udi_ubit32_t length, udi_pio_trans_t *trans_list,
                 udi_ubit16_t list_length, udi_ubit16_t pio_attributes, udi_ubit32_t pace,
                 udi_index_t serialization_domain)
{
	if (!callback)
		return;
	char bus_type[17] = {};
	udi_size_t len = 0;
	udi_index_t region = 0;
	tUDI_DriverInstance *inst = UDI_int_ChannelGetInstance(gcb, false, &region);
	if (udi_instance_attr_get_internal(gcb, "bus_type", 0, bus_type, 16, &len) != UDI_ATTR_STRING) {
		Log_Warning("UDI", "No/invalid bus_type attribute");
		callback(gcb, nullptr);
		return;
	}
	// The array has 17 bytes, so a full 16 byte value still leaves room for the terminator strcmp
	// needs.
	bus_type[len < 16 ? len : 16] = '\0';
	// Past this check inst and its binding are known to be non-null, which the code below relies
	// on.
	if (strcmp(bus_type, "pci") != 0 || !UnderPciTranslator(inst)) {
		Log_Warning("UDI", "Unknown bus type %s", bus_type);
		callback(gcb, nullptr);
		return;
	}
	const tPCIDev dev = (tPCIDev)inst->ParentChildBinding->ChildID;
	const Uint32 barsize = regset_idx <= 5 ? PCI_GetIOBARSize(dev, (int)regset_idx) : 0;
	// base_offset is compared first so the subtraction cannot wrap. In a 256 byte BAR, base 240
	// accepts length 16 and refuses 17.
	if (barsize == 0 || length == 0 || base_offset > barsize || length > barsize - base_offset) {
		Log_Warning("UDI", "%s: PIO window %u+%u of register set %u refused (I/O BAR of %u bytes)",
		            inst->Module->ModuleName, base_offset, length, regset_idx, barsize);
		callback(gcb, nullptr);
		return;
	}
	const int bad = udi_pio::Validate(trans_list, list_length);
	// Validate returns 0 for an empty list, so the length is tested first: an empty list is
	// accepted, and running it gives UDI_OK with result 0.
	if (list_length && (!trans_list || bad >= 0)) {
		Log_Warning("UDI", "%s: PIO transaction list refused at entry %i", inst->Module->ModuleName,
		            bad);
		callback(gcb, nullptr);
		return;
	}
	udi_pio_handle_t h = (udi_pio_handle_t)calloc(1, sizeof(*h));
	if (!h) {
		callback(gcb, nullptr);
		return;
	}
	h->Magic = kPIOMagic;
	h->Inst = inst;
	h->RegionIdx = region;
	h->IOFunc = pci_pio_do_io;
	h->ChildID = (udi_ubit32_t)dev;
	h->RegSet = (udi_index_t)regset_idx;
	h->Offset = base_offset;
	h->Length = length;
	h->nTransOps = list_length;
	h->TransOps = trans_list;
	h->PIOAttributes = pio_attributes;
	h->Pace = pace;
	h->Domain = serialization_domain;
	callback(gcb, h);
}

void udi_pio_trans(udi_pio_trans_call_t *callback, udi_cb_t *gcb, udi_pio_handle_t pio_handle,
                   udi_index_t start_label, udi_buf_t *buf, void *mem_ptr)
{
	// The heap test comes before Magic is read, so a stray pointer is not dereferenced. The caller
	// still gets its buffer back through the callback.
	if (!pio_handle || !Heap_IsHeapAddr(pio_handle) || pio_handle->Magic != kPIOMagic) {
		Log_Warning("UDI", "udi_pio_trans with an invalid handle %p", pio_handle);
		if (callback)
			callback(gcb, buf, UDI_STAT_HW_PROBLEM, 0);
		return;
	}
	const bool irq = Arch_InIRQ();
	tIOCtx io = {pio_handle};
	tBufCtx bc = {buf, irq};
	udi_pio::Env env = {};
	env.IO = WindowIO;
	env.IOCtx = &io;
	env.Length = pio_handle->Length;
	tUDI_CBHeader *hdr = UDI_int_CbHeader(gcb);
	env.Scratch = hdr ? (Uint8 *)gcb->scratch : nullptr;
	env.ScratchSize = hdr ? hdr->ScratchSize : 0;
	env.BufRead = BufRead;
	env.BufWrite = BufWrite;
	// With a null context, a buffer operation ends the run with "no buffer".
	env.BufCtx = buf ? &bc : nullptr;
	env.Mem = (Uint8 *)mem_ptr;
	env.MemSize = mem_ptr ? 0x10000 : 0;
	env.Budget = irq ? kBudgetIRQ : kBudgetThread;
	env.Notice = irq ? nullptr : PioNotice;
	udi_ubit16_t result = 0;
	udi_status_t status;
	{
		// Runs with interrupts off, as one unit.
		MMVirt::IrqOff off;
		// The machine holds env by reference, so FailedAt and Why can still be read after it is
		// gone.
		udi_pio::Machine m(env, pio_handle->TransOps, pio_handle->nTransOps);
		// Label 0, or one the list does not contain, starts at the first transaction. A failed run
		// leaves result at 0.
		status = m.Run(start_label, &result);
	}
	if (status != UDI_OK && !irq)
		Log_Warning("UDI", "udi_pio_trans - %p [%i] %s", pio_handle->TransOps, env.FailedAt,
		            env.Why ? env.Why : "failed");
	if (callback)
		callback(gcb, bc.buf, status, result);
}

// Also requires that the handle was mapped by Inst, so one instance's handle is not accepted for
// another.
int UDI_int_PioHandleValid(udi_pio_handle_t h, tUDI_DriverInstance *Inst)
{
	return h && Heap_IsHeapAddr(h) && h->Magic == kPIOMagic && h->Inst == Inst;
}

void udi_pio_unmap(udi_pio_handle_t pio_handle)
{
	(void)pio_handle;
	Warning("'%s' unimplemented", "udi_pio_unmap");
}
udi_ubit32_t udi_pio_atmic_sizes(udi_pio_handle_t pio_handle)
{
	(void)pio_handle;
	Warning("'%s' unimplemented", "udi_pio_atmic_sizes");
	return 0;
}
void udi_pio_abort_sequence(void)
{
	Warning("'%s' unimplemented", "udi_pio_abort_sequence");
}
void udi_pio_probe(void)
{
	Warning("'%s' unimplemented", "udi_pio_probe");
}

} // extern "C"
