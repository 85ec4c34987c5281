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

// How the periodic measurement reads a source's rate: the period method (input chosen in register 0xC8, the
// period read from 0x94) for sources 0 and 4, the frequency method (input chosen in 0xA4, the frequency read
// from 0x88) for sources 2 and 3; the word clock takes one or the other from its word-clock mode.
enum ClockPollKind : LONG { kPollNone = 0, kPollPeriod = 1, kPollFrequency = 2 };

// The rate-change mark of a source's status word: its rate was set or went back to the default.
constexpr ULONG kClockRateChangeMark = 0x10000;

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

// The rate windows of a clock mode (1-5) in Hz: the internal source's, the external sources' (1, 3 and 4: minimum,
// default, maximum) and the AES input's; an AES window of 0-0 and speed bits of 0 leave those unchanged.
struct ClockModeRow {
    ULONG internalMinimum, internalMaximum;
    ULONG externalMinimum, externalDefault, externalMaximum;
    ULONG aesMinimum, aesMaximum;
    ULONG speedBits;  // bits 0-1 of register 0x80
};
constexpr ULONG kDefaultClockMode = 2;
constexpr ULONG kSourceDefaultRate = 44100;
// nullptr for a mode outside 1-5.
const ClockModeRow* ClockModeRowFor(ULONG clockMode);
// Gives every source of the card its window of `mode`.
void SetClockModeWindows(CardContext& context, const ClockModeRow& mode);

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
    ClockPollKind pollKind;  // from the card's installed poll routines (the word clock's from its mode)
    LONG countdown;          // period method: fresh readings still to wait for
    ULONG status;            // kClockRateChangeMark
    LONG measuredChanged;    // the "csrcSynced" setting changed at the last configuration
    LONG seen;               // a client read the clock states since the source was made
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
// The word clock's measurement method for word-clock mode `mode`; any other mode keeps `previous`.
ClockPollKind WordClockPollKind(ULONG mode, ClockPollKind previous);

}  // namespace corvelmk
