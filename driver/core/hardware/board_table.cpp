/*
 * Holds the accepted boards and turns a PCI hardware ID into a BoardIdentity. ParseHardwareId
 * packs fixed-position characters out of the string. MatchBoardTable then finds the board by
 * vendor and device, and its exact row by revision, and copies edition and display name into the
 * identity. Parsing must come first, because the match compares the packed fields the parse wrote.
 */
#include "driver/core/hardware/board_table.h"

namespace corvelmk {

const BoardTableRow BoardTable[kBoardTableRows] = {
    {PackFour(u'1', u'3', u'8', u'2'), PackFour(u'4', u'4', u'4', u'4'), PackTwo(u'0', u'9'), 0, u"Corvel Mk"},
    {PackFour(u'1', u'3', u'8', u'2'), PackFour(u'4', u'4', u'4', u'8'), PackTwo(u'0', u'A'), 1, u"Corvel Mk LX"},
};

// The characters themselves are not checked, so any string of 44 or more characters parses. For
// example, "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09" gives vendor 0x31333832, device
// 0x34343434 and revision 0x3039.
BOOLEAN ParseHardwareId(PCWSTR hardwareId, ULONG chars, BoardIdentity& identity) {
    if (hardwareId == nullptr || chars < kHardwareIdMinChars) return FALSE;
    const PCWSTR v = hardwareId + kHardwareIdVendorAt;
    const PCWSTR d = hardwareId + kHardwareIdDeviceAt;
    const PCWSTR r = hardwareId + kHardwareIdRevisionAt;
    identity.vendor = PackFour(v[0], v[1], v[2], v[3]);
    identity.device = PackFour(d[0], d[1], d[2], d[3]);
    identity.revision = PackTwo(r[0], r[1]);
    identity.build = 0;
    identity.edition = 0;
    identity.displayName = nullptr;
    return TRUE;
}

IdentifyKind MatchBoardTable(BoardIdentity& identity, const BoardTableRow** nameRow) {
    *nameRow = nullptr;
    // This first pass ignores the revision and stops at the first row with the same vendor and
    // device.
    int board = 0;
    while (board < kBoardTableRows &&
           (BoardTable[board].vendor != identity.vendor || BoardTable[board].device != identity.device)) {
        ++board;
    }
    if (board == kBoardTableRows) return IdentifyKind::UnknownBoard;

    // The board is known: its name stands even when the firmware revision turns out not to be.
    *nameRow = &BoardTable[board];
    // No row before the board's first row can match, so the search for the exact revision starts
    // there.
    for (int row = board; row < kBoardTableRows; ++row) {
        const BoardTableRow& candidate = BoardTable[row];
        if (candidate.vendor == identity.vendor && candidate.device == identity.device &&
            candidate.revision == identity.revision) {
            *nameRow = &candidate;
            identity.edition = candidate.edition;
            identity.displayName = candidate.displayName;
            return IdentifyKind::Known;
        }
    }
    // No row carries the revision, so the board's first row supplies edition and name. For
    // example, 4444 at revision 07 gets edition 0 and "Corvel Mk".
    identity.edition = BoardTable[board].edition;
    identity.displayName = BoardTable[board].displayName;
    return IdentifyKind::UnknownRevision;
}

}  // namespace corvelmk
