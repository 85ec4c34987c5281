// The mixer values of a card through its whole life on a machine: loaded from the card key when the card's
// interfaces start, saved back when a card that ran stops; values kept elsewhere are never written as mixer values.
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/control/mixer_requests.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/context/result_codes.h"
#include "driver/testing/driver_rig.h"

#include <array>
#include <string>

namespace corvelmk::testing {
namespace {

namespace p = cvwire::mixparam;

using MixerPersistenceTest = DriverRig;

// What the control panel does: a parameter set through the card's request handler.
LONG SetThroughRequest(CardContext& context, const cvwire::MixerAddress& address, LONG value) {
    const auto input = cvwire::EncodeParamSet({address, value});
    std::array<std::uint8_t, cvwire::kParamResponseSize> output{};
    ULONG bytes = 0;
    BOOLEAN handled = FALSE;
    MixerRequestHandler(context, kMixerSetCode, const_cast<std::uint8_t*>(input.data()),
                        static_cast<ULONG>(input.size()), output.data(), static_cast<ULONG>(output.size()), bytes,
                        handled);
    const auto response = cvwire::DecodeParamResponse(output);
    return handled && response ? response->result : kCardNoContext;
}

TEST_F(MixerPersistenceTest, ACardLoadsItsMixerValuesAtStartAndSavesThemWhenItStops) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    SetDword(CardKey(0), "Chn_Bus_Vol#4_3", 0x1234);
    SetDword(CardKey(0), "Chn_Gain_Range_0", 1);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    CardContext* context = CardOf(*board)->context;
    ASSERT_NE(context, nullptr);
    ASSERT_NE(context->mixer, nullptr);

    MixerTable& table = *context->mixer;
    EXPECT_EQ(MixerTableValue(table, {0, 3, p::kChnBusVol, 4}), 0x1234);
    EXPECT_EQ(MixerTableValue(table, {0, 0, p::kChnGainRange, 0}), 1);
    EXPECT_EQ(MixerTableValue(table, {0, 9, p::kChnGain, 0}), cvwire::kGainUnity);  // missing: the default
    EXPECT_EQ(board->board->Board().State().Stored(0x98) & 0x3u, 1u);

    ASSERT_EQ(SetThroughRequest(*context, {1, 6, p::kSumVol, 0}, 0x2000), kCardGood);
    Unplug(*board);

    EXPECT_EQ(GetDword(CardKey(0), "Sum_Vol_6"), 0x2000u);
    EXPECT_EQ(GetDword(CardKey(0), "Chn_Bus_Vol#4_3"), 0x1234u);
    EXPECT_EQ(GetDword(CardKey(0), "Chn_Master_Pan_5"), 0xFFFFu);
    EXPECT_EQ(GetDword(CardKey(0), "Out_Route_0"), std::nullopt);
    EXPECT_EQ(GetDword(CardKey(0), "Chn_AnaGain_1"), std::nullopt);
}

}  // namespace
}  // namespace corvelmk::testing
