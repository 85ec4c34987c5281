// The steps of a card's life that the adapter entry (driver_entry, card start, teardown) asks of the hardware,
// interrupt and card-context code. Each returns what the start-up report needs: an NTSTATUS for the step and,
// where the step has one, the card's own result code.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/core/context/result_codes.h"

namespace corvelmk {

// --- driver-wide, at entry and unload ---

// Builds the constant tables of the board model (register slot table, default configuration block, ...).
void BuildConstantTables();
// Initialises the periodic timer's DPC and timer objects and the timer card list in the driver globals.
void InitPeriodicTimer(DriverGlobals& driver);

// --- identification (start routine, step 2) ---

// Reads the hardware ID of `pdo`, fills `identity` and `kind`, writes "DisplayName" into the slot's State key.
// Returns the status of the property read; STATUS_UNSUCCESSFUL for a board not in the table (kind UnknownBoard).
NTSTATUS IdentifyBoard(DEVICE_OBJECT* pdo, int slot, BoardIdentity& identity, IdentifyKind& kind);

// --- card context (CreateNewCardInstance step 3; teardown) ---

// The card's PnP device (the bottom of the adapter device's stack), referenced; DMA adapters are asked of it.
// Null for a null device.
PDEVICE_OBJECT ReferencePhysicalDevice(PDEVICE_OBJECT device);

// Builds the card context (chained after the previous card's). STATUS_NO_MEMORY on any failure; a partly built
// context stays in `card.context` for DestroyCardContext.
NTSTATUS InitOsIndependent(CardInstance& card);
// Saves the settings of a running card, stops its worker, frees everything the context owns. Tolerates any
// partly built context; clears `card.context`.
void DestroyCardContext(CardInstance& card);
// The card's "AcceptAnyRevId" setting (0 when there is no context).
bool AcceptsAnyRevision(const CardInstance& card);
// The card's state code (InitMinor) kept in the context.
int CardStateCode(const CardInstance& card);
void SetCardStateCode(CardInstance& card, int code);
// Open channel pairs of the card (0 without a context): the busy count of the PnP filter and the configurable query.
LONG CardBusyCount(const CardInstance& card);

// --- hardware start (step 5) ---

// Suspends the periodic service; unless the state code is already kCardInvalidFirmware, releases stale TDM
// claims and runs the hardware start. Returns the new state code (also stored in the context).
int StartCard(CardInstance& card);

// --- interrupt service (step 8; teardown) ---

// Connects the interrupt, lists the card for the periodic timer, resumes its service and runs the first service.
// Returns the card result (kCardGood, kCardInterruptConnectFailed, kCardDmaDidNotStart, kCardTooFewInterrupts ...);
// `connectStatus` receives the connection's status when connecting failed (STATUS_SUCCESS otherwise).
int StartInterrupt(CardInstance& card, NTSTATUS& connectStatus);
// Releases the card's TDM claims, suspends and waits for its DPC, disconnects the interrupt, unlists the card.
// Safe on a card whose interrupt service never started.
void StopInterruptService(CardInstance& card);

}  // namespace corvelmk
