/*
 * What the relocator takes from the program it is built into. This is the
 * kernel's version; the user-mode dynamic linker provides the same names:
 *   Binary_GetSymbol(Name, &Value)      resolve a name outside the image
 *   Log_Notice / Log_Debug / Log_Warning leveled log lines
 *   MM_GetFlags / MM_SetFlags           page protection (MM_PAGE_READONLY, MM_PAGE_COW)
 *   MM_IsValidBuffer                    a source range that may be read
 *   memcpy, strcmp, ASSERT
 */
#pragma once

#include <kovra.h>
#include <binary.h>
#include <mm_virt.h>
