// The references a meter block carries: which pair a channel record meters and which subscription slot a record
// holds. They are tokens, not addresses: each names this card context (its cookie), the slot's owner (a pair or a
// stereo mix) and the slot's index, so a block that comes back is checked against the card's own records, and a
// stale, foreign or forged reference is simply not one. Also the word access of the 1736-byte block.
#pragma once

#include "driver/core/context/card_context.h"
#include "shared/meter_block.h"

namespace corvelmk {

// A cookie for a new card context: differs between cards and between the contexts one card has had.
ULONG NewMeterCookie(const CardContext& context);

// The pair that channel record `record` (0-27) meters, or nullptr.
ChannelPair* PairOfRecord(CardContext& context, ULONG record);

ULONGLONG PairReference(const CardContext& context, const ChannelPair& pair);
ULONGLONG PairSlotReference(const CardContext& context, const ChannelPair& pair, LONG slot);
ULONGLONG MixSlotReference(const CardContext& context, LONG mix, LONG slot);
// The used slot that `reference` names among `pair`'s (or mix `mix`'s) slots; nullptr for anything else.
MeterSlot* PairSlotOf(const CardContext& context, ChannelPair& pair, ULONGLONG reference);
MeterSlot* MixSlotOf(CardContext& context, LONG mix, ULONGLONG reference);

// Words and references of a block's records.
LONG BlockWord(const UCHAR* block, ULONG record, cvwire::MeterWord word);
void SetBlockWord(PUCHAR block, ULONG record, cvwire::MeterWord word, LONG value);
void SetBlockResult(PUCHAR block, LONG value);
ULONGLONG BlockSlotReference(const UCHAR* block, ULONG record);
void SetBlockSlotReference(PUCHAR block, ULONG record, ULONGLONG reference);
ULONGLONG BlockPairReference(const UCHAR* block, ULONG record);
void SetBlockPairReference(PUCHAR block, ULONG record, ULONGLONG reference);

}  // namespace corvelmk
