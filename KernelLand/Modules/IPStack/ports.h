/*
 * A port bitmap: 65536 bits, dynamic ports drawn from a range. Pure, with
 * no lock of its own (each protocol guards its map).
 */
#pragma once

#include <kovra.h>

namespace ipports
{

struct Map {
	Uint32 Bits[65536 / 32];

	bool Used(Uint16 Port) const { return Bits[Port / 32] & (1u << (Port % 32)); }
	// true when the port was free and is now taken.
	bool Take(Uint16 Port)
	{
		if (Used(Port))
			return false;
		Bits[Port / 32] |= 1u << (Port % 32);
		return true;
	}
	// true when the port was taken and is now free.
	bool Release(Uint16 Port)
	{
		if (!Used(Port))
			return false;
		Bits[Port / 32] &= ~(1u << (Port % 32));
		return true;
	}
	// The first free port from Start on, cycling within [Lo, Hi]; taken.
	// 0 once every port of the range is in use.
	Uint16 TakeFrom(Uint16 Start, Uint16 Lo, Uint16 Hi)
	{
		if (Start < Lo || Start > Hi)
			Start = Lo;
		Uint32 p = Start;
		for (Uint32 n = 0; n <= (Uint32)(Hi - Lo); n++) {
			if (Take((Uint16)p))
				return (Uint16)p;
			p = p == Hi ? Lo : p + 1;
		}
		return 0;
	}
};

} // namespace ipports
