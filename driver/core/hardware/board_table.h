// The boards this driver runs, and how a PCI hardware ID is read against them.
#pragma once

#include "driver/core/hardware/board_identity.h"
#include "driver/platform/base/status.h"

namespace corvelmk {

struct BoardTableRow {
    ULONG vendor;    // packed as in BoardIdentity
    ULONG device;
    ULONG revision;  // the firmware revision this driver accepts for the board
    ULONG edition;
    PCWSTR displayName;
};

constexpr int kBoardTableRows = 2;
extern const BoardTableRow BoardTable[kBoardTableRows];

// Where the fields stand in the first hardware ID string ("PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09"),
// counted from 0: the vendor's four digits, the device's four digits and the revision's two digits.
constexpr ULONG kHardwareIdVendorAt = 8;
constexpr ULONG kHardwareIdDeviceAt = 17;
constexpr ULONG kHardwareIdRevisionAt = 42;
constexpr ULONG kHardwareIdMinChars = kHardwareIdRevisionAt + 2;

// Packs four characters, the first in the most significant byte ("1382" = 0x31333832).
constexpr ULONG PackFour(WCHAR a, WCHAR b, WCHAR c, WCHAR d) {
    return (static_cast<ULONG>(a & 0xFF) << 24) | (static_cast<ULONG>(b & 0xFF) << 16) |
           (static_cast<ULONG>(c & 0xFF) << 8) | static_cast<ULONG>(d & 0xFF);
}
// Packs two characters, the first in bits 8-15.
constexpr ULONG PackTwo(WCHAR a, WCHAR b) {
    return (static_cast<ULONG>(a & 0xFF) << 8) | static_cast<ULONG>(b & 0xFF);
}

// Reads vendor, device and revision out of a hardware ID of `chars` characters (build 0, edition 0, no name).
// FALSE when the string is too short to hold the revision.
BOOLEAN ParseHardwareId(PCWSTR hardwareId, ULONG chars, BoardIdentity& identity);

// Matches a parsed identity against BoardTable. Known: edition and display name of the exact row. Unknown
// revision: those of the first row with the same vendor and device. Unknown board: identity unchanged.
// `nameRow` receives the row whose display name was taken (null for an unknown board).
IdentifyKind MatchBoardTable(BoardIdentity& identity, const BoardTableRow** nameRow);

// Writes "DisplayName" (REG_SZ) into the volatile "State" key of slot `slot`'s card interface.
NTSTATUS WriteSlotDisplayName(int slot, PCWSTR displayName);

}  // namespace corvelmk
