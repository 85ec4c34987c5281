// The commands that answer questions: channel counts, buffer sizes, latencies, rates, the clock list, one
// channel's description, the card combination with its name and channel map, and the pairs' stream formats.
#include "driver/audio/clock/clock_section.h"
#include "driver/core/asio/asio_commands.h"

namespace corvelmk {
namespace {

// Each clock record holds the index at 0, all-ones words at 4 and 8, the current-clock flag at 12,
// and the name from 16. The last byte is left zero.
constexpr ULONG kClockRecordBytes = 48;
constexpr ULONG kClockNameAt = 16;
// Each channel record holds the channel at 0, the direction at 4, the attached flag at 8, zero at
// 12, the sample type at 16, a 32-byte name at 20, and the card channel at 52.
constexpr ULONG kChannelInfoBytes = 56;
constexpr ULONG kChannelNameAt = 20;
constexpr ULONG kChannelNameChars = 32;
// The ring's samples: 32-bit little-endian integers.
constexpr ULONG kSampleTypeInt32 = 18;
// Only one combination exists, so the name and map commands refuse any index of 1 or more.
constexpr ULONG kCombinations = 1;
// One 32-bit word for each field of StreamFormat, as written by the format command.
constexpr ULONG kFormatWords = sizeof(StreamFormat) / 4;
constexpr ULONG kCardPrefixAndDigit = 7;  // "Card 1 "

// Counts every channel UnitPairs reports for the direction, two per pair, whether or not it is
// attached.
LONG ChannelsOf(const AsioClient& client, LONG direction) {
    ChannelPair* pairs[kAsioMaxPairs];
    return 2 * UnitPairs(client, direction, pairs, kAsioMaxPairs);
}

// Counts only the pairs in the client's own unit, two channels each. The result is zero without a
// unit.
LONG AttachedChannels(const AsioClient& client, LONG direction) {
    LONG count = 0;
    for (LONG i = 0; client.unit != nullptr && i < client.unit->pairCount; ++i) {
        if (client.unit->pairs[i]->direction == direction) count += 2;
    }
    return count;
}

// The cards the client's answers cover: the unit's, or every card without one.
LONG CardsOf(const AsioClient& client, CardContext* (&cards)[kAsioMaxUnitCards]) {
    if (client.unit == nullptr) return ListCards(cards);
    for (LONG c = 0; c < client.unit->cardCount; ++c) cards[c] = client.unit->cards[c];
    return client.unit->cardCount;
}

// Appends `text` (ASCII, or the low byte of each wide character) to `at` while room is left before `end`.
void Append(UCHAR*& at, const UCHAR* end, const char* text) {
    while (*text != 0 && at < end) *at++ = static_cast<UCHAR>(*text++);
}

// Each wide character is cut to its low seven bits. A null text appends nothing.
void AppendWide(UCHAR*& at, const UCHAR* end, PCWSTR text) {
    while (text != nullptr && *text != 0 && at < end) *at++ = static_cast<UCHAR>(*text++ & 0x7F);
}

}  // namespace

ULONG CommandGetChannels(AsioCall& call) {
    const AsioClient& client = *call.client;
    // Once the unit has attached pairs, only those count; before that, the client sees every
    // available channel.
    const bool selected = client.unit != nullptr && client.unit->pairCount > 0;
    PutU32(call.out, static_cast<ULONG>(selected ? AttachedChannels(client, kPairPlay) : ChannelsOf(client, kPairPlay)));
    PutU32(call.out + 4,
           static_cast<ULONG>(selected ? AttachedChannels(client, kPairRecord) : ChannelsOf(client, kPairRecord)));
    call.bytes = 8;
    return kAsioOk;
}

ULONG CommandGetBufferSize(AsioCall& call) {
    const AsioClient& client = *call.client;
    const ULONG current = client.bufferSize != 0 ? client.bufferSize : CurrentBufferSize();
    // Until a unit sets the limits, minimum, maximum and preferred all report the current size.
    // That is the client's size, or the size of the ring when the client has none.
    PutU32(call.out, client.limitsSet != 0 ? client.minimumSize : current);
    PutU32(call.out + 4, client.limitsSet != 0 ? client.maximumSize : current);
    PutU32(call.out + 8, client.limitsSet != 0 ? client.preferredSize : current);
    PutU32(call.out + 12, client.limitsSet != 0 ? client.granularity : kAsioBufferGranularity);
    call.bytes = 16;
    return kAsioOk;
}

// A pair adds no latency of its own to the ring: the client's buffer is what lies between it and the card.
ULONG CommandGetLatencies(AsioCall& call) {
    const AsioClient& client = *call.client;
    const ULONG size = client.bufferSize != 0 ? client.bufferSize : CurrentBufferSize();
    PutU32(call.out, size);
    PutU32(call.out + 4, size);
    call.bytes = 8;
    return kAsioOk;
}

ULONG CommandCanSampleRate(AsioCall& call) {
    CardContext* cards[kAsioMaxUnitCards];
    const LONG count = CardsOf(*call.client, cards);
    const ULONG rate = GetU32(call.in + 8);
    // With no card at all the answer is 0. Otherwise one card that cannot run the rate makes it 0.
    ULONG can = count > 0 ? 1 : 0;
    for (LONG c = 0; c < count; ++c) {
        if (!ClockCanRunAt(*cards[c], rate)) can = 0;
    }
    PutU32(call.out, can);
    call.bytes = 4;
    return kAsioOk;
}

ULONG CommandGetSampleRate(AsioCall& call) {
    const AsioClient& client = *call.client;
    ULONG rate = client.sampleRate;
    // A rate the client never set reads as the first covered card's current clock rate, or 0 when
    // there is no card.
    if (rate == 0) {
        CardContext* cards[kAsioMaxUnitCards];
        rate = CardsOf(client, cards) > 0 ? CurrentClockRate(*cards[0]) : 0;
    }
    PutU32(call.out, rate);
    call.bytes = 4;
    return kAsioOk;
}

ULONG CommandGetClockSources(AsioCall& call) {
    const ClientUnit* unit = call.client->unit;
    const LONG count = unit != nullptr ? unit->clockCount : 0;
    ULONG written = 0;
    // A record is written only when all 48 bytes fit, so the answer is a whole number of records
    // and may stop short of the clock list.
    for (LONG i = 0; i < count && (written + 1) * kClockRecordBytes <= call.outLength; ++i, ++written) {
        UCHAR* record = call.out + written * kClockRecordBytes;
        RtlZeroMemory(record, kClockRecordBytes);
        PutU32(record, static_cast<ULONG>(i));
        PutU32(record + 4, 0xFFFFFFFF);
        PutU32(record + 8, 0xFFFFFFFF);
        PutU32(record + 12, i == unit->currentClock ? 1 : 0);
        UCHAR* name = record + kClockNameAt;
        Append(name, record + kClockRecordBytes - 1, unit->clocks[i].name);
    }
    call.bytes = written * kClockRecordBytes;
    return kAsioOk;
}

ULONG CommandGetChannelInfo(AsioCall& call) {
    const AsioClient& client = *call.client;
    // The query rides in the output buffer: the channel at 0 and the direction at 4 (nonzero means
    // record) are read there and then overwritten by the answer.
    const auto channel = static_cast<LONG>(GetU32(call.out));
    const LONG direction = GetU32(call.out + 4) != 0 ? kPairRecord : kPairPlay;
    ChannelPair* pairs[kAsioMaxPairs];
    const LONG count = UnitPairs(client, direction, pairs, kAsioMaxPairs);
    if (channel < 0 || channel / 2 >= count) return kAsioNoOutput;
    const ChannelPair& pair = *pairs[channel / 2];
    PutU32(call.out + 8, pair.asioClient == &client ? 1 : 0);
    PutU32(call.out + 12, 0);
    PutU32(call.out + 16, kSampleTypeInt32);
    RtlZeroMemory(call.out + kChannelNameAt, kChannelNameChars);
    UCHAR* name = call.out + kChannelNameAt;
    Append(name, call.out + kChannelNameAt + kChannelNameChars, pair.name);
    // The pair's first card channel plus the side. Channel 5 answers the third pair's channel + 1.
    PutU32(call.out + 52, static_cast<ULONG>(pair.channel + (channel & 1)));
    call.bytes = kChannelInfoBytes;
    return kAsioOk;
}

ULONG CommandCombinationCount(AsioCall& call) {
    PutU32(call.out, kCombinations);
    call.bytes = 4;
    return kAsioOk;
}

ULONG CommandDriverName(AsioCall& call) {
    if (GetU32(call.in + 8) >= kCombinations) return kAsioIndexRange;
    const AsioClient& client = *call.client;
    CardContext* cards[kAsioMaxUnitCards];
    const LONG count = CardsOf(client, cards);
    // The first word counts record and play channels together. The name follows, with the rest of
    // the buffer zeroed first.
    PutU32(call.out, static_cast<ULONG>(ChannelsOf(client, kPairRecord) + ChannelsOf(client, kPairPlay)));
    RtlZeroMemory(call.out + 4, call.outLength - 4);
    UCHAR* at = call.out + 4;
    const UCHAR* end = call.out + call.outLength - 1;  // room for the terminating zero
    for (LONG c = 0; c < count; ++c) {
        if (count > 1) {
            char prefix[kCardPrefixAndDigit + 3] = "Card 1 ";
            // The digit goes in the sixth character: card index 0 gives "Card 1 ", and index 1
            // gives "Card 2 ". With one card, no prefix is written.
            prefix[5] = static_cast<char>('1' + c);
            Append(at, end, c > 0 ? ", " : "");
            Append(at, end, prefix);
        }
        AppendWide(at, end, cards[c]->identity != nullptr ? cards[c]->identity->displayName : nullptr);
    }
    // The +1 counts the terminating zero, which is already in place from the zeroing.
    call.bytes = static_cast<ULONG>(at - call.out) + 1;
    return kAsioOk;
}

ULONG CommandChannelMap(AsioCall& call) {
    if (GetU32(call.in + 8) >= kCombinations) return kAsioIndexRange;
    const AsioClient& client = *call.client;
    ULONG written = 0;
    // Record channels come first, then play channels, one 32-bit word each, stopping when the
    // output has no room for another word.
    for (LONG direction : {static_cast<LONG>(kPairRecord), static_cast<LONG>(kPairPlay)}) {
        ChannelPair* pairs[kAsioMaxPairs];
        const LONG count = UnitPairs(client, direction, pairs, kAsioMaxPairs);
        for (LONG i = 0; i < 2 * count; ++i) {
            // Guards an absent output buffer; the answer is then empty.
            if (call.out == nullptr || (written + 1) * 4 > call.outLength) break;
            const ChannelPair& pair = *pairs[i / 2];
            // The pair's identifier with the channel of this side in its low seven bits.
            const ULONG value = (pair.asioIdentifier & ~0x7Fu) | ((static_cast<ULONG>(pair.channel + (i & 1))) & 0x7F);
            PutU32(call.out + 4 * written++, value);
        }
    }
    call.bytes = 4 * written;
    return kAsioOk;
}

ULONG CommandChannelFormats(AsioCall& call) {
    const AsioClient& client = *call.client;
    ULONG pairsWritten = 0;
    ULONG at = 4;
    for (LONG direction : {static_cast<LONG>(kPairRecord), static_cast<LONG>(kPairPlay)}) {
        ChannelPair* pairs[kAsioMaxPairs];
        const LONG count = UnitPairs(client, direction, pairs, kAsioMaxPairs);
        // A pair's format is written only when all its words fit. Record pairs come first, then
        // play pairs, and the count at 0 covers only the pairs written.
        for (LONG i = 0; i < count && at + 4 * kFormatWords <= call.outLength; ++i, ++pairsWritten) {
            const StreamFormat& format = pairs[i]->format;
            const ULONG words[kFormatWords] = {format.formatTag, format.channels, format.rate, format.bytesPerSample,
                                               format.blockAlign, format.spare1, format.spare2};
            for (ULONG w = 0; w < kFormatWords; ++w, at += 4) PutU32(call.out + at, words[w]);
        }
    }
    PutU32(call.out, pairsWritten);
    // The byte count is the 4-byte count plus the format words. Two pairs with the seven fields
    // listed give 4 + 56 = 60.
    call.bytes = at;
    return kAsioOk;
}

}  // namespace corvelmk
