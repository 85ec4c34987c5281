// The mixer parameter requests as the card's handler buckets receive them: layout checks, results and values.
#include "driver/core/control/mixer_requests.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/card_rig.h"

#include <cstring>

namespace corvelmk::testing {
namespace {

namespace p = cvwire::mixparam;

// Works on one card brought up through the OS-independent init and calls MixerRequestHandler
// directly, with no control device between; TearDown destroys the mixer table whenever a context
// was set.
class MixerRequestsTest : public CardRig {
protected:
    void SetUp() override {
        CardRig::SetUp();
        if (HasFatalFailure()) return;
        RigCard& card = AddCard("4444:09");
        ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
        context_ = card.instance.context;
        // A table is created here only when the init left none, so there is never a second one.
        if (context_->mixer == nullptr) {
            ASSERT_TRUE(SetUpMixerTable(*context_));
        }
    }
    void TearDown() override {
        if (context_ != nullptr) DestroyMixerTable(*context_);
        CardRig::TearDown();
    }

    // handled tells whether the handler took the code and bytes what it wrote; response is decoded
    // only when exactly 8 bytes came back and stays zeroed otherwise.
    struct Reply {
        BOOLEAN handled = FALSE;
        ULONG bytes = 0;
        cvwire::ParamResponse response{};
    };

    // The handler gets a zeroed 16-byte output but is told outputLength bytes, 8 by default, so
    // lengths such as 9 stay inside the array; its own return value must be 0 on every call.
    Reply Send(ULONG code, std::span<const std::uint8_t> input, ULONG outputLength = 8) {
        Reply reply;
        std::array<std::uint8_t, 16> output{};
        EXPECT_EQ(MixerRequestHandler(*context_, code, const_cast<std::uint8_t*>(input.data()),
                                      static_cast<ULONG>(input.size()), output.data(), outputLength, reply.bytes,
                                      reply.handled),
                  0);
        if (reply.bytes == 8) reply.response = *cvwire::DecodeParamResponse(std::span(output).first(8));
        return reply;
    }

    CardContext* context_ = nullptr;
};

TEST_F(MixerRequestsTest, ASetAndAGetGoThroughTheTable) {
    const auto set = cvwire::EncodeParamSet({{0, 5, p::kChnGain, 0}, 0x4000});
    Reply reply = Send(kMixerSetCode, set);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.bytes, 8u);
    EXPECT_EQ(reply.response.result, kCardGood);
    EXPECT_EQ(reply.response.value, 0);
    // MixerTableValue reads the same address back, showing the set reached the table and was not
    // merely answered.
    EXPECT_EQ(MixerTableValue(*context_->mixer, {0, 5, p::kChnGain, 0}), 0x4000);

    reply = Send(kMixerGetCode, cvwire::EncodeParamGet({0, 5, p::kChnGain, 0}));
    EXPECT_EQ(reply.response.result, kCardGood);
    EXPECT_EQ(reply.response.value, 0x4000);
}

TEST_F(MixerRequestsTest, BadRequestsAnswerMinus10OrAreNotTaken) {
    const auto get = cvwire::EncodeParamGet({0, 5, p::kChnGain, 0});
    const auto set = cvwire::EncodeParamSet({{0, 0, p::kChnGainRange, 0}, 4});
    const auto badAddress = cvwire::EncodeParamGet({1, 0, 1, 0});

    // Output lengths of 7 and 9, one short of and one past the 8-byte response, leave the request
    // not handled at all.
    EXPECT_FALSE(Send(kMixerGetCode, get, 7).handled);
    EXPECT_FALSE(Send(kMixerGetCode, get, 9).handled);
    const struct {
        const char* what;
        ULONG code;
        std::span<const std::uint8_t> input;
    } refused[] = {
        {"get with a set's length", kMixerGetCode, set},
        {"set with a get's length", kMixerSetCode, get},
        {"short get", kMixerGetCode, std::span(get).first(19)},
        {"module 1 parameter 1", kMixerGetCode, badAddress},
        {"handler refusal", kMixerSetCode, set},
    };
    // A byte copy of the mixer engine taken before the refusals; the memcmp after the loop shows
    // that none of them changed it.
    const MixerEngine before = context_->mixerEngine;
    for (const auto& r : refused) {
        const Reply reply = Send(r.code, r.input);
        // Each refused request is still taken, answering kCardBadArgument with value 0 instead of
        // leaving the code unhandled.
        EXPECT_TRUE(reply.handled) << r.what;
        EXPECT_EQ(reply.response.result, kCardBadArgument) << r.what;
        EXPECT_EQ(reply.response.value, 0) << r.what;
    }
    EXPECT_EQ(std::memcmp(&before, &context_->mixerEngine, sizeof(MixerEngine)), 0);
}

TEST_F(MixerRequestsTest, RegisteringTakesBothCodes) {
    // Compared with the count beforehand, so handlers the setup registered do not matter:
    // registering adds exactly two, one for each code.
    const LONG before = RegisteredHandlerCount(*context_);
    ASSERT_EQ(RegisterMixerRequestHandlers(*context_), STATUS_SUCCESS);
    EXPECT_EQ(RegisteredHandlerCount(*context_), before + 2);
}

}  // namespace
}  // namespace corvelmk::testing
