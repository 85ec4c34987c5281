// The driver command client against the real driver on a machine in virtual time, reached in this process
// through the card's control device: the bytes each wrapper sends, the sizes of its buffers, what it copies back
// and the results it returns; -49 from every wrapper when the request fails; and, from a device that answers as
// the test says, the cutting of responses that claim more or less than the caller's buffer.
#include "panel/core/client/driver_client.h"

#include "board/register_map.h"
#include "driver/testing/driver_machine_test_base.h"
#include "shared/command_frame.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"
#include "shared/mixer_param.h"
#include "tvcoreif/testing/kernel_channel.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tcif::testing::RecordingChannel;
using tcif::testing::ScriptedChannel;

// Reads a 32-bit value at a byte offset; the optional is dereferenced without a check, so the
// offset must lie inside the bytes.
std::int32_t I32(std::span<const std::uint8_t> bytes, std::size_t offset) { return *cvwire::ReadI32(bytes, offset); }

// Builds a request body from 32-bit words, four bytes each in the order StoreI32 writes them;
// Words({32}) is four bytes.
std::vector<std::uint8_t> Words(std::initializer_list<std::int32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t at = 0;
    for (std::int32_t w : words) {
        cvwire::StoreI32(std::span<std::uint8_t, 4>(bytes.data() + at, 4), w);
        at += 4;
    }
    return bytes;
}

// A record the way the core interface builds one, around a given channel.
struct Card {
    // record.Info points at this object's own info, so a Card must stay where it was built; the
    // fixture holds it through a unique_ptr.
    explicit Card(tcif::DeviceChannel* channel) {
        info.DeviceHandle = channel;
        record.Info = &info;
    }
    tcif::DeviceInfo info;
    tcif::HardwareRecord record;
};

