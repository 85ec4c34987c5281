// What identification learns about a board from its PCI hardware ID. The first five words (20 bytes) also stand
// at the start of the card's configuration block.
#pragma once

#include "driver/platform/base/types.h"

namespace corvelmk {

struct BoardIdentity {
    ULONG vendor;    // four ASCII digits, first in the most significant byte ("1382" = 0x31333832)
    ULONG device;    // same packing
    ULONG revision;  // two ASCII characters: first in bits 8-15, second in bits 0-7
    ULONG build;     // always 0
    ULONG edition;   // 0 base board, 1 LX
    PCWSTR displayName;
};

enum class IdentifyKind : int {
    Known = 1,            // board and revision in the table
    UnknownBoard = 2,     // vendor/device not in the table
    UnknownRevision = 3,  // board in the table, revision not
};

}  // namespace corvelmk
