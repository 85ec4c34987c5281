// The command handler as the card's handler buckets call it: frame and buffer checks, every command's size
// checks with its handled outcome, and the payloads the commands answer.
#include "driver/audio/clock/clock_switch.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/control/handler_registration.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/settings/tdm_claims.h"
#include "driver/testing/card_rig.h"
#include "shared/command_frame.h"
#include "shared/config_block.h"

#include <string>
#include <vector>

namespace corvelmk::testing {
namespace {

// Drives CardCommandHandler directly against a rig card. Each request is a frame holding a 4-byte
// command word followed by 32-bit parameters, sent on one of four control codes into an output
// buffer prefilled with kFill. The fixture creates the control registry key, adds one card, runs
// its OS-independent init and points g_driver at the rig's driver globals, so commands that reach
// card 0 can find it; TearDown puts the previous g_driver back. Send builds the frame and hands it
// to SendBytes, which returns a Reply with the handler's return value, the handled flag, the bytes
// written, and the header's result and length. The tests then cover refused sizes, window bounds,
// register access, clock and pair status, TDM claims and the DMA block change.
constexpr ULONG kRead = 0xC211E04A;
constexpr ULONG kWrite = 0xC211E04E;
constexpr ULONG kReadUnlocked = 0xC211E062;
constexpr ULONG kWriteUnlocked = 0xC211E066;
constexpr std::uint8_t kFill = 0xA5;  // what the caller's buffer held before the request
// Four kFill bytes read as one word, so a payload word equal to this was never written by the
// handler.
constexpr std::int32_t kFilledWord = static_cast<std::int32_t>(0xA5A5A5A5);
constexpr const char* kControlKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control";

// Mirrors the handler's out-parameters plus the decoded response header; result and length stay 0
// unless the output buffer is long enough for ReadResponseHeader to yield a header.
struct Reply {
    // The handler's own return value: 1 in the cases where nothing answered (buffer below the
    // header, the mixer code), 0 whenever a command-group code reached it, taken or not.
    int returned = 0;
    BOOLEAN handled = FALSE;
    ULONG bytes = 0;
    std::int32_t result = 0;
    std::int32_t length = 0;
    std::vector<std::uint8_t> output;

