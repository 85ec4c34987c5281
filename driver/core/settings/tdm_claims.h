// TDM channel claims. Several cards share the TDM bus; a machine-wide record per channel ("usage-chn" + k under
// the TavrinTdm key, with the claiming card's "Product" display name and "CardNumber") says which card owns it.
// Records survive reboots and driver reloads. At run time the card also keeps its claims in a mask mirrored to
// register 0xC0. The check-then-create sequence is not atomic: callers serialise through the configuration mutex.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// The claim mask register has one bit per channel.
constexpr ULONG kTdmChannelCount = 32;
// The TDM output runs while any of these channels is claimed.
constexpr ULONG kTdmOutputChannels = 0xFF;

enum TdmClaimResult : int {
    kTdmClaimDone = 1,
    kTdmClaimBadChannel = -10,     // no such TDM channel
    kTdmClaimKeyFailed = -7,       // creating, opening or deleting a claim key failed
    kTdmClaimWriteFailed = -49,    // building the key path or writing a value failed
    kTdmClaimOtherCard = -50,      // another card owns the channel
    kTdmClaimRateUnsupported = -62 // the TDM output cannot run at the current rate
};

// Checks the record of `channel`: 1 with `owned` telling whether it is this card's; an unreadable record is
// deleted and counts as free; -50 when another card owns it.
int CheckTdmClaim(const CardContext& context, ULONG channel, BOOLEAN& owned);
// Writes this card's record of `channel` (creating the TavrinTdm key when it is missing).
int WriteTdmClaim(const CardContext& context, ULONG channel);
// Deletes this card's record of `channel`; another card's record stays and counts as success.
int ReleaseTdmClaim(const CardContext& context, ULONG channel);

// Run-time ownership (TDM commands, outputs put on the bus). Claim: already claimed is 1; another card's record
// refuses (-50); the card becomes SyncBus master first when its role asks for it, and a card that is not master
// needs a TDM output that runs at the current rate (-62). Then the record is written and the mask bit set.
int ClaimTdmChannel(CardContext& context, ULONG channel);
// Release: clears the mask bit, stops the TDM output when none of channels 0-7 is left, releases the record.
int ReleaseTdmChannel(CardContext& context, ULONG channel);

// --- start and teardown ---
// Deletes this card's own claim records of TDM channels 0-3 and every unreadable one (card start).
void ReleaseStaleTdmClaims(CardContext& context);
// Releases every TDM channel the card claims (teardown): clears the claim mask and its register.
void ReleaseAllTdmClaims(CardContext& context);

}  // namespace corvelmk