class DriverClientTest : public corvelmk::testing::DriverMachineTest {
protected:
    // A fatal failure in the base setup leaves no machine, so nothing else is plugged or opened.
    void SetUp() override {
        DriverMachineTest::SetUp();
        if (HasFatalFailure()) return;
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        device_ = tcif::testing::OpenKernelChannel("\\DosDevices\\corvelmkCrd000");
        ASSERT_NE(device_, nullptr);
        // The recorder sits between the wrappers and the real device, so each request is sent on
        // and also kept in sent.
        recorder_ = std::make_unique<RecordingChannel>(device_.get());
        card_ = std::make_unique<Card>(recorder_.get());
    }
    void TearDown() override {
        // Torn down in reverse order of who points at whom: the card uses the recorder, and the
        // recorder uses the device. Only then is the machine stopped and asked for requests still
        // outstanding.
        card_.reset();
        recorder_.reset();
        device_.reset();
        if (machine_) {
            const cvhost::StopReport stopped = machine_->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
    }

    const tcif::HardwareRecord& hw() const { return card_->record; }
    // Calls back() on sent, so it must follow at least one request.
    const tcif::testing::SentRequest& Last() const { return recorder_->sent.back(); }

    std::unique_ptr<tcif::DeviceChannel> device_;
    std::unique_ptr<RecordingChannel> recorder_;
    std::unique_ptr<Card> card_;
};

// Reads the block, changes the default rate from 44100 to 48000, checks that the driver allows
// changes, writes the block back, and reads it again to see the new rate stored.
TEST_F(DriverClientTest, TheConfigurationBlockGoesBothWays) {
    std::vector<std::uint8_t> block(cvwire::kConfigBlockSize, 0);
    ASSERT_TRUE(cvpanel::ReadConfigBlock(hw(), block));
    EXPECT_EQ(Last().code, 0xC211E00Cu);
    EXPECT_TRUE(Last().input.empty());
    EXPECT_EQ(Last().outputLength, 920u);
    EXPECT_EQ(I32(block, cvwire::cfg::kClockMode.offset), 2);
    EXPECT_EQ(I32(block, cvwire::cfg::kDefaultRate.offset), 44100);

    cvwire::StoreI32(std::span<std::uint8_t, 4>(block.data() + cvwire::cfg::kDefaultRate.offset, 4), 48000);
    EXPECT_EQ(cvpanel::QueryConfigurable(hw()), 1) << "no stream is open: the settings may change";
    EXPECT_EQ(Last().code, 0xC211E008u);
    EXPECT_EQ(Last().outputLength, 4u);
    ASSERT_TRUE(cvpanel::WriteConfigBlock(hw(), block));
    EXPECT_EQ(Last().code, 0xC211E010u);
    EXPECT_EQ(Last().input, block);
    EXPECT_EQ(Last().outputLength, 0u);
    std::vector<std::uint8_t> again(cvwire::kConfigBlockSize, 0);
    ASSERT_TRUE(cvpanel::ReadConfigBlock(hw(), again));
    EXPECT_EQ(I32(again, cvwire::cfg::kDefaultRate.offset), 48000);
}

// The buffers are filled with 0xEE or sentinel words so that bytes left uncopied would show. For
// the write of command 13, 12 argument bytes give 16 bytes in and a 20-byte response, which is the
// 8-byte header plus 12.
TEST_F(DriverClientTest, CommandsSendTheirNumberAndArgumentsAndCopyBackThePayload) {
    // Command 32: the board identity, read with nothing but the command number.
    std::vector<std::uint8_t> identity(cvwire::cmd_size::kBoardIdentity, 0xEE);
    EXPECT_EQ(cvpanel::ReadCommand(hw(), cvwire::cmd::kBoardIdentity, identity), 1);
    EXPECT_EQ(Last().code, 0xC211E04Au);
    EXPECT_EQ(Last().input, Words({32}));
    EXPECT_EQ(Last().outputLength, 28u);
    EXPECT_EQ(static_cast<std::uint32_t>(I32(identity, 4)), tcif::kProductCorvelMk) << "the device id as the product id";

    // Command 13 written, then read back: 4 + 12 bytes out, the answer in the read's buffer.
    const std::vector<std::uint8_t> dma = Words({32, 0, 0});
    EXPECT_EQ(cvpanel::WriteCommand(hw(), cvwire::cmd::kDmaBlock, dma), 1);
    EXPECT_EQ(Last().code, 0xC211E04Eu);
    EXPECT_EQ(Last().input, Words({13, 32, 0, 0}));
    EXPECT_EQ(Last().outputLength, 20u);
    std::vector<std::uint8_t> read(12, 0);
    EXPECT_EQ(cvpanel::ReadCommand(hw(), cvwire::cmd::kDmaBlock, read), 1);
    EXPECT_EQ(I32(read, 0), 32);

    // Command 11 reads back into the caller's buffer what the driver answers for the pair it names.
    std::vector<std::uint8_t> pair = Words({0, 1, 0, 0x7777});
    EXPECT_EQ(cvpanel::WriteCommandReadBack(hw(), cvwire::cmd::kPairStatus, pair), 1);
    EXPECT_EQ(Last().input, Words({11, 0, 1, 0, 0x7777}));
    // Word 3 of the buffer starts as 0x7777 and is expected to be overwritten by the driver's
    // answer.
    EXPECT_NE(I32(pair, 12), 0x7777) << "the pair's status word came back";

    // The driver's own results pass through: an unknown command is "not done".
    std::vector<std::uint8_t> none(8, 0);
    EXPECT_EQ(cvpanel::ReadCommand(hw(), 99, none), cvwire::kResultNotDone);
    EXPECT_EQ(cvpanel::WriteCommand(hw(), cvwire::cmd::kCommand100, none), cvwire::kResultCommand100);
}

// Each case traced: 300 bytes written sends the number plus the first 268 argument bytes, yet asks
// for a 308-byte response (300 + 8). A read of 20000 sends only the number and asks for 12600 + 8
// bytes; a read of 912 asks for 920. The wrappers' results are ignored here; only the recorded
// sizes count.
TEST_F(DriverClientTest, BufferLengthsDecideTheRequestAndResponseSizes) {
    const struct {
        const char* what;
        bool write;
        std::size_t length;
        std::size_t input;
        std::size_t output;
    } cases[] = {
        {"write, 300 bytes", true, 300, 4 + 268, 308},
        {"write, 268 bytes", true, 268, 4 + 268, 276},
        {"write, nothing", true, 0, 4, 8},
        {"read, 20000 bytes", false, 20000, 4, 12608},
        {"read, 12600 bytes", false, 12600, 4, 12608},
        {"read, 912 bytes", false, 912, 4, 920},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> buffer(c.length, 0x11);
        if (c.write) {
            cvpanel::WriteCommand(hw(), cvwire::cmd::kCommand100, buffer);
        } else {
            cvpanel::ReadCommand(hw(), cvwire::cmd::kClockStates, buffer);
        }
        EXPECT_EQ(Last().input.size(), c.input);
        EXPECT_EQ(Last().outputLength, c.output);
    }
    // With arguments, a read sends at most 268 of them too.
    std::vector<std::uint8_t> big(400, 0x22);
    // With 400 argument bytes, 268 are sent, so input byte 271 is argument byte 267 and still
    // 0x22; the response is 400 + 8 bytes.
    cvpanel::ReadCommandWithArgs(hw(), cvwire::cmd::kClockStates, big);
    EXPECT_EQ(Last().input.size(), 272u);
    EXPECT_EQ(Last().input[271], 0x22);
    EXPECT_EQ(Last().outputLength, 408u);
}

// Both directions use command 15. The second word is 1 on the read and 0 on the write; the value
// read must match the register as the simulated board holds it.
TEST_F(DriverClientTest, RegistersTravelAsCommand15) {
    std::int32_t value = -1;
    EXPECT_EQ(cvpanel::ReadRegister(hw(), static_cast<std::int32_t>(cvboard::reg::kSpare), value), 1);
    EXPECT_EQ(Last().code, 0xC211E04Au);
    EXPECT_EQ(Last().input, Words({15, 1, static_cast<std::int32_t>(cvboard::reg::kSpare), 0}));
    EXPECT_EQ(static_cast<std::uint32_t>(value), cvboard::Board::Peek(machine_->BoardIn(0)->State(), cvboard::reg::kSpare));

    // 12 bytes of arguments after the number give a 20-byte response, the same rule the commands
    // follow.
    cvpanel::WriteRegister(hw(), 0x84, 0x1234);
    EXPECT_EQ(Last().code, 0xC211E04Eu);
    EXPECT_EQ(Last().input, Words({15, 0, 0x84, 0x1234}));
    EXPECT_EQ(Last().outputLength, 20u);
}

TEST_F(DriverClientTest, ParametersAreSetAndReadBack) {
    namespace p = cvwire::mixparam;
    // The set sends a 0 word before module, channel, parameter, subindex and value, and expects
    // only an 8-byte answer. The get sends the same words without the value and must read back
    // 0x4000.
    EXPECT_EQ(cvpanel::SetParameter(hw(), 0, 5, p::kChnGain, 0, 0x4000), 1);
    EXPECT_EQ(Last().code, 0xC211E046u);
    EXPECT_EQ(Last().input, Words({0, 0, 5, p::kChnGain, 0, 0x4000}));
    EXPECT_EQ(Last().outputLength, 8u);
    std::int32_t value = 0;
    EXPECT_EQ(cvpanel::GetParameter(hw(), 0, 5, p::kChnGain, 0, value), 1);
    EXPECT_EQ(Last().code, 0xC211E042u);
    EXPECT_EQ(Last().input, Words({0, 0, 5, p::kChnGain, 0}));
    EXPECT_EQ(value, 0x4000);
    // An address the table does not have: the driver's -10 comes through.
    EXPECT_EQ(cvpanel::GetParameter(hw(), 1, 0, 1, 0, value), cvwire::kResultNotDone);
}

// Word 7 of the first channel record sits 28 bytes into the records. The block then goes through
// attach, read and release in that order, each sending and getting back the whole block.
TEST_F(DriverClientTest, MeterRequestsExchangeTheWholeBlock) {
    std::array<std::uint8_t, cvwire::kMeterBlockSize> block{};
    // Subscribe the first channel record (word 7 > 0).
    cvwire::StoreI32(std::span<std::uint8_t, 4>(block.data() + cvwire::kMeterRecordsOffset + 28, 4), 1);
    EXPECT_EQ(cvpanel::MeterAttach(hw(), block), 1);
    EXPECT_EQ(Last().code, 0xC211E05Eu);
    EXPECT_EQ(Last().input.size(), cvwire::kMeterBlockSize);
    EXPECT_EQ(Last().outputLength, cvwire::kMeterBlockSize);
    EXPECT_EQ(cvpanel::MeterRead(hw(), block), 1);
    EXPECT_EQ(Last().code, 0xC211E05Au);
    EXPECT_EQ(cvpanel::MeterRelease(hw(), block), 1);
    EXPECT_EQ(Last().code, 0xC211E056u);
}

// After Disconnect every request fails. The 0x5A bytes and the 77 show that no wrapper writes into
// the caller's buffer or value on failure.
TEST_F(DriverClientTest, EveryWrapperGivesMinus49WhenTheRequestFails) {
    recorder_->Disconnect();  // the card went away
    std::vector<std::uint8_t> buffer(16, 0x5A);
    std::array<std::uint8_t, cvwire::kMeterBlockSize> block{};
    std::int32_t value = 77;
    const std::pair<const char*, std::function<std::int32_t()>> wrappers[] = {
        {"ReadCommand", [&] { return cvpanel::ReadCommand(hw(), 8, buffer); }},
        {"ReadCommandWithArgs", [&] { return cvpanel::ReadCommandWithArgs(hw(), 8, buffer); }},
        {"WriteCommand", [&] { return cvpanel::WriteCommand(hw(), 13, buffer); }},
        {"WriteCommandReadBack", [&] { return cvpanel::WriteCommandReadBack(hw(), 11, buffer); }},
        {"ReadRegister", [&] { return cvpanel::ReadRegister(hw(), 0, value); }},
        {"WriteRegister", [&] { return cvpanel::WriteRegister(hw(), 0, 1); }},
        {"GetParameter", [&] { return cvpanel::GetParameter(hw(), 0, 0, 1, 0, value); }},
        {"SetParameter", [&] { return cvpanel::SetParameter(hw(), 0, 0, 1, 0, 1); }},
        {"MeterRelease", [&] { return cvpanel::MeterRelease(hw(), block); }},
        {"MeterRead", [&] { return cvpanel::MeterRead(hw(), block); }},
        {"MeterAttach", [&] { return cvpanel::MeterAttach(hw(), block); }},
    };
    for (const auto& [name, call] : wrappers) EXPECT_EQ(call(), cvpanel::kRequestFailed) << name;
    // The count is taken before the two calls below, so it covers only the eleven wrappers and
    // shows that each tried exactly once.
    EXPECT_EQ(recorder_->sent.size(), std::size(wrappers)) << "each tried its request once";
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(16, 0x5A)) << "nothing copied back";
    EXPECT_EQ(value, 77) << "the caller's value stays";
    EXPECT_FALSE(cvpanel::ReadConfigBlock(hw(), buffer));
    try {
        cvpanel::QueryConfigurable(hw());
        ADD_FAILURE() << "a failed query raises";
    } catch (const cvpanel::EDriverError& e) {
        EXPECT_STREQ(e.what(), "tvdrvifc_Configurable: Kernel Driver Communication FAILED.");
    }
}

