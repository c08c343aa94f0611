/*
 * Network suites' start: the card drivers run when a suite asks, not at
 * start-up, so one boot of the test image can carry any card model.
 */
#pragma once

#include "ktest.h"

// Loads PCI, the IP stack and every card driver (those without a card
// stand aside); true once eth0 exists.
bool KTest_StartCards();

// eth0 as IP interface Name with Addr/Bits and a default route via Gw
// (addresses in network order); false after any failed step.
bool KTest_Configure(KTest &t, const char *Name, Uint32 Addr, int Bits, Uint32 Gw);

// Echoes every datagram that arrives on the UDP socket file Fd back to its
// sender until one reads "quit" or a read fails; answers how many.
int KTest_UdpEcho(KTest &t, int Fd);
