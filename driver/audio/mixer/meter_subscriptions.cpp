// The meter block requests: subscriptions of pairs and sums to meter slots, their release, and the read-out that
// resets the levels; and the kept block's refresh when the card's clock changes hands.
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/mixer/meter_references.h"
#include "driver/audio/mixer/mixer_engine.h"

namespace corvelmk {
namespace {

using cvwire::MeterWord;

// Channel records come before the sum records, which start at kFirstSumRecord and run up to
// kRecords.
constexpr ULONG kChannelRecords = cvwire::kMeterChannelRecords;
constexpr ULONG kFirstSumRecord = cvwire::kMeterFirstSumRecord;
constexpr ULONG kRecords = cvwire::kMeterRecordCount;
// Written into a record's state word when no slot can be taken.
constexpr LONG kNoFreeSlot = -1;

void ClearLevels(MeterSlot& slot) {
    // Only input and send are cleared; postGain, postFader and clip keep what the slot last held.
    for (int side = 0; side < 2; ++side) slot.input[side] = slot.send[side] = 0;
}

// The first free slot of `slots`, taken for `owner`; nullptr when all sixteen are used.
MeterSlot* TakeSlot(MeterSlot (&slots)[kMeterSlotsPerOwner], LONG& index, PVOID owner) {
    // Searches in index order, so the lowest free slot is taken, and leaves `index` at that slot
    // for the caller to put into the reference.
    for (index = 0; index < kMeterSlotsPerOwner; ++index) {
        MeterSlot& slot = slots[index];
        if (slot.used != 0) continue;
        ClearLevels(slot);
        slot.used = 1;
        slot.owner = owner;
        return &slot;
    }
    return nullptr;
}

LONG UseClockOf(ChannelPair& pair) {
    CardContext& context = *pair.card;
    if (context.syncGroup == nullptr) return kMeterClockRefused;
    // Gives 1 only when the sync group accepts the pair's preferred source. A card without a sync
    // group is refused.
    return UseSource(*context.syncGroup, pair.clockPreference) == 1 ? 1 : kMeterClockRefused;
}

// A pair's subscription: status 1 and the slot's reference, or kNoFreeSlot and 0.
LONG SubscribePair(CardContext& context, ChannelPair& pair, ULONGLONG& reference, PVOID owner) {
    LONG index = 0;
    MeterSlot* slot = TakeSlot(pair.meterSlots, index, owner);
    // Cleared first so that a failed subscription answers with reference 0.
    reference = 0;
    if (slot == nullptr) return kNoFreeSlot;
    // A refused clock still subscribes the slot; result records the refusal, so release and
    // refresh can tell.
    slot->result = UseClockOf(pair);
    ++pair.slotCount;
    reference = PairSlotReference(context, pair, index);
    return 1;
}

void ReleasePairSlot(ChannelPair& pair, MeterSlot& slot) {
    --pair.slotCount;
    slot.used = 0;
    slot.owner = nullptr;
    // Only a slot whose clock request succeeded gives the source back, so each successful
    // UseSource is matched by one ReleaseSource.
    if (slot.result == 1 && pair.card->syncGroup != nullptr) ReleaseSource(*pair.card->syncGroup, pair.clockPreference);
}

void ReleaseMixSlot(MixMeterGroup& group, MeterSlot& slot) {
    --group.count;
    slot.used = 0;
    slot.owner = nullptr;
}

// The in-record names this card's pair of record j: the reference itself, checked.
bool NamesPair(const CardContext& context, const UCHAR* in, ULONG record, const ChannelPair& pair) {
    return BlockPairReference(in, record) == PairReference(context, pair);
}

// Sum records come in twos per stereo mix, so kFirstSumRecord and the next record are mix 0.
LONG MixOfRecord(ULONG record) { return static_cast<LONG>((record - kFirstSumRecord) / 2); }

void KeepCopy(CardContext& context, const UCHAR* out) {
    // The kept block is what RefreshKeptMeters replays; no copy is made when the answer was built
    // in the kept block itself.
    if (out != context.meters.keptBlock) RtlCopyMemory(context.meters.keptBlock, out, kMeterBlockBytes);
}

void RefreshPairRecords(CardContext& context, PUCHAR in, PUCHAR out) {
    // Pass 1: references filled in, subscriptions that are no longer asked for given up.
    for (ULONG j = 0; j < kChannelRecords; ++j) {
        ChannelPair* pair = PairOfRecord(context, j);
        if (pair == nullptr) continue;
        // A missing or wrong pair reference is written into both in and out, so the caller learns
        // which pair each record meters.
        if (!NamesPair(context, in, j, *pair)) {
            const ULONGLONG reference = PairReference(context, *pair);
            SetBlockPairReference(in, j, reference);
            SetBlockPairReference(out, j, reference);
        }
        if (BlockWord(in, j, cvwire::kMeterRequest) != 0) continue;
        if (MeterSlot* slot = PairSlotOf(context, *pair, BlockSlotReference(in, j))) ReleasePairSlot(*pair, *slot);
        // Any nonzero reference in a record whose request is 0, even a stale one, is cleared in
        // the answer along with its state.
        if (BlockSlotReference(in, j) != 0) {
            SetBlockSlotReference(out, j, 0);
            SetBlockWord(out, j, cvwire::kMeterState, 0);
        }
    }
    // Pass 2: what is asked for is subscribed, or kept when it works and was last read working.
    for (ULONG j = 0; j < kChannelRecords; ++j) {
        ChannelPair* pair = PairOfRecord(context, j);
        // Only positive requests subscribe; a negative request is left as it is.
        if (pair == nullptr || BlockWord(in, j, cvwire::kMeterRequest) <= 0) continue;
        // A slot taken again keeps its file when the card refreshes its kept block itself.
        PVOID owner = context.meters.requestor;
        if (MeterSlot* slot = PairSlotOf(context, *pair, BlockSlotReference(in, j))) {
            // A slot is kept only when its clock was granted and its last read showed state 1;
            // otherwise it is released and taken again, which retries a refused clock.
            if (slot->result == 1 && BlockWord(in, j, cvwire::kMeterState) == 1) continue;
            if (owner == nullptr) owner = slot->owner;
            ReleasePairSlot(*pair, *slot);
        }
        ULONGLONG reference = 0;
        // The old slot is released first, so TakeSlot may pick the same index again.
        const LONG status = SubscribePair(context, *pair, reference, owner);
        SetBlockWord(out, j, cvwire::kMeterState, status);
        SetBlockSlotReference(out, j, reference);
    }
}

void RefreshSumRecords(CardContext& context, PUCHAR in, PUCHAR out) {
    for (ULONG record = kFirstSumRecord; record < kRecords; ++record) {
        const LONG mix = MixOfRecord(record);
        MixMeterGroup& group = context.meters.mixes[mix];
        const LONG request = BlockWord(in, record, cvwire::kMeterRequest);
        const ULONGLONG held = BlockSlotReference(in, record);
        MeterSlot* slot = MixSlotOf(context, mix, held);
        // Request 0 with any held reference releases the slot if one still resolves. A positive
        // request re-subscribes only when the held reference no longer resolves, and a live slot
        // is left alone.
        if (request == 0 && held != 0) {
            if (slot != nullptr) ReleaseMixSlot(group, *slot);
            // The reference is cleared in `in` as well, so a refresh through the kept block no
            // longer holds it.
            SetBlockSlotReference(in, record, 0);
            SetBlockSlotReference(out, record, 0);
            SetBlockWord(out, record, cvwire::kMeterState, 0);
        } else if (request > 0 && slot == nullptr) {
            LONG index = 0;
            MeterSlot* taken = TakeSlot(group.slots, index, context.meters.requestor);
            if (taken != nullptr) ++group.count;
            SetBlockSlotReference(out, record, taken != nullptr ? MixSlotReference(context, mix, index) : 0);
            SetBlockWord(out, record, cvwire::kMeterState, taken != nullptr ? 1 : kNoFreeSlot);
        }
    }
}

// Starts an answer: the out block holds what came in (the caller's buffer serves both ways).
void StartAnswer(PUCHAR in, PUCHAR out) {
    // When in and out are different buffers, the whole block is copied first, so words that are
    // not rewritten are echoed back.
    if (in != out) RtlCopyMemory(out, in, kMeterBlockBytes);
}

}  // namespace

void RefreshMeters(CardContext& context, PUCHAR in, PUCHAR out) {
    StartAnswer(in, out);
    // Pair records come before sum records; the answer is then marked with result 1 and copied
    // into the kept block for later clock refreshes.
    RefreshPairRecords(context, in, out);
    RefreshSumRecords(context, in, out);
    SetBlockResult(out, 1);
    KeepCopy(context, out);
}

void ReleaseMeters(CardContext& context, PUCHAR in, PUCHAR out) {
    StartAnswer(in, out);
    for (ULONG j = 0; j < kChannelRecords; ++j) {
        ChannelPair* pair = PairOfRecord(context, j);
        // Records that do not carry this card's reference to their pair are left untouched; a
        // matching one is cleared even when its slot no longer resolves.
        if (pair == nullptr || !NamesPair(context, in, j, *pair)) continue;
        if (MeterSlot* slot = PairSlotOf(context, *pair, BlockSlotReference(in, j))) ReleasePairSlot(*pair, *slot);
        SetBlockWord(out, j, cvwire::kMeterState, 0);
        SetBlockWord(out, j, cvwire::kMeterRequest, 0);
        SetBlockSlotReference(out, j, 0);
    }
    // Every sum record is cleared in the answer, whether or not its reference resolved.
    for (ULONG record = kFirstSumRecord; record < kRecords; ++record) {
        const LONG mix = MixOfRecord(record);
        if (MeterSlot* slot = MixSlotOf(context, mix, BlockSlotReference(in, record))) {
            ReleaseMixSlot(context.meters.mixes[mix], *slot);
            SetBlockSlotReference(in, record, 0);
        }
        SetBlockSlotReference(out, record, 0);
        SetBlockWord(out, record, cvwire::kMeterState, 0);
        SetBlockWord(out, record, cvwire::kMeterRequest, 0);
    }
    SetBlockResult(out, 1);
    KeepCopy(context, out);
}

void ReadMeters(CardContext& context, PUCHAR in, PUCHAR out) {
    StartAnswer(in, out);
    // Each record that names a used slot receives seven words in MeterWord order. The slot's
    // accumulated levels and changed flag are then reset, so the next read shows peaks since this
    // one; clip and state are kept.
    for (ULONG i = 0; i < kRecords; ++i) {
        MeterSlot* slot = nullptr;
        if (i < kChannelRecords) {
            ChannelPair* pair = PairOfRecord(context, i);
            if (pair != nullptr) slot = PairSlotOf(context, *pair, BlockSlotReference(in, i));
        } else {
            slot = MixSlotOf(context, MixOfRecord(i), BlockSlotReference(in, i));
        }
        if (slot == nullptr) continue;
        // Even records read side 0 and odd records read side 1 of their slot.
        const int side = static_cast<int>(i % 2);
        const LONG words[] = {slot->input[side], slot->postGain[side], slot->postFader[side], slot->send[side],
                              slot->clip[side],  slot->changed,        slot->state};
        for (size_t w = 0; w < sizeof(words) / sizeof(words[0]); ++w) {
            SetBlockWord(out, i, static_cast<MeterWord>(w), words[w]);
        }
        // The state read goes into the kept block, because pass 2 of a refresh keeps a slot only
        // when its last read showed state 1.
        SetBlockWord(context.meters.keptBlock, i, cvwire::kMeterState, slot->state);
        slot->changed = 0;
        slot->input[side] = slot->send[side] = slot->postGain[side] = slot->postFader[side] = 0;
    }
    SetBlockResult(out, 1);
}

void ReleaseMetersOf(CardContext& context, PVOID owner) {
    if (owner == nullptr) return;
    // Runs under the mixer mutex. It first stops the kept block from asking for this owner's
    // slots, then frees every slot the owner holds across all pairs and mixes.
    KeWaitForSingleObject(&context.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    // The kept block stops asking for the file's subscriptions, so that no later refresh takes them again.
    PUCHAR kept = context.meters.keptBlock;
    for (ULONG i = 0; i < kRecords; ++i) {
        const MeterSlot* slot = nullptr;
        if (i < kChannelRecords) {
            ChannelPair* pair = PairOfRecord(context, i);
            if (pair != nullptr) slot = PairSlotOf(context, *pair, BlockSlotReference(kept, i));
        } else {
            slot = MixSlotOf(context, MixOfRecord(i), BlockSlotReference(kept, i));
        }
        if (slot == nullptr || slot->owner != owner) continue;
        SetBlockSlotReference(kept, i, 0);
        SetBlockWord(kept, i, cvwire::kMeterState, 0);
        SetBlockWord(kept, i, cvwire::kMeterRequest, 0);
    }
    for (ChannelGroup& group : context.groups) {
        for (LONG direction = 0; direction < 2; ++direction) {
            // Direction 0 walks the play list and direction 1 the record list; counts are capped
            // at kMaxPairsPerDirection.
            const LONG count = direction == 0 ? group.playCount : group.recordCount;
            for (LONG i = 0; i < count && i < kMaxPairsPerDirection; ++i) {
                ChannelPair* pair = direction == 0 ? group.play[i] : group.record[i];
                if (pair == nullptr) continue;
                for (MeterSlot& slot : pair->meterSlots) {
                    if (slot.used != 0 && slot.owner == owner) ReleasePairSlot(*pair, slot);
                }
            }
        }
    }
    for (MixMeterGroup& group : context.meters.mixes) {
        for (MeterSlot& slot : group.slots) {
            if (slot.used != 0 && slot.owner == owner) ReleaseMixSlot(group, slot);
        }
    }
    KeReleaseMutex(&context.mixerMutex, FALSE);
}

void RefreshKeptMeters(CardContext& context) {
    // The clock's callers hold the configuration mutex, not the mixer mutex, which guards the slots.
    KeWaitForSingleObject(&context.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    // The kept block serves as both request and answer, so the last requests are applied again and
    // slots whose clock was refused are retried on the new clock.
    RefreshMeters(context, context.meters.keptBlock, context.meters.keptBlock);
    KeReleaseMutex(&context.mixerMutex, FALSE);
}

}  // namespace corvelmk
