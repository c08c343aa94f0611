/*
 * The UDI environment's entry: the module "UDI" registers the loader of
 * UDI driver images, starts "UDI Deferred" and loads the built-in
 * translators. Loading parses a driver's properties, checks them against
 * its init records and hands the module to the management agent.
 *
 * Driver images come through the module loader, which only user 0 may
 * use; their properties and init records are still checked before use
 * (bounded walks, indices that resolve, sizes within limits). A module that
 * fails any check is freed and its image unloaded.
 */
#include <kovra.h>
#include <modules.h>
#include <binary.h>
#include <threads.h>
#include "../udi_int.h"

namespace
{

// Brings driver modules into the environment, whether they arrive as loaded images or are built
// in. An image is recognised by three symbols, its property and init addresses are checked against
// the image bounds, and then both kinds pass through UDI_int_LoadDriver. That parses the
// properties, validates the init records, links the module into the global list and has the
// management agent bind parents or create an instance. The index lookups for operations and
// control blocks serve the rest of the environment and rely on lists that end with index 0.
int UDI_DetectDriver(void *Base)
{
	Uint Unused;
	if (!Binary_FindSymbol(Base, "udi_init_info", &Unused))
		return 0;
	if (!Binary_FindSymbol(Base, "_udiprops", &Unused)) {
		Log_Warning("UDI", "Driver has udi_init_info, but no _udiprops symbol");
		return 0;
	}
	if (!Binary_FindSymbol(Base, "_udiprops_end", &Unused)) {
		Log_Warning("UDI", "Driver has udi_init_info, but no _udiprops_end symbol");
		return 0;
	}
	return 1;
}

// Returns 0 on success and -1 on failure. The symbols are looked up again here because detection
// keeps no addresses.
int UDI_LoadDriver(void *Base, const char *ArgString)
{
	(void)ArgString;
	Uint info = 0, props = 0, props_end = 0;
	if (!Binary_FindSymbol(Base, "udi_init_info", &info) ||
	    !Binary_FindSymbol(Base, "_udiprops", &props) ||
	    !Binary_FindSymbol(Base, "_udiprops_end", &props_end))
		return -1;
	Log_Debug("UDI", "udiprops = %p, udiprops_end = %p", (void *)props, (void *)props_end);
	// The order test comes first: with the end below the start, the subtraction would wrap to a
	// huge size.
	if (props_end < props || !Binary_ImageContains(Base, (void *)props, props_end - props) ||
	    !Binary_ImageContains(Base, (void *)info, sizeof(udi_init_t))) {
		Log_Error("UDI", "Driver's _udiprops or udi_init_info lies outside its image");
		return -1;
	}
	if (!UDI_int_LoadDriver(Base, (udi_init_t *)info, (const char *)props, props_end - props))
		return -1;
	return 0;
}

tModuleLoader gUDI_Loader = {nullptr, (char *)"UDI", UDI_DetectDriver, UDI_LoadDriver, nullptr};

// The loader and the deferred thread are set up before the built-in translators are loaded. Those
// have no image, hence the null load base. A translator that fails to load does not fail the
// installation.
int UDI_Install(char **Arguments)
{
	if (Arguments && Arguments[0] && strcmp(Arguments[0], "disable") == 0)
		return MODULE_ERR_NOTNEEDED;
	Module_RegisterLoader(&gUDI_Loader);
	Proc_SpawnWorker(UDI_int_DeferredThread, nullptr);
	gpUDI_PciModule = UDI_int_LoadDriver(nullptr, &pci_init, pci_udiprops, pci_udiprops_size);
	UDI_int_LoadDriver(nullptr, &kovransr_init, kovransr_udiprops, kovransr_udiprops_size);
	UDI_int_LoadDriver(nullptr, &kovrauart_init, kovrauart_udiprops, kovrauart_udiprops_size);
	return MODULE_ERR_OK;
}

} // namespace

