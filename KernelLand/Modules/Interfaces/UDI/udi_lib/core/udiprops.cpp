/*
 * The static properties of a UDI driver: a block of NUL-separated lines
 * ("meta 1 udi_gio", "device 101 1 gio_type string uart", ...) parsed
 * into a tUDI_DriverModule.
 *
 * The block comes from a driver image and is not trusted: it is copied
 * once with a NUL added, so every line is a bounded C string inside the
 * copy and the names kept in the module point into memory the module
 * owns. Every token is bounded by the field it lands in; a token that does
 * not fit fails the load rather than being cut. Tables are sized in a first
 * pass and never grown past that count in the second.
 */
#include <kovra.h>
#include "../udi_int.h"

namespace
{

// The order must match the enum below, because KeywordOf returns an index into this table and the
// parser switches on the enum values.
const char *const caUDI_UdipropsNames[] = {
    "properties_version", "module",         "meta",       "message", "locale", "region",    "parent_bind_ops",
    "internal_bind_ops",  "child_bind_ops", "supplier",   "contact", "name",   "shortname", "release",
    "requires",           "device",         "enumerates", nullptr};

enum {
	UDIPROPS__properties_version,
	UDIPROPS__module,
	UDIPROPS__meta,
	UDIPROPS__message,
	UDIPROPS__locale,
	UDIPROPS__region,
	UDIPROPS__parent_bind_ops,
	UDIPROPS__internal_bind_ops,
	UDIPROPS__child_bind_ops,
	UDIPROPS__supplier,
	UDIPROPS__contact,
	UDIPROPS__name,
	UDIPROPS__shortname,
	UDIPROPS__release,
	UDIPROPS__requires,
	UDIPROPS__device,
	UDIPROPS__enumerates,
	UDIPROPS_last
};

// The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
bool AtTokenEnd(char c)
{
	return c == '\0' || isspace((unsigned char)c);
}

// At the end of a line this returns a pointer to the NUL, not NULL. The token functions keep NULL
// for errors, so callers can tell a finished line from a bad one.
const char *SkipSpace(const char *s)
{
	while (*s && isspace((unsigned char)*s))
		s++;
	return s;
}

int TokenLen(const char *s)
{
	int n = 0;
	while (!AtTokenEnd(s[n]))
		n++;
	return n;
}

// A decimal number no larger than Max; NULL *next on error.
unsigned long GetTokenNum(const char *str, const char **next, unsigned long Max, const char *TypeName,
                          int Base)
{
	*next = nullptr;
	// A NULL position passes straight through, so callers can chain several token reads and test
	// the position once at the end.
	if (!str)
		return 0;
	char *end;
	// Turns away a sign or an empty token, which strtoull would otherwise accept or read as 0.
	if (!isdigit((unsigned char)*str)) {
		Log_Notice("UDI", "Expected a number, got '%.*s'", TokenLen(str), str);
		return 0;
	}
	const unsigned long long v = strtoull(str, &end, Base);
	if (!AtTokenEnd(*end)) {
		Log_Notice("UDI", "No whitespace following '%.*s', got '%c'", (int)(end - str), str, *end);
		return 0;
	}
	// A number too large for strtoull comes back as its maximum value, so overflow is caught here
	// as well.
	if (v > Max) {
		Log_Notice("UDI", "Value '%.*s' (0x%lx) out of range for %s", (int)(end - str), str,
		           (unsigned long)v, TypeName);
		return 0;
	}
	*next = SkipSpace(end);
	return (unsigned long)v;
}

// Decimal only: 0x10 fails because parsing stops at the x, which does not end a token.
udi_index_t _get_token_idx(const char *str, const char **next)
{
	return (udi_index_t)GetTokenNum(str, next, 0xFF, "udi_index_t", 10);
}

udi_ubit16_t _get_token_uint16(const char *str, const char **next)
{
	return (udi_ubit16_t)GetTokenNum(str, next, 0xFFFF, "udi_ubit16_t", 10);
}

// Base 0 lets the prefix choose the base: 0x101 is hexadecimal, and a leading 0 means octal, so
// 010 is 8.
udi_ubit32_t _get_token_uint32(const char *str, const char **next)
{
	return (udi_ubit32_t)GetTokenNum(str, next, 0xFFFFFFFFul, "udi_ubit32_t", 0);
}

// Copies one token with its escapes into output[OutSize]; -1 (and NULL
// *next) when it does not fit.
int _get_token_str(const char *str, const char **next, char *output, int OutSize)
{
	*next = nullptr;
	if (!str)
		return -1;
	int n = 0;
	while (!AtTokenEnd(*str)) {
		char c = *str++;
		// An escape lets a token contain characters that would end it or be special: a backslash
		// and underscore become a space, so PC\_Card yields "PC Card". An escape not listed here
		// is dropped with its letter, and a backslash at the end of the line ends the token.
		if (c == '\\') {
			const char e = *str;
			if (e == '\0')
				break;
			str++;
			if (e == 'H')
				c = '#';
			else if (e == '\\')
				c = '\\';
			else if (e == '_')
				c = ' ';
			else
				continue;
		}
		// One byte stays reserved for the NUL, so a buffer of 32 takes 31 characters.
		if (n >= OutSize - 1) {
			Log_Notice("UDI", "Token longer than %i characters", OutSize - 1);
			return -1;
		}
		output[n++] = c;
	}
	output[n] = '\0';
	*next = SkipSpace(str);
	return n;
}

// Index of the name the token equals; -1 and NULL *next for none.
template <typename... Names> int _get_token_sym(const char *str, const char **next, Names... names)
{
	const char *const list[] = {names...};
	*next = nullptr;
	if (!str)
		return -1;
	// Comparing lengths as well as characters demands a whole word, so neither a prefix nor a
	// longer word matches.
	const int len = TokenLen(str);
	for (int i = 0; i < (int)(sizeof(list) / sizeof(list[0])); i++) {
		if ((int)strlen(list[i]) == len && strncmp(str, list[i], len) == 0) {
			*next = SkipSpace(str + len);
			return i;
		}
	}
	Log_Notice("UDI", "Unknown token '%.*s'", len, str);
	return -1;
}

int KeywordOf(const char *line)
{
	for (int i = 0; caUDI_UdipropsNames[i]; i++) {
		const size_t n = strlen(caUDI_UdipropsNames[i]);
		if (strncmp(line, caUDI_UdipropsNames[i], n) == 0 && AtTokenEnd(line[n]))
			return i;
	}
	return -1;
}

// The region entry of RegionIdx, appending one while the table has room.
tUDI_PropRegion *FindRegion(tUDI_DriverModule *M, int Capacity, udi_index_t RegionIdx)
{
	// Region 0 has a fixed slot, present even when no line mentions it. Other regions are searched
	// from slot 1.
	if (RegionIdx == 0)
		return &M->RegionTypes[0];
	for (int i = 1; i < M->nRegionTypes; i++) {
		if (M->RegionTypes[i].RegionIdx == RegionIdx)
			return &M->RegionTypes[i];
	}
	if (M->nRegionTypes >= Capacity)
		return nullptr;
	tUDI_PropRegion *r = &M->RegionTypes[M->nRegionTypes++];
	r->RegionIdx = RegionIdx;
	return r;
}

// Reads pairs of attribute and value. The position of the value in its word list is the number
// stored: "priority hi" stores 2 and "latency retryable" stores 3. Attributes not given keep 0
// from calloc, the first word of each list. A known attribute with a bad value returns false.
bool ParseRegionAttrs(tUDI_PropRegion *rgn, const char *s)
{
	while (s && *s) {
		const int attr =
		    _get_token_sym(s, &s, "type", "binding", "priority", "latency", "overrun_time");
		if (attr < 0)
			return true; // unknown attribute: the rest of the line is ignored
		int v = -1;
		switch (attr) {
		case 0:
			v = _get_token_sym(s, &s, "normal", "fp");
			if (v >= 0)
				rgn->Type = (udi_ubit8_t)v;
			break;
		case 1:
			v = _get_token_sym(s, &s, "static", "dynamic");
			if (v >= 0)
				rgn->Binding = (udi_ubit8_t)v;
			break;
		case 2:
			v = _get_token_sym(s, &s, "med", "lo", "hi");
			if (v >= 0)
				rgn->Priority = (udi_ubit8_t)v;
			break;
		case 3:
			v = _get_token_sym(s, &s, "non_overrunable", "powerfail_warning", "overrunable",
			                   "retryable", "non_critical");
			if (v >= 0)
				rgn->Latency = (udi_ubit8_t)v;
			break;
		case 4:
			rgn->OverrunTime = _get_token_uint32(s, &s);
			break;
		}
		if (!s)
			return false;
	}
	return true;
}

// Counts a device line's attributes (name, type, value triples).
int CountDeviceAttrs(const char *s)
{
	// Must split tokens as _get_token_str does, since the result sizes the array that ParseDevice
	// fills. An incomplete last group still counts as one: five tokens give 2.
	int n = 0;
	while (*s) {
		for (int part = 0; part < 3 && *s; part++) {
			while (!AtTokenEnd(*s)) {
				// An escaped character belongs to the token even if it is a space, so both are
				// stepped over together.
				if (*s == '\\' && s[1])
					s++;
				s++;
			}
			s = SkipSpace(s);
		}
		n++;
	}
	return n;
}

// Expects the text after the keyword: message number, metalanguage index, then the attributes. The
// metalanguage pointer is resolved later by UDI_int_ParseProps, because the meta line may follow
// this one.
bool ParseDevice(tUDI_DriverModule *M, int Slot, const char *s)
{
	const udi_ubit16_t msg = _get_token_uint16(s, &s);
	const udi_index_t meta = _get_token_idx(s, &s);
	if (!s)
		return false;
	const int nattr = CountDeviceAttrs(s);
	if (nattr > 255) {
		Log_Notice("UDI", "Device with %i attributes", nattr);
		return false;
	}
	tUDI_PropDevSpec *dev = (tUDI_PropDevSpec *)calloc(1, sizeof(tUDI_PropDevSpec) +
	                                                          nattr * sizeof(udi_instance_attr_list_t));
	if (!dev)
		return false;
	// Stored before the attributes are read, so UDI_int_FreeModule reaches the block even when
	// parsing stops halfway.
	M->Devices[Slot] = dev;
	dev->MessageNum = msg;
	dev->MetaIdx = meta;
	dev->nAttribs = nattr;
	for (int i = 0; i < nattr; i++) {
		udi_instance_attr_list_t *at = &dev->Attribs[i];
		if (_get_token_str(s, &s, at->attr_name, sizeof(at->attr_name)) < 0)
			return false;
		const int type = _get_token_sym(s, &s, "string", "array", "ubit32", "boolean");
		if (type < 0)
			return false;
		switch (type) {
		case 0: {
			const int n = _get_token_str(s, &s, (char *)at->attr_value, sizeof(at->attr_value));
			if (n < 0)
				return false;
			at->attr_type = UDI_ATTR_STRING;
			// The length leaves out the NUL, and UDI_MA_CheckDeviceMatch compares exactly this
			// many bytes.
			at->attr_length = (udi_ubit8_t)n;
			break;
		}
		case 1:
			Log_Warning("UDI", "TODO: Parse 'array' attribute in 'device'");
			return false;
		case 2: {
			const udi_ubit32_t v = _get_token_uint32(s, &s);
			if (!s)
				return false;
			at->attr_type = UDI_ATTR_UBIT32;
			at->attr_length = 4;
			// Stores the lowest byte first whatever the processor's byte order: 0x11223344 becomes
			// 44 33 22 11.
			for (int b = 0; b < 4; b++)
				at->attr_value[b] = (udi_ubit8_t)(v >> (8 * b));
			break;
		}
		case 3:
			at->attr_type = UDI_ATTR_BOOLEAN;
			at->attr_length = 1;
			if (*s == 'T' || *s == 't')
				at->attr_value[0] = 1;
			else if (*s == 'F' || *s == 'f')
				at->attr_value[0] = 0;
			else
				return false;
			s = SkipSpace(s + 1);
			break;
		}
		if (!s)
			return false;
	}
	return true;
}

} // namespace

