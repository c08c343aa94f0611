/*
 * Terminal driver interface shared with the video drivers: the text cell
 * that virtual terminals hand to a display device in its text format.
 */
#pragma once

#include "kovra_types.h"

KOVRA_EXTERN_C_BEGIN

// One 8-byte cell: a Unicode code point (0 = empty) and two 12-bit 0xRGB
// colours, background first; Colour is both as one word (background in the
// low half, foreground in the high half).
typedef struct sVT_Char {
	Uint32 Ch;
	union {
		struct {
			Uint16 BGCol;
			Uint16 FGCol;
		};
		Uint32 Colour;
	};
} tVT_Char;

KOVRA_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(tVT_Char) == 8, "text cells are 8 bytes on the device");
#endif
