/*
 * Checks for ioctl arguments. The system-call layer lets only user
 * addresses through as an ioctl argument, but CheckMem also accepts kernel
 * ranges, so a pointer found inside a record that came from a user page
 * must itself be a user pointer; kernel callers (records in kernel memory)
 * may point anywhere valid. Outputs must be writable.
 */
#pragma once

#include <kovra.h>
#include <mm_virt.h>

namespace ipargs
{

inline bool FromUser(const void *Record)
{
	return (tVAddr)Record < MM_USER_MAX;
}

// Len bytes at Ptr may be read for a caller whose record is at Record.
inline bool CanRead(const void *Record, const void *Ptr, size_t Len)
{
	if (Len > 0x7FFFFFFF || !Ptr)
		return false;
	if (FromUser(Record) && !MM_IsUserRange((tVAddr)Ptr, Len))
		return false;
	return CheckMem(Ptr, (int)Len) != 0;
}

inline bool CanWrite(const void *Record, void *Ptr, size_t Len)
{
	if (Len > 0x7FFFFFFF || !Ptr)
		return false;
	if (FromUser(Record) && !MM_IsUserRange((tVAddr)Ptr, Len))
		return false;
	return CheckMemW(Ptr, (int)Len) != 0;
}

inline bool StringOK(const void *Record, const char *Str)
{
	if (!Str)
		return false;
	if (FromUser(Record) && !MM_IsUserRange((tVAddr)Str, 1))
		return false;
	if (!CheckString(Str))
		return false;
	// CheckString keeps a string that starts in user pages inside them.
	return true;
}

// The common ioctls 0-3 of every node of the tree.
inline int Common(int ID, void *Data, const char *Ident, int Version, const char *const *Names, int *Handled)
{
	*Handled = 1;
	switch (ID) {
	case 0:
		return 1; // DRV_TYPE_MISC
	case 1:
		if (!CheckMemW(Data, 32))
			return -1;
		return ModUtil_SetIdent((char *)Data, Ident);
	case 2:
		return Version;
	case 3:
		if (!Data || !CheckString((const char *)Data))
			return -1;
		return ModUtil_LookupString((const char **)Names, (const char *)Data);
	}
	*Handled = 0;
	return 0;
}

} // namespace ipargs