    // Reads the word at payloadOffset past the 8-byte header, so Word(4) reads bytes 12 to 15; a
    // word beyond the buffer yields kFill as a single byte value (165), not kFilledWord.
    std::int32_t Word(std::size_t payloadOffset) const {
        return cvwire::ReadI32(output, cvwire::kResponseHeaderBytes + payloadOffset).value_or(kFill);
    }
};

class CommandHandlerTest : public CardRig {
protected:
    // Order matters: the rig must be up before the key is created, and the key must exist before
    // the card is added and initialised.
    void SetUp() override {
        CardRig::SetUp();
        // A fatal failure in the rig's own SetUp leaves nothing usable, so the rest is skipped.
        if (HasFatalFailure()) return;
        // TDM claims are kept under the system's control key, which every machine has.
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(kControlKey, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
        card_ = &AddCard("4444:09");
        ASSERT_EQ(InitOsIndependent(card_->instance), STATUS_SUCCESS);
        context_ = card_->instance.context;
        // Commands that concern card 0 find it through the driver-wide card list.
        savedDriver_ = g_driver;
        g_driver = &Driver();
    }
    void TearDown() override {
        // Restored before the rig tears down, so the global never points at the rig's driver while
        // it goes away.
        g_driver = savedDriver_;
        CardRig::TearDown();
    }

    // The frame is always 4 + paramBytes bytes, and parameter i lands at byte 4*(i+1) only if it
    // fits whole. For three parameters with paramBytes 11, the frame is 15 bytes: i=0 needs 8
    // bytes and i=1 needs 12, so both fit, but i=2 needs 16 and is dropped. This is how the n-1
    // cases lose their last word.
    static std::vector<std::uint8_t> Frame(std::int32_t command, const std::vector<std::int32_t>& params,
                                           std::size_t paramBytes) {
        std::vector<std::uint8_t> frame(4 + paramBytes, 0);
        cvwire::WriteI32(frame, 0, command);
        for (std::size_t i = 0; i < params.size() && 4 * (i + 1) + 4 <= frame.size(); ++i) {
            cvwire::WriteI32(frame, 4 * (i + 1), params[i]);
        }
        return frame;
    }

    // An empty frame or zero output length is passed as a null pointer rather than a pointer into
    // empty storage, and the kFill prefill makes any byte the handler left alone visible.
    Reply SendBytes(CardContext& context, ULONG code, std::vector<std::uint8_t> frame, ULONG outputLength) {
        Reply reply;
        reply.output.assign(outputLength, kFill);
        reply.returned = CardCommandHandler(context, code, frame.empty() ? nullptr : frame.data(),
                                            static_cast<ULONG>(frame.size()),
                                            outputLength == 0 ? nullptr : reply.output.data(), outputLength,
                                            reply.bytes, reply.handled);
        if (const auto header = cvwire::ReadResponseHeader(reply.output)) {
            reply.result = header->result;
            reply.length = header->length;
        }
        return reply;
    }
    // A frame of `command` with `params` (the rest of `paramBytes` zero).
    Reply Send(ULONG code, std::int32_t command, const std::vector<std::int32_t>& params, std::size_t paramBytes,
               ULONG outputLength) {
        return SendBytes(*context_, code, Frame(command, params, paramBytes), outputLength);
    }

    RigCard* card_ = nullptr;
    CardContext* context_ = nullptr;
    DriverGlobals* savedDriver_ = nullptr;
};

// The "taken but not done" outcome: the request is handled with return 0, the header says
// kCardBadArgument with no payload, and exactly the 8 header bytes count as written.
void ExpectNotDone(const Reply& reply, const std::string& what) {
    EXPECT_TRUE(reply.handled) << what;
    EXPECT_EQ(reply.returned, 0) << what;
    EXPECT_EQ(reply.result, kCardBadArgument) << what;
    EXPECT_EQ(reply.length, 0) << what;
    EXPECT_EQ(reply.bytes, 8u) << what;
}

TEST_F(CommandHandlerTest, FramesAndBuffersThatCannotCarryACommandAreNotTaken) {
    // Below the 8-byte header nothing is written and the chain's value says "no handler answered".
    Reply reply = Send(kRead, cvwire::cmd::kBoardIdentity, {}, 0, 7);
    EXPECT_FALSE(reply.handled);
    EXPECT_EQ(reply.returned, 1);
    EXPECT_EQ(reply.bytes, 0u);
    EXPECT_EQ(reply.output, std::vector<std::uint8_t>(7, kFill));
    // A zero output length passes a null buffer and is likewise not taken.
    reply = SendBytes(*context_, kRead, Frame(cvwire::cmd::kBoardIdentity, {}, 0), 0);
    EXPECT_FALSE(reply.handled);
    EXPECT_EQ(reply.returned, 1);

    // Every entry has a 64-byte buffer, so only the code, the frame or the command decides that no
    // handler takes it.
    const struct {
        const char* what;
        ULONG code;
        std::vector<std::uint8_t> frame;
    } untaken[] = {
        {"no command word", kRead, {1, 0, 0}},
        {"empty frame", kWrite, {}},
        {"command 1 read", kRead, Frame(1, {}, 172)},
        {"command 1 write", kWrite, Frame(1, {}, 172)},
        {"command 1 unlocked", kWriteUnlocked, Frame(1, {}, 172)},
        {"unknown command", kRead, Frame(99, {}, 8)},
        {"read command on the write group", kWrite, Frame(cvwire::cmd::kBoardIdentity, {}, 0)},
        {"write command on the read group", kRead, Frame(cvwire::cmd::kTdmClaim, {0, 1}, 8)},
        {"command 100 on the read group", kReadUnlocked, Frame(cvwire::cmd::kCommand100, {}, 0)},
        {"a mixer code", 0xC211E042, Frame(cvwire::cmd::kBoardIdentity, {}, 0)},
    };
    for (const auto& c : untaken) {
        reply = SendBytes(*context_, c.code, c.frame, 64);
        EXPECT_FALSE(reply.handled) << c.what;
        // Only the mixer code returns 1 here; the command-group codes return 0 even though none of
        // them took the frame.
        EXPECT_EQ(reply.returned, c.code == 0xC211E042 ? 1 : 0) << c.what;
        EXPECT_EQ(reply.bytes, 0u) << c.what;
        // The header is checked only for the command-group codes.
        if (c.code != 0xC211E042) {
            // The caller still reads "not done" in its buffer.
            EXPECT_EQ(reply.result, kCardBadArgument) << c.what;
            EXPECT_EQ(reply.length, 0) << c.what;
        }
    }
}

// Every command at its smallest accepted sizes is done; one byte less of parameters or of payload capacity is
// taken but not done. The unlocked codes answer like the locked ones.
TEST_F(CommandHandlerTest, EveryCommandChecksItsSizesAndStaysHandledWhenRefused) {
    // capacity counts payload bytes past the 8-byte header; commands that answer no payload take
    // capacity 0 and need only the header.
    const struct {
        const char* what;
        ULONG code;
        std::int32_t command;
        std::vector<std::int32_t> params;
        std::size_t paramBytes;  // n
        std::size_t capacity;    // m
        bool paramsChecked;      // n one byte short is refused
        bool capacityChecked;    // m one byte short is refused
        std::int32_t length;     // payload length when done
    } cases[] = {
        {"2 clock list", kRead, 2, {}, 0, 9220, false, true, 9220},
        {"8 clock states", kReadUnlocked, 8, {}, 0, 912, false, true, 912},
        {"13 read", kRead, 13, {}, 0, 12, false, true, 12},
        {"14 read", kRead, 14, {0, 0x80, 2}, 12, 268, true, true, 268},
        {"15 read window", kReadUnlocked, 15, {1, 0x80}, 12, 12, true, true, 12},
        {"15 read slot", kRead, 15, {0, 0x84}, 12, 12, true, true, 12},
        {"17 read", kRead, 17, {}, 0, 4, false, true, 4},
        {"32 identity", kRead, 32, {}, 0, 20, false, true, 20},
        {"11 pair status", kWrite, 11, {1, 0, 0}, 16, 16, true, true, 16},
        {"12 stream status", kWriteUnlocked, 12, {0, 1, 0}, 40, 40, true, true, 40},
        {"14 write", kWrite, 14, {0, 0xA8, 1, 0x5}, 268, 0, true, false, 0},
        {"15 write", kWriteUnlocked, 15, {0, 0xA8, 0x3}, 12, 0, true, false, 0},
        {"17 write", kWrite, 17, {2}, 4, 0, true, false, 0},
        {"68 owned", kWrite, 68, {3}, 8, 8, true, true, 8},
        {"69 release", kWrite, 69, {3, 0}, 8, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        // For the clock list this is 8 + 9220 = 9228 bytes, the smallest buffer that command
        // accepts.
        const ULONG out = static_cast<ULONG>(8 + c.capacity);
        Reply reply = Send(c.code, c.command, c.params, c.paramBytes, out);
        EXPECT_TRUE(reply.handled) << c.what;
        EXPECT_EQ(reply.returned, 0) << c.what;
        EXPECT_EQ(reply.result, kCardGood) << c.what;
        EXPECT_EQ(reply.length, c.length) << c.what;
        // Bytes written are always the header plus the reported payload, so 20 for the 12-byte
        // answer of 13 read.
        EXPECT_EQ(reply.bytes, static_cast<ULONG>(8 + c.length)) << c.what;
        if (c.paramsChecked) {
            // One byte fewer makes Frame drop the last parameter word, so the handler sees a frame
            // shorter than the command needs.
            ExpectNotDone(Send(c.code, c.command, c.params, c.paramBytes - 1, out), std::string(c.what) + " n-1");
        }
        if (c.capacityChecked) {
            ExpectNotDone(Send(c.code, c.command, c.params, c.paramBytes, out - 1), std::string(c.what) + " m-1");
        }
    }
    // The clock list does not fit a 4000-byte buffer.
    ExpectNotDone(Send(kRead, 2, {}, 0, 4000), "2 in 4000 bytes");
}

TEST_F(CommandHandlerTest, WindowCommandsStayInsideTheOneRegisterWindow) {
    const ULONG windowLength = card_->instance.memoryWindows[0].length;
    // The last aligned word offset: with a 0x1000-byte window this would be 0xFFC, and a count of
    // 2 from there would end at 0x1004, past the window.
    const auto last = static_cast<std::int32_t>(windowLength - 4);
    // The 268-byte read payload is 3 echoed words plus 64 data words (12 + 64*4), which is why a
    // count of 65 is refused.
    const struct {
        const char* what;
        std::vector<std::int32_t> params;  // window, offset, count
    } refused[] = {
        {"count 65", {0, 0, 65}},
        {"negative count", {0, 0, -1}},
        {"window 1", {1, 0, 1}},
        {"negative offset", {0, -4, 1}},
        {"unaligned offset", {0, 0x82, 1}},
        {"past the end", {0, last, 2}},
        {"far past the end", {0, 0x7FFFFFFC, 64}},
    };
    for (const auto& c : refused) {
        // The read gets full payload capacity and the write gets full parameter bytes, so only the
        // window check can refuse these.
        ExpectNotDone(Send(kRead, 14, c.params, 12, 8 + 268), std::string("read ") + c.what);
        ExpectNotDone(Send(kWrite, 14, c.params, 268, 8), std::string("write ") + c.what);
    }
    // For command 15, selector 1 reads the window by byte offset and selector 0 reads a register
    // slot; an offset equal to the length is the first byte outside.
    ExpectNotDone(Send(kRead, 15, {1, static_cast<std::int32_t>(windowLength)}, 12, 20), "15 past the end");
    ExpectNotDone(Send(kRead, 15, {1, 0x81}, 12, 20), "15 unaligned");
    ExpectNotDone(Send(kRead, 15, {0, 0x200}, 12, 20), "15 no slot there");
    ExpectNotDone(Send(kRead, 15, {2, 0x84}, 12, 20), "15 selector 2");
    // Command 15 writes only register slots, so selector 1 is refused on the write group.
    ExpectNotDone(Send(kWrite, 15, {1, 0xA8, 7}, 12, 8), "15 write to the window");
    ExpectNotDone(Send(kWrite, 15, {0, 0x200, 7}, 12, 8), "15 write no slot");

    // The last word of the window is inside it.
    EXPECT_EQ(Send(kRead, 14, {0, last, 1}, 12, 8 + 268).result, kCardGood);
}

TEST_F(CommandHandlerTest, WindowWordsAndRegistersAreReadAndWritten) {
    // Write two words at 0xA8 and 0xAC through command 14, then read them back with 14 and 15.
    Reply reply = Send(kWrite, 14, {0, 0xA8, 2, 0x0000000F, 0x00000008}, 268, 8);
    EXPECT_EQ(reply.result, kCardGood);
    // Expected values come from the board's own readback, not from the written 0xF and 0x8.
    const cvboard::BoardState state = card_->board->Board().State();
    EXPECT_EQ(state.Stored(0xA8), cvboard::Board::Peek(state, 0xA8));
    const std::uint32_t expectedA8 = cvboard::Board::Peek(state, 0xA8);
    const std::uint32_t expectedAc = cvboard::Board::Peek(state, 0xAC);

    // The read answer echoes window, offset and count in its first three words, and data starts at
    // payload byte 12.
    reply = Send(kRead, 14, {0, 0xA8, 2}, 12, 8 + 268);
    ASSERT_EQ(reply.result, kCardGood);
    EXPECT_EQ(reply.Word(0), 0);
    EXPECT_EQ(reply.Word(4), 0xA8);
    EXPECT_EQ(reply.Word(8), 2);
    EXPECT_EQ(static_cast<std::uint32_t>(reply.Word(12)), expectedA8);
    EXPECT_EQ(static_cast<std::uint32_t>(reply.Word(16)), expectedAc);
    EXPECT_EQ(reply.Word(20), 0);  // words past the count are cleared
    EXPECT_EQ(reply.Word(264), 0);

    // A selector-1 read returns its value in the third word.
    reply = Send(kRead, 15, {1, 0xA8}, 12, 20);
    EXPECT_EQ(static_cast<std::uint32_t>(reply.Word(8)), expectedA8);

    // Command 15 writes a register slot: shadow and register. Slot 0x84 is the control register.
    reply = Send(kWrite, 15, {0, 0xA8, 0x5}, 12, 8);
    EXPECT_EQ(reply.result, kCardGood);
    // The context's shadow of the slot and the last value written to the register both hold 5.
    EXPECT_EQ(RegisterSlotShadow(*context_, kSlotAesMasks), 0x5u);
    EXPECT_EQ(WritesAt(*card_, 0xA8).back(), 0x5u);
    reply = Send(kRead, 15, {0, 0xA8}, 12, 20);
    EXPECT_EQ(reply.Word(0), 0);
    EXPECT_EQ(reply.Word(4), 0xA8);
    EXPECT_EQ(reply.Word(8), 0x5);
}

TEST_F(CommandHandlerTest, CardWordsAndIdentityAreAnswered) {
    // The identity payload is five words in the order vendor, device, revision, build, edition.
    Reply reply = Send(kRead, 32, {}, 0, 8 + 20);
    const BoardIdentity& identity = card_->instance.identity;
    EXPECT_EQ(static_cast<ULONG>(reply.Word(0)), identity.vendor);
    EXPECT_EQ(static_cast<ULONG>(reply.Word(4)), identity.device);
    EXPECT_EQ(static_cast<ULONG>(reply.Word(8)), identity.revision);
    EXPECT_EQ(static_cast<ULONG>(reply.Word(12)), identity.build);
    EXPECT_EQ(static_cast<ULONG>(reply.Word(16)), identity.edition);

    // 0x21 is answered as 0x20, so the reported block count is not the raw field.
    context_->dmaNumBlocks = 0x21;
    context_->acceptAnyRevId = 1;
    context_->dmaLoopback = 0;
    reply = Send(kRead, 13, {}, 0, 8 + 12);
    EXPECT_EQ(reply.Word(0), 0x20);
    EXPECT_EQ(reply.Word(4), 1);
    EXPECT_EQ(reply.Word(8), 0);

    // The default clock source written through command 17 lands in the stored config block and
    // reads back unchanged.
    EXPECT_EQ(Send(kWrite, 17, {3}, 4, 8).result, kCardGood);
    EXPECT_EQ(context_->storedBlock->get(cvwire::cfg::kAsioDefClkSrc), 3u);
    reply = Send(kRead, 17, {}, 0, 8 + 4);
    EXPECT_EQ(reply.Word(0), 3);

    // The hardware ID comes as the property's wide string list in a 512-byte payload.
    reply = Send(kRead, 19, {}, 0, 8 + 512);
    ASSERT_EQ(reply.result, kCardGood);
    EXPECT_EQ(reply.length, 512);
    const std::string id = card_->board->Board().HardwareId();
    std::string first;
    // Starts past the header and takes the low byte of each two-byte unit, stopping at the first
    // unit whose low byte is zero, so only the list's first string is compared.
    for (std::size_t i = 8; i + 1 < reply.output.size() && reply.output[i] != 0; i += 2) {
        first.push_back(static_cast<char>(reply.output[i]));
    }
    EXPECT_EQ(first, id);
    ExpectNotDone(Send(kRead, 19, {}, 0, 8 + 511), "19 m-1");

    // Without a card 0 the commands that read it are not done.
    g_driver = nullptr;
    ExpectNotDone(Send(kRead, 13, {}, 0, 8 + 12), "13 without card 0");
    ExpectNotDone(Send(kRead, 17, {}, 0, 8 + 4), "17 read without card 0");
    ExpectNotDone(Send(kWrite, 17, {1}, 4, 8), "17 write without card 0");
}

TEST_F(CommandHandlerTest, TheClockStatesReportTheModeBitsTheSourceAndLockedSources) {
    // Mode 0x7 is answered as 3 in word 0; word 1 carries the group's current source.
    WriteRegisterSlot(*context_, kSlotClockMode, 0x7);
    ClockSource& aes = *context_->clockSources[2];
    aes.lockState = kClockLocked;
    aes.measuredRate = 48000;
    SwitchSource(*context_->syncGroup, 2, FALSE);
    ASSERT_EQ(context_->syncGroup->currentSource, 2);
    Reply reply = Send(kRead, 8, {}, 0, 8 + 912);
    ASSERT_EQ(reply.result, kCardGood);
    EXPECT_EQ(reply.Word(0), 3);
    EXPECT_EQ(reply.Word(4), 2);
    namespace layout = cvwire::cmd_layout;
    for (int source = 0; source < 5; ++source) {
        // Source records start at payload byte 16 and are 56 bytes each, so five sources end at
        // byte 296, well inside the 912-byte payload.
        const std::size_t record = 16 + 56 * static_cast<std::size_t>(source);
        // The internal source is not watched, so it counts as locked; the AES source serves the group.
        EXPECT_EQ(reply.Word(record), source == 0 || source == 2 ? 1 : 0) << source;
        EXPECT_EQ(reply.Word(record + 4), source == 2 ? 48000 : 0) << source;
        const ClockSource& s = *context_->clockSources[source];
        EXPECT_EQ(reply.Word(record + layout::kClockStatusMinimum), static_cast<std::int32_t>(s.minimumRate)) << source;
        EXPECT_EQ(reply.Word(record + layout::kClockStatusMaximum), static_cast<std::int32_t>(s.maximumRate)) << source;
        EXPECT_EQ(reply.Word(record + layout::kClockStatusLock), s.lockState) << source;
        EXPECT_EQ(reply.Word(record + layout::kClockStatusSelected), source == 2 ? 1 : 0) << source;
        // The query marks every source as seen.
        EXPECT_EQ(s.seen, 1) << source;
    }
    EXPECT_EQ(reply.Word(16 + layout::kClockStatusMeasuredRate + 2 * 56), 48000);
    EXPECT_EQ(reply.Word(16 + 5 * 56), kFilledWord);  // the rest of the payload is not written
}

TEST_F(CommandHandlerTest, PairAndStreamStatusSelectAPairByInterfaceListAndPosition) {
    // Interface 1, list 0, position 0 is this pair, matching the parameters {1, 0, 0} below.
    ChannelPair* aesInput = context_->groups[1].record[0];
    ASSERT_NE(aesInput, nullptr);
    aesInput->converterActive = 1;
    Reply reply = Send(kWrite, 11, {1, 0, 0}, 16, 8 + 16);
    EXPECT_EQ(reply.Word(12), 2);
    EXPECT_EQ(reply.Word(0), kFilledWord);  // words 0-2 are the caller's

    reply = Send(kWrite, 11, {0, 1, 0}, 16, 8 + 16);  // analog output: no status
    EXPECT_EQ(reply.Word(12), 0);

    const struct {
        const char* what;
        std::vector<std::int32_t> params;
    } missing[] = {{"interface 4", {4, 0, 0}}, {"interface -1", {-1, 0, 0}}, {"list 2", {0, 2, 0}},
                   {"position past the list", {0, 0, 4}}, {"negative position", {0, 0, -1}}};
    for (const auto& c : missing) {
        ExpectNotDone(Send(kWrite, 11, c.params, 16, 8 + 16), std::string("11 ") + c.what);
        ExpectNotDone(Send(kWrite, 12, c.params, 40, 8 + 40), std::string("12 ") + c.what);
    }

    // This pair exists but carries no stream, so its stream words are zero and the engine word
    // reads stopped.
    reply = Send(kWrite, 12, {3, 1, 3}, 40, 8 + 40);
    EXPECT_EQ(reply.Word(12), 0);  // no stream on the pair
    EXPECT_EQ(reply.Word(16), 0);
    EXPECT_EQ(reply.Word(36), kEngineStopped);
}

TEST_F(CommandHandlerTest, TdmCommandsClaimReleaseAndPassTheClaimResultThrough) {
    RigCard& other = AddCard("4444:09");
    ASSERT_EQ(InitOsIndependent(other.instance), STATUS_SUCCESS);
    CardContext& second = *other.instance.context;

    // Claiming channel 5 sets bit 5 of the card's claim mask, so the mask becomes 0x20.
    EXPECT_EQ(Send(kWrite, 69, {5, 1}, 8, 8).result, kTdmClaimDone);
    EXPECT_EQ(context_->tdmClaimMask, 1u << 5);
    // Command 68 answers ownership in its second word and leaves the first as the caller's.
    Reply reply = Send(kWrite, 68, {5}, 8, 8 + 8);
    EXPECT_EQ(reply.Word(4), 1);
    EXPECT_EQ(reply.Word(0), kFilledWord);

    // The same channel is already held by the first card, so the second card's claim is handled,
    // but the claim result comes back in the header with no payload.
    reply = SendBytes(second, kWrite, Frame(69, {5, 1}, 8), 8);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.result, kTdmClaimOtherCard);
    EXPECT_EQ(reply.length, 0);
    EXPECT_EQ(SendBytes(second, kWrite, Frame(68, {5}, 8), 16).Word(4), 0);

    EXPECT_EQ(Send(kWrite, 69, {5, 0}, 8, 8).result, kTdmClaimDone);
    EXPECT_EQ(context_->tdmClaimMask, 0u);
    // An out-of-range channel on 69 is still done, with the claim result passed through, while 68
    // refuses the same channel outright.
    EXPECT_EQ(Send(kWrite, 69, {32, 1}, 8, 8).result, kTdmClaimBadChannel);
    ExpectNotDone(Send(kWrite, 68, {32}, 8, 16), "68 channel 32");
    ExpectNotDone(Send(kWrite, 68, {-1}, 8, 16), "68 channel -1");
}

TEST_F(CommandHandlerTest, TheDmaBlockChangeStoresItsThreeValuesInEveryCard) {
    RigCard& other = AddCard("4444:09");
    ASSERT_EQ(InitOsIndependent(other.instance), STATUS_SUCCESS);
    // One write reaches every card, and each card stores the values in both its working and stored
    // blocks.
    EXPECT_EQ(Send(kWrite, 13, {32, 1, 1}, 12, 8).result, kCardGood);
    for (CardContext* context : {context_, other.instance.context}) {
        for (const cvwire::ConfigBlock* block : {&context->workingBlock, context->storedBlock}) {
            EXPECT_EQ(block->get(cvwire::cfg::kDmaNumBlocks), 32u);
            EXPECT_EQ(block->get(cvwire::cfg::kAcceptAnyRevId), 1u);
            EXPECT_EQ(block->get(cvwire::cfg::kDmaLoopback), 1u);
        }
        EXPECT_EQ(context->acceptAnyRevId, 1);
    }
    Reply reply = Send(kRead, 13, {}, 0, 8 + 12);
    EXPECT_EQ(reply.Word(0), 32);
    EXPECT_EQ(reply.Word(4), 1);
    EXPECT_EQ(reply.Word(8), 1);

    // A size that leaves the ring without a frame changes nothing.
    ExpectNotDone(Send(kWrite, 13, {1, 0, 0}, 12, 8), "13 with block size 1");
    // The refused change leaves the values from the earlier write in place.
    EXPECT_EQ(context_->workingBlock.get(cvwire::cfg::kDmaNumBlocks), 32u);
    EXPECT_EQ(context_->workingBlock.get(cvwire::cfg::kDmaLoopback), 1u);
}

TEST_F(CommandHandlerTest, FixedAnswersOfTheWriteGroup) {
    // These commands are refused on the write group even with a 64-byte buffer.
    for (const std::int32_t command : {23, 25, 26}) {
        ExpectNotDone(Send(kWrite, command, {}, 0, 64), "command " + std::to_string(command));
    }
    // Command 100 is taken only on the unlocked write code, where it answers its fixed result with
    // no payload; the read group does not take it.
    const Reply reply = Send(kWriteUnlocked, 100, {}, 0, 8);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.result, cvwire::kResultCommand100);
    EXPECT_EQ(reply.length, 0);
}

}  // namespace
}  // namespace corvelmk::testing
