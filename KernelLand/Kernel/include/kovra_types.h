/*
 * Fixed-width types shared by every layer, kernel and host builds alike.
 * The kernel is ILP32: size_t is 32 bits, long is 32 bits.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KOVRA_EXTERN_C_BEGIN extern "C" {
#define KOVRA_EXTERN_C_END }
#else
#define KOVRA_EXTERN_C_BEGIN
#define KOVRA_EXTERN_C_END
#endif

typedef uint8_t Uint8;
typedef uint16_t Uint16;
typedef uint32_t Uint32;
typedef uint64_t Uint64;
typedef int8_t Sint8;
typedef int16_t Sint16;
typedef int32_t Sint32;
typedef int64_t Sint64;
typedef unsigned int Uint;
typedef Uint8 BOOL;

typedef Uint32 tPAddr;
typedef Uint32 tVAddr;
typedef Sint64 tTime;
typedef Uint64 off_t;

typedef Uint32 tTID;
typedef Uint32 tPID;
typedef Uint32 tPGID;
typedef Uint32 tUID;
typedef Uint32 tGID;

#ifndef NULL
#define NULL ((void *)0)
#endif

#define UNUSED(x) ((void)(x))
