// Taking and giving back a spin lock word, without touching the level; shared by the spin-lock calls and the
// interrupt spin locks. The word holds the holder's thread record while taken.
#pragma once

#include "driver/platform/ke/sync.h"

namespace cvkernel {

class Kernel;
struct ThreadState;

// Takes the lock for `holder`. On the one emulated processor of virtual time (and for a holder that already
// holds it, in real time) a taken lock can never come free: that is reported and false returned.
bool TakeSpinLock(Kernel& kernel, PKSPIN_LOCK lock, ThreadState& holder, const char* call);
// Gives the lock back; reports and returns false when `holder` does not hold it.
bool GiveSpinLock(Kernel& kernel, PKSPIN_LOCK lock, ThreadState& holder, const char* call);

}  // namespace cvkernel
