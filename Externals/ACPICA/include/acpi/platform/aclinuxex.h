/*
 * Late part of ACPICA's environment, included after the library's types
 * exist. Nothing is needed here yet: every OS service is a real function
 * in the kernel's OS layer (arch/x86/acpica.cpp), none an inline.
 */
#ifndef __ACLINUXEX_H__
#define __ACLINUXEX_H__
#endif /* __ACLINUXEX_H__ */
