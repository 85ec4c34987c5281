// The commands that change a client: close, the unit and its channels, rate and clock, start and stop, the
// input monitor and the status buffer. Addresses a client passes are probed against its own process's
// mappings before anything is kept or read.
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/asio/asio_commands.h"
#include "driver/platform/mm/user_mapping.h"

namespace corvelmk {
namespace {

constexpr ULONG kChannelCountAt = 36;
constexpr ULONG kChannelHandlesAt = 40;
// The monitor record read from the client's process: input channel at 0, output channel at 4,
// on/off state at 12.
constexpr ULONG kMonitorRecordBytes = 20;
// An input of -1 asks for nothing: the command answers success without reading the rest or
// touching the mixer.
constexpr LONG kNoMonitorInput = -1;

// The channel handles of commands 3 and 25: their count at +36 and that many 32-bit handles from +40.
ULONG ChannelList(const AsioCall& call, ULONG& count) {
    count = GetU32(call.in + kChannelCountAt);
    if (count > static_cast<ULONG>(kAsioMaxPairs)) return kAsioSizeCheck;
    // The count is bounded first, so 4 * count cannot overflow. A count of zero needs no bytes
    // past +40; a count of 3 needs at least 52 input bytes.
    if (count > 0 && call.inLength < kChannelHandlesAt + 4 * count) return kAsioSizeCheck;
    return kAsioOk;
}

// The pair of channel `channel` among the client's channels of `direction`, or null.
ChannelPair* PairOfChannel(const AsioClient& client, LONG direction, LONG channel) {
    ChannelPair* pairs[kAsioMaxPairs];
    const LONG count = UnitPairs(client, direction, pairs, kAsioMaxPairs);
    // Channels run two to a pair, so channel 5 is side 1 of the third pair (index 2). A negative
    // channel, or one past the last pair, has no pair.
    if (channel < 0 || channel / 2 >= count) return nullptr;
    return pairs[channel / 2];
}

}  // namespace

// CloseClient frees the record, so call.client is cleared and nothing after the handler reaches
// the freed memory.
ULONG CommandClose(AsioCall& call) {
    CloseClient(call.client);
    call.client = nullptr;
    return kAsioOk;
}

// Checks come before any change: the channel list, an 8-byte probe of the notification address in
// the caller's process, the priority range, and that no unit exists yet. Only then is the unit
// built and the channels attached.
ULONG CommandCreateUnit(AsioCall& call) {
    AsioClient& client = *call.client;
    ULONG count = 0;
    ULONG result = ChannelList(call, count);
    if (result != kAsioOk) return result;
    const ULONGLONG notification = GetU64(call.in + 8);
    if (notification == 0 || !NT_SUCCESS(MmProbeProcessRange(call.processId, notification, 8))) return kAsioBadAddress;
    const auto priority = static_cast<LONG>(GetU32(call.in + 20));
    if (priority < 0 || priority >= kAsioPriorityLimit) return kAsioBadPriority;
    if (client.unit != nullptr) return kAsioClientExists;
    // Kept so that a failed attach can release the half-built unit and put the client back in the
    // state it had before.
    const LONG before = client.state;
    result = BuildUnit(client);
    if (result != kAsioOk) return result;
    result = AttachChannels(client, call.in + kChannelHandlesAt, count);
    if (result != kAsioOk) {
        ReleaseUnit(client);
        client.state = before;
        return result;
    }
    client.notificationObject = notification;
    client.echoValue = GetU32(call.in + 16);
    client.priority = priority;
    client.state = kClientReady;
    client.limitsSet = 1;
    client.minimumSize = kAsioMinBufferSize;
    client.maximumSize = kAsioMaxBufferSize;
    client.granularity = kAsioBufferGranularity;
    // UnitAcceptsSize refuses a size whose block differs from the current one while another client
    // or stream holds the block size. The preferred size then falls back to kBlockSizeFirst, and a
    // refused requested size from +24 falls back to the preferred one.
    client.preferredSize = UnitAcceptsSize(client, kAsioPreferredBufferSize) ? kAsioPreferredBufferSize : kBlockSizeFirst;
    const ULONG requested = GetU32(call.in + 24);
    client.bufferSize = UnitAcceptsSize(client, requested) ? requested : client.preferredSize;
    return kAsioOk;
}

ULONG CommandReleaseBuffers(AsioCall& call) {
    ReleaseUnit(*call.client);
    return kAsioOk;
}

ULONG CommandSetSampleRate(AsioCall& call) {
    AsioClient& client = *call.client;
    const ULONG rate = GetU32(call.in + 8);
    ClientUnit* unit = client.unit;
    // With no unit, or a unit without pairs, no card is touched and the rate is only kept in the
    // record for later answers.
    if (unit != nullptr && unit->pairCount > 0) {
        // Every card with attached pairs must take the rate, or none is changed.
        for (LONG c = 0; c < unit->cardCount; ++c) {
            if (AttachedOn(client, *unit->cards[c]) > 0 && !ClockCanRunAt(*unit->cards[c], rate)) return kAsioRateRefused;
        }
        // Runs only once every card with pairs has passed the check. Each card is told how many of
        // its pairs belong to this client.
        for (LONG c = 0; c < unit->cardCount; ++c) {
            CardContext& card = *unit->cards[c];
            const LONG own = AttachedOn(client, card);
            if (own > 0 && !SetClientClockRate(card, rate, own)) return kAsioRateRefused;
        }
    }
    client.sampleRate = rate;
    client.eventRate = 0;
    return kAsioOk;
}

ULONG CommandSetClockSource(AsioCall& call) {
    AsioClient& client = *call.client;
    ClientUnit* unit = client.unit;
    if (unit == nullptr || unit->clockCount == 0) return kAsioNoClockList;
    // An index into the unit's clock list. Each entry names the card and the source on that card.
    const ULONG index = GetU32(call.in + 8);
    if (index >= static_cast<ULONG>(unit->clockCount)) return kAsioIndexRange;
    const AsioClockEntry& entry = unit->clocks[index];
    CardContext& card = *unit->cards[entry.card];
    // Read before the switch, so the answer gives the old rate at 0 and the new rate at 4.
    const ULONG previous = CurrentClockRate(card);
    if (!SwitchClientClockSource(card, entry.source, AttachedOn(client, card))) return kAsioSelectionRefused;
    unit->currentClock = static_cast<LONG>(index);
    PutU32(call.out, previous);
    PutU32(call.out + 4, CurrentClockRate(card));
    call.bytes = 8;
    return kAsioOk;
}

ULONG CommandGetSamplePosition(AsioCall& call) {
    const AsioClient& client = *call.client;
    // Position and stamp are copied under the list lock, so they belong to the same moment. A
    // stopped client reads zero for both.
    const KIRQL irql = LockLists();
    const bool running = client.running != 0;
    const ULONGLONG position = running ? client.samplePosition : 0;
    const ULONGLONG stamp = running ? client.timeStamp : 0;
    UnlockLists(irql);
    PutU64(call.out, position);
    PutU64(call.out + 8, stamp);
    call.bytes = 16;
    return kAsioOk;
}

ULONG CommandDisposeBuffers(AsioCall& call) {
    DisposeBuffers(*call.client);
    return kAsioOk;
}

ULONG CommandStart(AsioCall& call) { return StartClient(*call.client); }

// StopClient does nothing for a client that is not running, so stop always answers success.
ULONG CommandStop(AsioCall& call) {
    StopClient(*call.client);
    return kAsioOk;
}

ULONG CommandInputMonitor(AsioCall& call) {
    const AsioClient& client = *call.client;
    UCHAR record[kMonitorRecordBytes];
    // The record's address comes from the input at +8, and the 20 bytes are copied out of the
    // caller's process before any field is used.
    if (!NT_SUCCESS(MmCopyFromProcess(call.processId, GetU64(call.in + 8), record, kMonitorRecordBytes))) {
        return kAsioBadAddress;
    }
    const auto input = static_cast<LONG>(GetU32(record));
    if (input == kNoMonitorInput) return kAsioOk;
    const auto output = static_cast<LONG>(GetU32(record + 4));
    const auto state = static_cast<LONG>(GetU32(record + 12));
    ChannelPair* from = PairOfChannel(client, kPairRecord, input);
    ChannelPair* to = PairOfChannel(client, kPairPlay, output);
    // The card's mixer routes within one card only, and only onto an output the client has attached: another
    // client's output, or a stream's, is not this client's to change.
    if (from == nullptr || to == nullptr || from->card != to->card || to->asioClient != &client) return kAsioNoOutput;
    CardContext& card = *to->card;
    KeWaitForSingleObject(&card.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    // A nonzero state routes the input's source onto the output; zero gives the output back to its
    // own source. The change is made under the card's mixer mutex, and success is a result of 1.
    const LONG routed = SetOutputSource(*to, state != 0 ? from->sourceId : kSourceSelf);
    KeReleaseMutex(&card.mixerMutex, FALSE);
    return routed == 1 ? kAsioOk : kAsioNoOutput;
}

ULONG CommandOutputReady(AsioCall& call) { return OutputReady(*call.client); }

// Attaches to the unit the client already has, using the same channel-list layout as unit
// creation.
ULONG CommandAttachChannels(AsioCall& call) {
    ULONG count = 0;
    const ULONG result = ChannelList(call, count);
    if (result != kAsioOk) return result;
    return AttachChannels(*call.client, call.in + kChannelHandlesAt, count);
}

ULONG CommandDetachChannels(AsioCall& call) {
    DetachChannels(*call.client);
    return kAsioOk;
}

ULONG CommandStatusBuffer(AsioCall& call) {
    const ULONGLONG address = GetU64(call.in + 8);
    // An address of zero drops the status buffer. Any other address must probe as writable-range
    // memory of kAsioStatusBufferBytes in the caller's process before it is kept.
    if (address == 0) {
        call.client->statusBuffer = 0;
        return kAsioOk;
    }
    if (!NT_SUCCESS(MmProbeProcessRange(call.processId, address, kAsioStatusBufferBytes))) return kAsioBadAddress;
    call.client->statusBuffer = address;
    return kAsioOk;
}

}  // namespace corvelmk
