/*
 * Network suites' start: the card drivers run when a suite asks, not at
 * start-up, so one boot of the test image can carry any card model.
 */
#pragma once

// Loads PCI, the IP stack and every card driver (those without a card
// stand aside); true once eth0 exists.
bool KTest_StartCards();
