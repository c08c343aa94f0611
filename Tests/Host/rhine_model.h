/*
 * A register model of the VIA Rhine II for the driver's host tests
 * (rhine_model.cpp): station address, a self-clearing software reset (or
 * one that never clears), write-1-to-clear interrupt status, the current
 * descriptor registers, a transmit demand that walks the owned transmit
 * descriptors, and received frames split over the 1 KiB receive
 * descriptors with knobs for hostile status words. Every DMA the model
 * makes must lie inside one allocation the driver made with MM_AllocDMA.
 *
 * Only plain types: tests include this after host_rename.h.
 */
#pragma once

#include "kovra_types.h"

struct sIPStackBuffer;

void RhineModel_Reset(const Uint8 Mac[6], bool StuckReset);
// The adapter the driver registered (its card pointer), or NULL.
void *RhineModel_Card();
int RhineModel_AdapterCount();

// Receive knobs: a length other than the frame's (with FCS), status bits
// taken away or added, a descriptor handed back with no buffer written.
struct RhineRxKnobs {
	int Length = -1;
	bool NoSTP = false, NoEDP = false, NoRxOK = false;
	Uint16 ErrorBits = 0;
};
// Writes a frame (an FCS is appended) into the ring and raises the receive
// interrupt. False when no descriptor was free for some part of it.
bool RhineModel_Receive(const Uint8 *Frame, int Length, const RhineRxKnobs &Knobs = RhineRxKnobs());

// Frames the card sent since the last call, concatenated; lengths in Lengths.
int RhineModel_Sent(Uint8 *Out, int OutSize, int *Lengths, int MaxFrames);
// The next N transmit demands end in a transmit error (TXE).
void RhineModel_FailTransmits(int N);

int RhineModel_DMAViolations();
// Interrupts the model raised and the driver's handler saw.
int RhineModel_Interrupts();