extern "C" {

tUDI_DriverModule *gpUDI_LoadedModules;
// Null until the PCI translator has loaded, and still null if that load fails.
tUDI_DriverModule *gpUDI_PciModule;

// Index 0 ends the list, so it is refused as a search key. The walk also stops after
// UDI_MAX_INIT_LIST entries.
udi_ops_init_t *UDI_int_GetOps(tUDI_DriverInstance *Inst, udi_index_t ops_idx)
{
	if (!Inst || !Inst->Module->InitInfo || ops_idx == 0)
		return nullptr;
	udi_ops_init_t *list = Inst->Module->InitInfo->ops_init_list;
	for (int i = 0; list && i < UDI_MAX_INIT_LIST && list[i].ops_idx; i++)
		if (list[i].ops_idx == ops_idx)
			return &list[i];
	return nullptr;
}

// Same walk as UDI_int_GetOps, but it starts from the module, so it also works during validation,
// before an instance exists.
udi_cb_init_t *UDI_int_GetCbInit(tUDI_DriverModule *Module, udi_index_t cb_idx)
{
	if (!Module || !Module->InitInfo || cb_idx == 0)
		return nullptr;
	udi_cb_init_t *list = Module->InitInfo->cb_init_list;
	for (int i = 0; list && i < UDI_MAX_INIT_LIST && list[i].cb_idx; i++)
		if (list[i].cb_idx == cb_idx)
			return &list[i];
	return nullptr;
}

// Needs the module's properties parsed already, since metalanguage indices and parents are
// resolved against them. Besides checking, it sets nRegions, which UDI_BindChannel uses as its
// bound.
int UDI_int_ValidateModule(tUDI_DriverModule *M)
{
	udi_init_t *info = M->InitInfo;
	const char *name = M->ModuleName;
	if (!info || !info->primary_init_info || !info->primary_init_info->mgmt_ops) {
		Log_Error("UDI", "%s: no primary init record", name);
		return -1;
	}
	udi_primary_init_t *pri = info->primary_init_info;
	if (pri->mgmt_scratch_requirement > UDI_MAX_SCRATCH) {
		Log_Error("UDI", "%s: management scratch of %u bytes (at most %u)", name,
		          (unsigned)pri->mgmt_scratch_requirement, UDI_MAX_SCRATCH);
		return -1;
	}
	// Regions: the secondary list up to its region 0 entry, bounded.
	M->nRegions = 1;
	if (udi_secondary_init_t *sec = info->secondary_init_list) {
		int i = 0;
		// Secondary entries with region indices 1, 2, 0 stop the walk at i = 2, giving 3 regions
		// with the primary one counted.
		while (i < UDI_MAX_INIT_LIST && sec[i].region_idx != 0)
			i++;
		if (i == UDI_MAX_INIT_LIST) {
			Log_Error("UDI", "%s: secondary init list has no end", name);
			return -1;
		}
		M->nRegions = 1 + i;
	}
	int n = 0;
	for (udi_ops_init_t *o = info->ops_init_list; o && o->ops_idx; o++, n++) {
		// An entry must have a vector and a metalanguage index that resolves within this module.
		if (n >= UDI_MAX_INIT_LIST || !o->ops_vector || !UDI_int_GetMetaLang(M, o->meta_idx)) {
			Log_Error("UDI", "%s: ops init entry %i is invalid", name, n);
			return -1;
		}
	}
	n = 0;
	for (udi_cb_init_t *c = info->cb_init_list; c && c->cb_idx; c++, n++) {
		tUDI_MetaLang *ml = UDI_int_GetMetaLang(M, c->meta_idx);
		// The order matters: ml is tested before its type count is read, and the type number is
		// checked against that count before it indexes CbTypes. A type of size 0 is refused as
		// well.
		if (n >= UDI_MAX_INIT_LIST || !ml || c->meta_cb_num >= ml->nCbTypes ||
		    ml->CbTypes[c->meta_cb_num].Size == 0 || c->scratch_requirement > UDI_MAX_SCRATCH ||
		    c->inline_size > UDI_MAX_SCRATCH) {
			Log_Error("UDI", "%s: control block init entry %i is invalid", name, n);
			return -1;
		}
	}
	for (int i = 0; i < M->nParents; i++) {
		// Index 0 means the parent needs no bind block; other values must name an existing entry.
		if (M->Parents[i].bind_cb_idx && !UDI_int_GetCbInit(M, M->Parents[i].bind_cb_idx)) {
			Log_Error("UDI", "%s: parent bind control block %i does not exist", name,
			          M->Parents[i].bind_cb_idx);
			return -1;
		}
	}
	return 0;
}

// Returns null if allocation, parsing or validation fails, and the module record is released in
// the last two cases. Parsing has to run first because validation reads its results.
tUDI_DriverModule *UDI_int_LoadDriver(void *LoadBase, udi_init_t *info, const char *udiprops,
                                      size_t udiprops_size)
{
	tUDI_DriverModule *M = (tUDI_DriverModule *)calloc(1, sizeof(tUDI_DriverModule));
	if (!M)
		return nullptr;
	M->InitInfo = info;
	M->LoadBase = LoadBase;
	if (UDI_int_ParseProps(M, udiprops, udiprops_size) != 0 || UDI_int_ValidateModule(M) != 0) {
		UDI_int_FreeModule(M);
		return nullptr;
	}
	// The module joins the list before the agent starts working with it.
	M->Next = gpUDI_LoadedModules;
	gpUDI_LoadedModules = M;
	// A driver that names no parent has nothing to wait for, so its instance is created at once
	// with no parent binding.
	if (M->nParents > 0)
		UDI_MA_BindParents(M);
	else
		UDI_MA_CreateInstance(M, nullptr, nullptr);
	return M;
}

} // extern "C"

MODULE_DEFINE(0, 0x0001, UDI, UDI_Install, nullptr, "PCI", "PTY");
