/*
 * Builds and checks the 64-bit tokens that a meter block carries in place of pointers, and reads
 * and writes the block's words as little-endian bytes. A token puts a tag byte in bits 56-63, the
 * card context's 24-bit cookie in bits 32-55, an owner code from bit 8 and a slot index in the low
 * bits. Pair references and slot references use different tags. A slot reference that comes back
 * is resolved by rebuilding the expected token with index 0 and XOR-ing. Only a difference below
 * kMeterSlotsPerOwner, landing on a used slot, yields a slot; everything else yields nullptr.
 */
#include "driver/audio/mixer/meter_references.h"

namespace corvelmk {
namespace {

// The two tags differ in their top byte, so a pair reference given as a slot reference leaves high
// bits set after the XOR in SlotIndexOf and is rejected.
constexpr ULONGLONG kPairTag = 0x5Aull << 56;
constexpr ULONGLONG kSlotTag = 0xA5ull << 56;
constexpr ULONG kCookieMask = 0x00FFFFFF;
constexpr ULONG kCookieShift = 32;
constexpr ULONG kOwnerShift = 8;
constexpr ULONG kMixOwnerFlag = 0x80;
// The card number, masked with 7, fills the cookie's low three bits; the incarnation sits above
// them.
constexpr ULONG kCardBits = 3;  // eight cards

// Shared by every card context and bumped atomically, so two contexts created at the same time
// still get different incarnations.
volatile LONG meterIncarnations = 0;

// Owner code: group index from bit 4, direction in bit 3, pair index in bits 0-2. For example,
// group 1, direction 1, index 2 gives 16 | 8 | 2 = 26. A pair with no group counts as group 0.
ULONG PairOwner(const ChannelPair& pair) {
    const ULONG group = pair.group != nullptr ? static_cast<ULONG>(pair.group->index) : 0;
    return (group << 4) | (static_cast<ULONG>(pair.direction) << 3) | static_cast<ULONG>(pair.index);
}

// The slot is ORed into the bits below the owner, which starts at bit 8, so a slot index must stay
// below 256 to leave the owner bits intact.
ULONGLONG Reference(ULONGLONG tag, const CardContext& context, ULONG owner, ULONG slot) {
    return tag | (static_cast<ULONGLONG>(context.meters.cookie & kCookieMask) << kCookieShift) |
           (static_cast<ULONGLONG>(owner) << kOwnerShift) | slot;
}

// The slot index a reference gives for `owner`, or -1 when it is not such a reference of this card.
LONG SlotIndexOf(const CardContext& context, ULONG owner, ULONGLONG reference) {
    // A matching token for slot 3 XORs to 3. Any difference in tag, cookie or owner leaves higher
    // bits set, so the value is at least kMeterSlotsPerOwner and the result is -1.
    const ULONGLONG expected = Reference(kSlotTag, context, owner, 0);
    const ULONGLONG slot = reference ^ expected;
    return slot < static_cast<ULONGLONG>(kMeterSlotsPerOwner) ? static_cast<LONG>(slot) : -1;
}

// Byte at[0] is the least significant; the loop shifts in at[3] first.
LONG GetLong(const UCHAR* at) {
    ULONG value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
    return static_cast<LONG>(value);
}
void PutLong(PUCHAR at, LONG value) {
    const auto bits = static_cast<ULONG>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(bits >> (8 * i));
}
// The low 32 bits are at offset 0 and the high 32 bits at offset 4, matching PutReference.
ULONGLONG GetReference(const UCHAR* at) {
    return static_cast<ULONG>(GetLong(at)) | (static_cast<ULONGLONG>(static_cast<ULONG>(GetLong(at + 4))) << 32);
}
void PutReference(PUCHAR at, ULONGLONG value) {
    PutLong(at, static_cast<LONG>(static_cast<ULONG>(value)));
    PutLong(at + 4, static_cast<LONG>(static_cast<ULONG>(value >> 32)));
}

// Words are 4 bytes each, laid out in MeterWord order after the record's offset.
size_t WordOffset(ULONG record, cvwire::MeterWord word) {
    return cvwire::MeterRecordOffset(record) + 4 * static_cast<size_t>(word);
}

}  // namespace

ULONG NewMeterCookie(const CardContext& context) {
    // For example, incarnation 5 on card 2 gives (5 << 3) | 2 = 42. The mask makes incarnations
    // repeat every 2^21, and a result of 0 is replaced by 1.
    const auto incarnation = static_cast<ULONG>(InterlockedIncrement(&meterIncarnations));
    const ULONG cookie = ((incarnation << kCardBits) | (static_cast<ULONG>(context.cardNumber) & 7)) & kCookieMask;
    return cookie != 0 ? cookie : 1;
}

ChannelPair* PairOfRecord(CardContext& context, ULONG record) {
    // Only records below kMeterChannelRecords are channel records. The pair index is also checked
    // against the group's current record or play count.
    if (record >= cvwire::kMeterChannelRecords) return nullptr;
    const cvwire::MeterChannel channel = cvwire::MeterRecordChannel(record);
    const ChannelGroup& group = context.groups[channel.group];
    if (channel.input) return channel.pair < group.recordCount ? group.record[channel.pair] : nullptr;
    return channel.pair < group.playCount ? group.play[channel.pair] : nullptr;
}

ULONGLONG PairReference(const CardContext& context, const ChannelPair& pair) {
    return Reference(kPairTag, context, PairOwner(pair), 0);
}

ULONGLONG PairSlotReference(const CardContext& context, const ChannelPair& pair, LONG slot) {
    return Reference(kSlotTag, context, PairOwner(pair), static_cast<ULONG>(slot));
}

ULONGLONG MixSlotReference(const CardContext& context, LONG mix, LONG slot) {
    return Reference(kSlotTag, context, kMixOwnerFlag | static_cast<ULONG>(mix), static_cast<ULONG>(slot));
}

MeterSlot* PairSlotOf(const CardContext& context, ChannelPair& pair, ULONGLONG reference) {
    const LONG index = SlotIndexOf(context, PairOwner(pair), reference);
    // A used slot is required even when the token matches, so the reference of a released slot no
    // longer resolves.
    if (index < 0 || pair.meterSlots[index].used == 0) return nullptr;
    return &pair.meterSlots[index];
}

MeterSlot* MixSlotOf(CardContext& context, LONG mix, ULONGLONG reference) {
    const LONG index = SlotIndexOf(context, kMixOwnerFlag | static_cast<ULONG>(mix), reference);
    MeterSlot* slots = context.meters.mixes[mix].slots;
    if (index < 0 || slots[index].used == 0) return nullptr;
    return &slots[index];
}

LONG BlockWord(const UCHAR* block, ULONG record, cvwire::MeterWord word) {
    return GetLong(block + WordOffset(record, word));
}
void SetBlockWord(PUCHAR block, ULONG record, cvwire::MeterWord word, LONG value) {
    PutLong(block + WordOffset(record, word), value);
}
void SetBlockResult(PUCHAR block, LONG value) { PutLong(block + cvwire::kMeterResultOffset, value); }
ULONGLONG BlockSlotReference(const UCHAR* block, ULONG record) {
    return GetReference(block + cvwire::MeterRecordOffset(record) + cvwire::kMeterSlotRefOffset);
}
void SetBlockSlotReference(PUCHAR block, ULONG record, ULONGLONG reference) {
    PutReference(block + cvwire::MeterRecordOffset(record) + cvwire::kMeterSlotRefOffset, reference);
}
ULONGLONG BlockPairReference(const UCHAR* block, ULONG record) {
    return GetReference(block + cvwire::MeterRecordOffset(record) + cvwire::kMeterPairRefOffset);
}
void SetBlockPairReference(PUCHAR block, ULONG record, ULONGLONG reference) {
    PutReference(block + cvwire::MeterRecordOffset(record) + cvwire::kMeterPairRefOffset, reference);
}

}  // namespace corvelmk
