// Commands as callers send them: through the card control device and the card interface of a started card,
// with the router walking the command codes' buckets down to the command handler.
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "shared/command_frame.h"

#include <string>
#include <vector>

namespace corvelmk::testing {
namespace {

constexpr const char* kCardLink = "\\DosDevices\\corvelmkCrd000";

class CommandRequestsTest : public DriverRig {
protected:
    void SetUp() override {
        DriverRig::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        ASSERT_EQ(PlugAndStart("4444:09", &board_), STATUS_SUCCESS);
        ASSERT_NE(CardOf(*board_), nullptr);
    }

    static std::vector<UCHAR> Frame(std::int32_t command, const std::vector<std::int32_t>& params) {
        std::vector<UCHAR> frame(4 + 4 * params.size(), 0);
        cvwire::WriteI32(frame, 0, command);
        for (std::size_t i = 0; i < params.size(); ++i) cvwire::WriteI32(frame, 4 * (i + 1), params[i]);
        return frame;
    }

    RigBoard* board_ = nullptr;
};

TEST_F(CommandRequestsTest, CommandsReachTheHandlerThroughTheCardControlDevice) {
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile(kCardLink, cvkernel::Requestor{}, &file), STATUS_SUCCESS);

    const struct {
        const char* what;
        ULONG code;
        std::vector<UCHAR> frame;
        ULONG outputLength;
        std::int32_t result;
        ULONG information;
    } cases[] = {
        {"identity, locked code", 0xC211E04A, Frame(cvwire::cmd::kBoardIdentity, {}), 8 + 20, kCardGood, 28},
        {"identity, unlocked code", 0xC211E062, Frame(cvwire::cmd::kBoardIdentity, {}), 8 + 20, kCardGood, 28},
        {"identity in a short buffer", 0xC211E04A, Frame(cvwire::cmd::kBoardIdentity, {}), 8 + 19,
         kCardBadArgument, 8},
        // No handler takes command 1: nothing is returned, the caller's buffer says "not done".
        {"command 1", 0xC211E04E, Frame(1, {}), 8 + 172, kCardBadArgument, 0},
        {"command 100", 0xC211E066, Frame(cvwire::cmd::kCommand100, {}), 8, cvwire::kResultCommand100, 8},
    };
    for (const auto& c : cases) {
        const cvkernel::RequestResult reply = cvkernel::DeviceControl(file, c.code, c.frame, c.outputLength);
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(reply.information, c.information) << c.what;
        const auto header = cvwire::ReadResponseHeader(reply.output);
        ASSERT_TRUE(header.has_value()) << c.what;
        EXPECT_EQ(header->result, c.result) << c.what;
        EXPECT_EQ(header->length, static_cast<std::int32_t>(c.information > 8 ? c.information - 8 : 0)) << c.what;
    }
    const cvkernel::RequestResult identity =
        cvkernel::DeviceControl(file, 0xC211E04A, Frame(cvwire::cmd::kBoardIdentity, {}), 28);
    EXPECT_EQ(static_cast<ULONG>(cvwire::ReadI32(identity.output, 8).value_or(0)),
              CardOf(*board_)->identity.vendor);

    // An output buffer that cannot hold the response header leaves no handler to answer.
    EXPECT_EQ(cvkernel::DeviceControl(file, 0xC211E04A, Frame(cvwire::cmd::kBoardIdentity, {}), 4).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

// On a running card the block change stops and restarts its DMA; the card runs as before with the new size.
TEST_F(CommandRequestsTest, TheDmaBlockChangeRestartsARunningCardWithTheNewSize) {
    CardContext& context = *CardOf(*board_)->context;
    const LONG starts = context.dmaStartCount;
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile(kCardLink, cvkernel::Requestor{}, &file), STATUS_SUCCESS);
    cvkernel::RequestResult reply =
        cvkernel::DeviceControl(file, 0xC211E04E, Frame(cvwire::cmd::kDmaBlock, {64, 0, 0}), 8);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(cvwire::ReadI32(reply.output, 0).value_or(0), kCardGood);
    EXPECT_EQ(context.dmaStartCount, starts);
    EXPECT_EQ(context.dmaNumBlocks, 64u);

    reply = cvkernel::DeviceControl(file, 0xC211E04A, Frame(cvwire::cmd::kDmaBlock, {}), 8 + 12);
    EXPECT_EQ(cvwire::ReadI32(reply.output, 8).value_or(0), 64);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

}  // namespace
}  // namespace corvelmk::testing