extern "C" {

// Accepts NULL and a partly filled module, since unset pointers and device slots are null. The
// module name, metalanguage names and message strings are not freed one by one because they point
// into PropsCopy.
void UDI_int_FreeModule(tUDI_DriverModule *M)
{
	if (!M)
		return;
	if (M->Devices) {
		for (int i = 0; i < M->nDevices; i++)
			free(M->Devices[i]);
	}
	free(M->Devices);
	free(M->Messages);
	free(M->RegionTypes);
	free(M->MetaLangs);
	free(M->Parents);
	free(M->ChildBindOps);
	free(M->PropsCopy);
	free(M);
}

// Fills M from the block and returns 0, or -1 on failure. The counts in M are incremented rather
// than set, so M must arrive zeroed. After a failure the tables built so far remain in M for
// UDI_int_FreeModule.
int UDI_int_ParseProps(tUDI_DriverModule *M, const char *Props, size_t Size)
{
	if (!Props || Size == 0 || Size > 0x100000) {
		Log_Error("UDI", "Properties block of %u bytes refused", (unsigned)Size);
		return -1;
	}
	char *text = (char *)malloc(Size + 1);
	if (!text)
		return -1;
	memcpy(text, Props, Size);
	text[Size] = '\0';
	M->PropsCopy = text;

	// Lines start at the block's start and after each NUL; a final NUL
	// starts no further line.
	int nLines = 1;
	// For the four bytes "a", NUL, "b", NUL, the first NUL starts a second line and the last does
	// not, giving 2. The loop that fills the array uses the same condition, so it writes exactly
	// as many pointers as counted.
	for (size_t i = 0; i < Size; i++)
		if (text[i] == '\0' && i + 1 < Size)
			nLines++;
	Log_Debug("UDI", "nLines = %i", nLines);
	const char **lines = (const char **)malloc(nLines * sizeof(char *));
	if (!lines)
		return -1;
	{
		int l = 0;
		lines[l++] = text;
		for (size_t i = 0; i + 1 < Size; i++)
			if (text[i] == '\0')
				lines[l++] = &text[i + 1];
	}

	// Pass 1: counts.
	int nRegionLines = 0, nInternal = 0;
	for (int i = 0; i < nLines; i++) {
		const char *s = lines[i];
		switch (KeywordOf(s)) {
		case UDIPROPS__module:
			// Taken in the first pass already, so messages from the second pass can name the
			// module even if its line comes late.
			M->ModuleName = SkipSpace(s + 6);
			break;
		case UDIPROPS__meta:
			M->nMetaLangs++;
			break;
		case UDIPROPS__message:
			M->nMessages++;
			break;
		case UDIPROPS__region: {
			const char *n = SkipSpace(s + 6);
			if (!(n[0] == '0' && AtTokenEnd(n[1])))
				nRegionLines++;
			break;
		}
		case UDIPROPS__internal_bind_ops:
			nInternal++;
			break;
		case UDIPROPS__parent_bind_ops:
			M->nParents++;
			break;
		case UDIPROPS__child_bind_ops:
			M->nChildBindOps++;
			break;
		case UDIPROPS__device:
			M->nDevices++;
			break;
		default:
			break;
		}
	}
	if (!M->ModuleName)
		M->ModuleName = "(unnamed)";
	// One slot for region 0, one for each other region line and one for each internal_bind_ops
	// line, which may introduce a region itself. FindRegion adds at most one entry per such line,
	// so the table suffices.
	const int regionCap = 1 + nRegionLines + nInternal;
	// The extra entry in these tables keeps a count of zero from asking calloc for nothing, where
	// a NULL result would be taken for lack of memory.
	M->Messages = (tUDI_PropMessage *)calloc(M->nMessages + 1, sizeof(tUDI_PropMessage));
	M->RegionTypes = (tUDI_PropRegion *)calloc(regionCap, sizeof(tUDI_PropRegion));
	M->MetaLangs = (tUDI_MetaLangRef *)calloc(M->nMetaLangs + 1, sizeof(tUDI_MetaLangRef));
	M->Parents = (tUDI_BindOps *)calloc(M->nParents + 1, sizeof(tUDI_BindOps));
	M->ChildBindOps = (tUDI_BindOps *)calloc(M->nChildBindOps + 1, sizeof(tUDI_BindOps));
	M->Devices = (tUDI_PropDevSpec **)calloc(M->nDevices + 1, sizeof(void *));
	bool error = !M->Messages || !M->RegionTypes || !M->MetaLangs || !M->Parents || !M->ChildBindOps ||
	             !M->Devices;
	if (error) {
		free(lines);
		M->nDevices = 0;
		return -1;
	}
	M->nRegionTypes = 1;
	LOG("nMessages = %i, nMetaLangs = %i", M->nMessages, M->nMetaLangs);

	// Pass 2.
	int msg = 0, ml = 0, par = 0, child = 0, dev = 0, locale = 0;
	for (int i = 0; i < nLines && !error; i++) {
		const char *line = lines[i];
		if (!*line)
			continue;
		const int kw = KeywordOf(line);
		const char *s = kw >= 0 ? SkipSpace(line + strlen(caUDI_UdipropsNames[kw])) : line;
		switch (kw) {
		case UDIPROPS__properties_version: {
			const udi_ubit32_t v = _get_token_uint32(s, &s);
			if (!s || v != 0x101) {
				Log_Warning("UDI", "Properties version mismatch.");
				error = true;
			}
			break;
		}
		case UDIPROPS__module:
			M->ModuleName = s;
			break;
		case UDIPROPS__meta: {
			tUDI_MetaLangRef *ref = &M->MetaLangs[ml++];
			ref->meta_idx = _get_token_idx(s, &s);
			if (!s) {
				error = true;
				break;
			}
			ref->interface_name = s;
			ref->metalang = UDI_int_GetMetaLangByName(s);
			// Index 0 is refused because UDI_int_GetMetaLang reserves it for management and would
			// not look at this entry.
			if (!ref->metalang || ref->meta_idx == 0) {
				Log_Error("UDI", "Module %s referenced unsupported metalang %s",
				          M->ModuleName, s);
				error = true;
			}
			break;
		}
		case UDIPROPS__message: {
			tUDI_PropMessage *m = &M->Messages[msg++];
			m->locale = locale;
			m->index = _get_token_uint16(s, &s);
			if (!s)
				error = true;
			m->string = s;
			break;
		}
		case UDIPROPS__locale:
			// Messages before the first locale line are marked 0 and all after it 1; the locale's
			// name is not kept.
			locale = 1;
			break;
		case UDIPROPS__region: {
			const udi_index_t idx = _get_token_idx(s, &s);
			if (!s) {
				error = true;
				break;
			}
			tUDI_PropRegion *rgn = FindRegion(M, regionCap, idx);
			if (rgn && !ParseRegionAttrs(rgn, s))
				error = true;
			break;
		}
		case UDIPROPS__parent_bind_ops:
		case UDIPROPS__child_bind_ops: {
			// Both kinds of line begin with metalanguage, region and ops index; a parent line adds
			// a control-block index. The NULL test after the branches covers all of these reads.
			tUDI_BindOps *b =
			    kw == UDIPROPS__parent_bind_ops ? &M->Parents[par++] : &M->ChildBindOps[child++];
			b->meta_idx = _get_token_idx(s, &s);
			b->region_idx = _get_token_idx(s, &s);
			b->ops_idx = _get_token_idx(s, &s);
			if (kw == UDIPROPS__parent_bind_ops) {
				b->bind_cb_idx = _get_token_idx(s, &s);
				LOG("Parent bind - meta:%i,rgn:%i,ops:%i,bind:%i", b->meta_idx, b->region_idx,
				    b->ops_idx, b->bind_cb_idx);
			} else {
				LOG("Child bind - meta:%i,rgn:%i,ops:%i", b->meta_idx, b->region_idx,
				    b->ops_idx);
			}
			if (!s)
				error = true;
			break;
		}
		case UDIPROPS__internal_bind_ops: {
			const udi_index_t meta = _get_token_idx(s, &s);
			const udi_index_t region = _get_token_idx(s, &s);
			const udi_index_t pri = _get_token_idx(s, &s);
			const udi_index_t sec = _get_token_idx(s, &s);
			const udi_index_t cb = _get_token_idx(s, &s);
			if (!s) {
				error = true;
				break;
			}
			// The region entry is created here if its own line has not come yet, so the two lines
			// may stand in either order.
			tUDI_PropRegion *rgn = FindRegion(M, regionCap, region);
			if (rgn) {
				rgn->BindMeta = meta;
				rgn->PriBindOps = pri;
				rgn->SecBindOps = sec;
				rgn->BindCb = cb;
			}
			break;
		}
		case UDIPROPS__supplier:
		case UDIPROPS__contact:
		case UDIPROPS__name:
		case UDIPROPS__shortname:
		case UDIPROPS__release:
			break;
		case UDIPROPS__requires:
		case UDIPROPS__enumerates:
			LOG("udipropsptrs[%i] = '%s'", i, line);
			break;
		case UDIPROPS__device:
			if (dev >= M->nDevices || !ParseDevice(M, dev, s))
				error = true;
			dev++;
			break;
		default:
			Log_Notice("UDI", "Unknown token '%.*s'", TokenLen(line), line);
			LOG("udipropsptrs[%i] = '%s'", i, line);
			break;
		}
	}
	// Frees only the array of line pointers. The text stays with the module, whose strings point
	// into it.
	free(lines);
	if (error) {
		Log_Error("UDI", "Error encountered while parsing udiprops for '%s' (LoadBase=%p), bailing",
		          M->ModuleName, M->LoadBase);
		return -1;
	}

	// Every index the properties name must resolve.
	auto regionKnown = [M](udi_index_t r) {
		for (int i = 0; i < M->nRegionTypes; i++)
			if (M->RegionTypes[i].RegionIdx == r)
				return true;
		return false;
	};
	// Indexes are resolved after the whole block is read, so a device or bind line may come before
	// the meta line it refers to.
	for (int i = 0; i < M->nDevices; i++) {
		tUDI_PropDevSpec *d = M->Devices[i];
		d->Metalang = UDI_int_GetMetaLang(M, d->MetaIdx);
		if (!d->Metalang) {
			Log_Error("UDI", "Module %s: device %i names metalang index %i", M->ModuleName, i,
			          d->MetaIdx);
			return -1;
		}
	}
	if (M->nParents > 1) {
		Log_Error("UDI", "Module %s has %i parent_bind_ops lines (one is supported)", M->ModuleName,
		          M->nParents);
		return -1;
	}
	// One index runs over both tables. With 1 parent and 2 child entries, 0 is the parent and 1
	// and 2 are child entries 0 and 1.
	for (int i = 0; i < M->nParents + M->nChildBindOps; i++) {
		const tUDI_BindOps *b = i < M->nParents ? &M->Parents[i] : &M->ChildBindOps[i - M->nParents];
		// Index 0 needs its own test because UDI_int_GetMetaLang would resolve it to management.
		if (b->meta_idx == 0 || !UDI_int_GetMetaLang(M, b->meta_idx) || !regionKnown(b->region_idx)) {
			Log_Error("UDI", "Module %s: bind ops meta %i region %i do not resolve",
			          M->ModuleName, b->meta_idx, b->region_idx);
			return -1;
		}
	}
	return 0;
}

// Index 0 gives management even without a module. An index with no meta line gives NULL, which
// callers must check.
tUDI_MetaLang *UDI_int_GetMetaLang(tUDI_DriverModule *Module, udi_index_t meta_idx)
{
	if (meta_idx == 0)
		return &cMetaLang_Management;
	if (!Module)
		return nullptr;
	for (int i = 0; i < Module->nMetaLangs; i++) {
		if (Module->MetaLangs[i].meta_idx == meta_idx)
			return Module->MetaLangs[i].metalang;
	}
	return nullptr;
}

} // extern "C"
