// The write group of the command protocol: pair and stream status, the buffer size of all cards, raw register
// access, the Asio default clock and TDM channel claims.
#include "driver/core/context/card_instance.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/control/command_handler.h"
#include "driver/core/audio_model/dma_engine.h"
#include "driver/core/hardware/hardware_start.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/settings/tdm_claims.h"
#include "driver/platform/mm/io_space.h"
#include "shared/config_block.h"

namespace corvelmk {
namespace {

namespace size = cvwire::cmd_size;
namespace layout = cvwire::cmd_layout;

constexpr LONG kPairStatusConverterActive = 2;
// The stream states of command 12; 2 with a non-zero open word is a stream that moves frames.
constexpr LONG kStreamNone = 0;
constexpr LONG kStreamPaused = 1;
constexpr LONG kStreamRunning = 2;
constexpr LONG kStreamStarting = 3;
constexpr LONG kStreamStopped = 4;
constexpr ULONG kCommandTdmBytes = 8;   // p[1] channel, p[2] claim or release
constexpr ULONG kCommandDmaBlockBytes = 12;
constexpr ULONG kCommandRegisterBytes = 12;
constexpr ULONG kCommandAsioClockBytes = 4;
constexpr ULONG kWindowWritePrefixWords = 3;  // p[1]-p[3] come before the words to write
// Commands of the write group that the driver takes but never carries out.
constexpr std::int32_t kRefusedCommands[] = {23, 25, 26};

// The pair p[3] of interface p[1], from its input list (p[2] = 0) or its output list (p[2] = 1); null when
// there is no such pair.
ChannelPair* SelectedPair(const CommandCall& call) {
    const LONG group = Param(call, 1);
    const LONG list = Param(call, 2);
    const LONG position = Param(call, 3);
    if (group < 0 || group >= kChannelGroups || position < 0) return nullptr;
    const ChannelGroup& channelGroup = call.context.groups[group];
    if (list == kPairRecord) return position < channelGroup.recordCount ? channelGroup.record[position] : nullptr;
    if (list == kPairPlay) return position < channelGroup.playCount ? channelGroup.play[position] : nullptr;
    return nullptr;
}

// Only AES pairs report a status: their format and whether the sample-rate converter runs.
void PairStatus(CommandCall& call) {
    if (ParamBytes(call) < size::kPairStatus || call.capacity < size::kPairStatus) return;
    const ChannelPair* pair = SelectedPair(call);
    if (pair == nullptr) return;
    LONG status = 0;
    if (pair->group != nullptr && pair->group->index == kAesGroup) {
        status = pair->formatBit;
        if (pair->converterActive != 0) status |= kPairStatusConverterActive;
    }
    PutPayloadLong(call, layout::kPairStatusWord, status);
    call.result = kCardGood;
    call.length = size::kPairStatus;
}

// What the stream on a pair is doing, read under the card's lock so the words belong to one moment: state 0
// without a stream; with one, 1 paused (also an idle pair the pause action marked), 3 started but not yet
// aligned to the card's position, 2 moving frames, 4 open and stopped. The words after it are the pair's own:
// open, running, paused and the frames moved since the last stop.
void StreamStatus(CommandCall& call) {
    if (ParamBytes(call) < size::kStreamStatus || call.capacity < size::kStreamStatus) return;
    ChannelPair* pair = SelectedPair(call);
    if (pair == nullptr) return;
    LONG open = 0;
    LONG running = 0;
    LONG paused = 0;
    LONG reposition = 0;
    ULONGLONG frames = 0;
    const BOOLEAN locked = AcquireHardwareLock(call.context);
    open = pair->open;
    running = pair->running;
    paused = pair->paused;
    reposition = pair->reposition;
    frames = pair->totalFrames;
    if (locked) ReleaseHardwareLock(call.context);
    LONG state = kStreamNone;
    if (open != 0) {
        if (paused != 0) {
            state = kStreamPaused;
        } else if (reposition != 0) {
            state = kStreamStarting;
        } else if (running != 0) {
            state = kStreamRunning;
        } else {
            state = kStreamStopped;
        }
    }
    PutPayloadLong(call, layout::kStreamState, state);
    PutPayloadLong(call, layout::kStreamWord16, open);
    PutPayloadLong(call, layout::kStreamWord20, running);
    PutPayloadLong(call, layout::kStreamWord24, paused);
    PutPayloadLong(call, layout::kStreamWord28, static_cast<LONG>(frames & 0xFFFFFFFFu));
    PutPayloadLong(call, layout::kStreamWord28 + 4, static_cast<LONG>(frames >> 32));
    const DmaEngine* engine = call.context.dmaEngine;
    PutPayloadLong(call, layout::kStreamDmaStatus, engine != nullptr ? engine->state : kEngineStopped);
    call.result = kCardGood;
    call.length = size::kStreamStatus;
}

// A block size whose ring would hold no frame is refused before any card's DMA is stopped.
void DmaBlock(CommandCall& call) {
    if (ParamBytes(call) < kCommandDmaBlockBytes || g_driver == nullptr) return;
    const ULONG blocks = static_cast<ULONG>(Param(call, 1));
    const ULONG acceptAnyRevId = static_cast<ULONG>(Param(call, 2));
    const ULONG loopback = static_cast<ULONG>(Param(call, 3));
    if (RingLengthFor(blocks) == 0) return;
    if (ChangeBufferSizeForAllCards(*g_driver, blocks, loopback) != kCardGood) return;
    for (CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
        CardContext* context = card->context;
        if (context == nullptr) continue;
        const ULONG accept = cvwire::cfg::kAcceptAnyRevId.normalized(acceptAnyRevId);
        const ULONG loop = cvwire::cfg::kDmaLoopback.normalized(loopback);
        for (cvwire::ConfigBlock* block : {&context->workingBlock, context->storedBlock}) {
            if (block == nullptr) continue;
            block->set(cvwire::cfg::kDmaNumBlocks, blocks);
            block->set(cvwire::cfg::kAcceptAnyRevId, accept);
            block->set(cvwire::cfg::kDmaLoopback, loop);
        }
        context->acceptAnyRevId = static_cast<LONG>(accept);
    }
    call.result = kCardGood;
}

void WindowWords(CommandCall& call) {
    if (ParamBytes(call) < size::kWindowWords) return;
    const LONG window = Param(call, 1);
    const LONG offset = Param(call, 2);
    const LONG count = Param(call, 3);
    if (count < 0 || count > static_cast<LONG>(size::kWindowWordsMaxCount)) return;
    if (!WindowRangeValid(call.context, window, offset, count)) return;
    for (LONG i = 0; i < count; ++i) {
        const ULONG value = static_cast<ULONG>(Param(call, kWindowWritePrefixWords + 1 + static_cast<ULONG>(i)));
        WRITE_REGISTER_ULONG(WindowWord(call.context, offset + 4 * i), value);
    }
    call.result = kCardGood;
}

// Only the register slots can be written: the shadow stays the truth of what the driver wrote.
void Register(CommandCall& call) {
    if (ParamBytes(call) < kCommandRegisterBytes || Param(call, 1) != layout::kRegisterFromSlot) return;
    const int slot = SlotAtOffset(Param(call, 2));
    if (slot < 0) return;
    WriteRegisterSlot(call.context, slot, static_cast<ULONG>(Param(call, 3)));
    call.result = kCardGood;
}

void AsioDefaultClock(CommandCall& call) {
    CardContext* cardZero = CardZeroContext();
    if (ParamBytes(call) < kCommandAsioClockBytes || cardZero == nullptr) return;
    const ULONG source = static_cast<ULONG>(Param(call, 1));
    cardZero->workingBlock.set(cvwire::cfg::kAsioDefClkSrc, source);
    if (cardZero->storedBlock != nullptr) cardZero->storedBlock->set(cvwire::cfg::kAsioDefClkSrc, source);
    call.result = kCardGood;
}

void TdmOwned(CommandCall& call) {
    if (ParamBytes(call) < kCommandTdmBytes || call.capacity < size::kTdmOwned) return;
    const ULONG channel = static_cast<ULONG>(Param(call, 1));
    if (channel >= kTdmChannelCount) return;
    const LONG owned = (call.context.tdmClaimMask >> channel) & 1u;
    PutPayloadLong(call, layout::kTdmOwnedFlag, owned);
    call.result = kCardGood;
    call.length = size::kTdmOwned;
}

// The claim result travels to the caller as it is (1, -7, -49, -50, -62, or -10 for no such channel).
void TdmClaim(CommandCall& call) {
    if (ParamBytes(call) < kCommandTdmBytes) return;
    const ULONG channel = static_cast<ULONG>(Param(call, 1));
    call.result = Param(call, 2) != 0 ? ClaimTdmChannel(call.context, channel)
                                      : ReleaseTdmChannel(call.context, channel);
}

}  // namespace

BOOLEAN RunWriteCommand(CommandCall& call) {
    switch (call.frame.command()) {
        case cvwire::cmd::kPairStatus: PairStatus(call); return TRUE;
        case cvwire::cmd::kStreamStatus: StreamStatus(call); return TRUE;
        case cvwire::cmd::kDmaBlock: DmaBlock(call); return TRUE;
        case cvwire::cmd::kWindowWords: WindowWords(call); return TRUE;
        case cvwire::cmd::kRegister: Register(call); return TRUE;
        case cvwire::cmd::kAsioDefClkSrc: AsioDefaultClock(call); return TRUE;
        case cvwire::cmd::kTdmOwned: TdmOwned(call); return TRUE;
        case cvwire::cmd::kTdmClaim: TdmClaim(call); return TRUE;
        case cvwire::cmd::kCommand100: call.result = cvwire::kResultCommand100; return TRUE;
        default: break;
    }
    for (const std::int32_t refused : kRefusedCommands) {
        if (call.frame.command() == refused) return TRUE;  // result stays "not done"
    }
    return FALSE;
}

}  // namespace corvelmk