// A record with no device info gives handle 0. ReadOut and WriteIn refuse both the invalid handle
// and null, and ReadCommand reports the same failure as a failed request.
TEST(DriverClientHandles, ARecordWithoutAHandleSendsNothingBuffered) {
    tcif::HardwareRecord bare;  // no device info: handle 0
    std::vector<std::uint8_t> buffer(cvwire::kConfigBlockSize, 0);
    EXPECT_FALSE(cvpanel::ReadConfigBlock(bare, buffer));
    EXPECT_FALSE(cvpanel::ReadOut(tcif::kInvalidHandle, 0xC211E00C, buffer));
    EXPECT_FALSE(cvpanel::WriteIn(nullptr, 0xC211E010, buffer));
    EXPECT_EQ(cvpanel::ReadCommand(bare, 8, buffer), cvpanel::kRequestFailed);
}

// Responses as a device might give them: the claimed payload length decides the copy, cut to the caller's buffer.
TEST(DriverClientResponses, TheClaimedLengthIsCutToTheCallersBuffer) {
    std::int32_t claimed = 0;
    // The scripted device fills the whole response with 0xA0 + i % 16, puts result 7 and the
    // claimed length in the header, and reports the full buffer as written.
    ScriptedChannel device([&](std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> output,
                               std::uint32_t& bytes) {
        for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
        cvwire::WriteResponseHeader(output, {7, claimed});
        bytes = static_cast<std::uint32_t>(output.size());
        return 0u;
    });
    Card card(&device);
    const struct {
        std::int32_t claimed;
        std::size_t copied;
    } cases[] = {{0, 0}, {-5, 0}, {3, 3}, {10, 10}, {1000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        claimed = c.claimed;
        std::vector<std::uint8_t> buffer(10, 0);
        EXPECT_EQ(cvpanel::ReadCommand(card.record, 8, buffer), 7) << "the driver's result either way";
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < c.copied ? static_cast<std::uint8_t>(0xA0 + (i + 8) % 16) : 0) << i;
        }
    }
    // A read with more room than a response can hold copies at most 12600 bytes.
    claimed = 20000;
    std::vector<std::uint8_t> huge(20000, 0);
    EXPECT_EQ(cvpanel::ReadCommand(card.record, 2, huge), 7);
    EXPECT_NE(huge[12599], 0);
    EXPECT_EQ(huge[12600], 0);
}

}  // namespace
