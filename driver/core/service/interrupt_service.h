// The card's execution contexts besides its callers: the interrupt routine, the block DPC, the driver-wide
// periodic timer and the suspend/resume protocol that keeps the periodic service out of the way of start-up,
// buffer-size changes and teardown.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/platform/io/io_objects.h"

namespace corvelmk {

// The periodic work runs on every 5th timer tick of a card.
constexpr LONG kTicksPerPeriodicWork = 5;
// The timer is never re-armed less than this far ahead, in microseconds.
constexpr ULONG kMinTimerDueUs = 500;

// Interrupt service routine; the context is the CardInstance. TRUE when the interrupt is the card's.
KSERVICE_ROUTINE CardInterruptRoutine;

// The block DPC, initialised on the DPC object of the card's DPC device (IoInitializeDpcRequest). The
// interrupt routine queues it with the status register as the request argument and the CardInstance as the
// context.
IO_DPC_ROUTINE CardBlockDpc;

// The driver-wide timer's DPC; the deferred context is the DriverGlobals.
KDEFERRED_ROUTINE PeriodicTimerDpc;

// The card's share of the periodic timer. Suspend counts nest; the timer runs while at least one timer-listed
// card is not suspended.
void SuspendPeriodicService(CardInstance& card);
void ResumePeriodicService(CardInstance& card);
// Suspends under the timer list lock, then spins until no block DPC of the card runs. Also the card's
// power-down step.
void SuspendAndWait(CardInstance& card);

// Sets the one-shot timer `dueUs` microseconds ahead.
void ArmPeriodicTimer(DriverGlobals& driver, LONGLONG dueUs);

// The driver's timer list lock (a spin word; the holder is at DISPATCH_LEVEL). Also guards the timer users
// count, so the timer's arming and cancelling never cross.
KIRQL AcquireTimerListLock(DriverGlobals& driver);
void ReleaseTimerListLock(DriverGlobals& driver, KIRQL old);

// The card's periodic work item routine (argument: the CardContext).
void PeriodicWork(WorkItem* item, PVOID argument);

// One block of the DPC's work: runs under the hardware lock when the audio path is up.
void ProcessBlock(CardContext& context);

}  // namespace corvelmk
