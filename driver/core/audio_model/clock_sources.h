// The card's five clock sources (Internal, Word/Super-Clock, AES Input 1, SyncBus, TDM Bus): the constant table
// they are built from and the per-card objects with every field the clock section works on. Which source runs
// the card, lock detection and rate measurement are the clock section's work; here the objects come to exist.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct SyncGroup;

constexpr ULONG kTagClockSource = PoolTag("UNIC");

constexpr int kClockSourceCount = 5;
constexpr LONG kWordClockSource = 1;
constexpr int kClockNameBytes = 32;
constexpr int kDiscreteRates = 8;

// Lock states of a measured source.
constexpr LONG kClockNotLocked = 1;
constexpr LONG kClockLocked = 2;

// Which measurement routines the periodic work runs for a source: sources 0 and 4 count the rate with the
// card's rate counter, sources 2 and 3 read their receiver, the word clock has none of its own.
enum ClockPollKind : LONG { kPollNone = 0, kPollCounter = 1, kPollReceiver = 2 };

// Source 0 programs the internal generator when its rate is set; the external sources only remember it.
enum ClockSetRateKind : LONG { kSetRateRemember = 0, kSetRateGenerator = 1 };
// The word clock measures through its own mode (single, double or quad speed); the others measure plainly.
enum ClockMeasureKind : LONG { kMeasurePlain = 0, kMeasureWordClock = 1 };

// The word clock's counter input follows its word-clock mode; none until a mode 1-6 is applied.
constexpr LONG kCounterInputByWordClockMode = -1;
constexpr LONG kNoCounterInput = 0;

struct ClockSourceTableRow {
    LONG id;
    CHAR name[kClockNameBytes];          // the internal source's name; empty for the measured ones
    CHAR externalName[kClockNameBytes];  // the measured sources' names; empty for the internal one
    LONG settable;                       // the driver generates the rate
    ULONG selectCode;                    // bits 0-3 of the clock selection register 0x90
    LONG counterInput;                   // rate counter input, or kCounterInputByWordClockMode
    ClockPollKind pollKind;
    ClockSetRateKind setRateKind;
    ClockMeasureKind measureKind;
};

extern const ClockSourceTableRow ClockSourceTable[kClockSourceCount];

struct ClockSource {
    CardContext* card;
    LONG index;
    CHAR name[kClockNameBytes];
    CHAR externalName[kClockNameBytes];
    LONG settable;
    LONG measured;  // the source's "csrcSynced" setting: watched for lock, its rate measured
    ULONG selectCode;
    LONG counterInput;
    // Rate window, set by the clock mode.
    ULONG minimumRate;
    ULONG maximumRate;
    ULONG defaultRate;
    LONG discreteCount;
    ULONG discreteRates[kDiscreteRates];
    ULONG requestedRate;  // last rate set, 0 until set
    ULONG setRate;        // the rate the source runs at
    ULONG measuredRate;   // rounded measured rate
    // Lock debounce: kClockLocked or kClockNotLocked.
    LONG lockState;
    LONG rawLock;
    LONG lastRawLock;
    LONG lockDebounce;
    // Rate debounce.
    LONG stabilityCount;
    ULONG lastRoundedRate;
    LONG users;  // open pairs counted on the source
    SyncGroup* syncGroup;
    ClockPollKind pollKind;  // from the card's installed poll routines
    ClockSetRateKind setRateKind;
    ClockMeasureKind measureKind;
    // Word clock (source 1) only: the "WcTerm" and "WcMode" settings.
    LONG wordClockTermination;
    LONG wordClockMode;
};

// Creates the card's five sources from the table, their "csrcSynced", "WcTerm" and "WcMode" taken from the
// card's working configuration block. FALSE when an allocation fails; what was made stays for the destroy.
BOOLEAN CreateClockSources(CardContext& context);
void DestroyClockSources(CardContext& context);
// Takes the "WcTerm" and "WcMode" settings into the word clock (source 1), with the counter input its mode
// asks for. Does nothing when the card has no word-clock source yet.
void SetWordClockSettings(CardContext& context, ULONG termination, ULONG mode);
// Installs the measurement routines of the table for the card (before its sources are created, which take them).
void InstallClockPollRoutines(CardContext& context);
// The word clock's counter input for word-clock mode `mode`: 3 for modes 1-3 (frequency method), 2 for modes
// 4-6 (period method); any other mode keeps `previous`.
LONG WordClockCounterInput(ULONG mode, LONG previous);

}  // namespace corvelmk
