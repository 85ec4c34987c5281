// Window positions in the user's registry: a round trip of every geometry flag, only the flagged values
// written, the design position as "Def*" keys, resetting to them, and values of the wrong type.
#include "panel/core/windows/window_placement.h"

#include "os/registry/testing/temp_dir.h"
#include "panel/core/config/config_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace cvpanel {
namespace {

// Each test gets a new registry database in its own temporary directory.
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        registry = cvreg::Registry::open(dir / "registry.db", error);
        ASSERT_TRUE(registry) << error;
    }
    // Opens a section below the user key, failing the test but still returning when the key is
    // missing; Has builds on it to probe a single value.
    cvreg::Key Key(const std::string& section) {
        cvreg::Key key;
        EXPECT_EQ(registry->openKey("HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\" + section, key),
                  cvreg::Status::Ok);
        return key;
    }
    bool Has(const std::string& section, const char* value) {
        cvreg::Value v;
        return registry->queryValue(Key(section), value, v) == cvreg::Status::Ok;
    }
    cvtest::TempDir dir;
    std::unique_ptr<cvreg::Registry> registry;
};

TEST_F(Placement, EveryFlaggedValueRoundTripsAndNoOtherIsWritten) {
    // Every stored field differs from before, hints included, so each loaded field shows which
    // side it came from.
    const WindowGeometry stored{-120, 35, 640, 480, 630, 450, false};
    const WindowGeometry before{1, 2, 3, 4, 5, 6, true};
    WindowPlacement placement(*registry);
    // 0x7F sets all seven flag bits, 1 through 64, so the client sizes and Hints are written too.
    placement.Save("Mixer#1", stored, 0x7F);
    EXPECT_EQ(placement.Load("Mixer#1", before, 0x7F), stored);

    // kWindowGeometry leaves out the client sizes, so loading with every flag keeps before's 5 and
    // 6 for them.
    placement.Save("Outputs#2", stored, kWindowGeometry);
    EXPECT_FALSE(Has("Outputs#2", "ClientWidth"));
    EXPECT_FALSE(Has("Outputs#2", "ClientHeight"));
    const WindowGeometry back = placement.Load("Outputs#2", before, 0x7F);
    EXPECT_EQ(back, (WindowGeometry{-120, 35, 640, 480, 5, 6, false})) << "missing values keep the current ones";
    // A missing value is not a problem, so Problems stays empty.
    EXPECT_EQ(placement.Load("Status#9", before, 0x7F), before) << "a window never stored";
    EXPECT_TRUE(placement.Problems().empty());
}

TEST_F(Placement, ResetPositionDropsTopAndLeftAndMovesToTheDesignPosition) {
    WindowPlacement placement(*registry);
    // Only Left and Top are flagged, so only DefLeft and DefTop are written.
    placement.SaveDefaults("frmMixer", WindowGeometry{100, 80, 700, 400, 0, 0, true},
                           kGeometryLeft | kGeometryTop);
    EXPECT_TRUE(Has("frmMixer", "DefLeft"));
    EXPECT_TRUE(Has("frmMixer", "DefTop"));
    EXPECT_FALSE(Has("frmMixer", "DefWidth")) << "only what the flags name";
    placement.Save("Mixer#1", WindowGeometry{500, 600, 320, 200, 0, 0, true}, kWindowGeometry);

    const WindowGeometry moved =
        placement.ResetPosition("Mixer#1", "frmMixer", WindowGeometry{500, 600, 320, 200, 0, 0, true});
    // Left and top come from the design position 100, 80; the size 320 by 200 stays.
    EXPECT_EQ(moved, (WindowGeometry{100, 80, 320, 200, 0, 0, true}));
    EXPECT_FALSE(Has("Mixer#1", "Top"));
    EXPECT_FALSE(Has("Mixer#1", "Left"));
    EXPECT_TRUE(Has("Mixer#1", "Width")) << "the size stays stored";

    const WindowGeometry kept =
        placement.ResetPosition("Outputs#1", "frmOutputs", WindowGeometry{7, 8, 9, 10, 0, 0, true});
    EXPECT_EQ(kept, (WindowGeometry{7, 8, 9, 10, 0, 0, true})) << "no design position: it stays";

    EXPECT_THROW(placement.Save("", WindowGeometry{}, kWindowGeometry), EConfigError) << "a nameless section";
}

TEST_F(Placement, AValueOfTheWrongTypeKeepsTheCurrentOneAndIsNamed) {
    WindowPlacement placement(*registry);
    placement.Save("Mixer#1", WindowGeometry{10, 20, 30, 40, 0, 0, true}, kWindowGeometry);
    // The next four writes replace the values with a text, a binary, a numeric text and an
    // out-of-range number.
    ASSERT_EQ(registry->setString(Key("Mixer#1"), "Top", "high"), cvreg::Status::Ok);
    ASSERT_EQ(registry->setBinary(Key("Mixer#1"), "Width", std::vector<std::uint8_t>{1}), cvreg::Status::Ok);
    ASSERT_EQ(registry->setString(Key("Mixer#1"), "Left", "15"), cvreg::Status::Ok);
    ASSERT_EQ(registry->setDword(Key("Mixer#1"), "Height", 0x7FFFFFFF), cvreg::Status::Ok);
    const WindowGeometry loaded = placement.Load("Mixer#1", WindowGeometry{1, 2, 3, 4, 0, 0, true}, kWindowGeometry);
    // Left becomes 15; Top and Width keep 2 and 3 because of their type, and Height keeps 4
    // because of its range.
    EXPECT_EQ(loaded, (WindowGeometry{15, 2, 3, 4, 0, 0, true})) << "a number written as text is still read";
    ASSERT_EQ(placement.Problems().size(), 3u);
    const auto named = [&](const std::string& text) {
        return std::any_of(placement.Problems().begin(), placement.Problems().end(),
                           [&](const std::string& problem) { return problem.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(named("registry value \"Top\" of \"Mixer#1\" is not a number"));
    EXPECT_TRUE(named("registry value \"Width\" of \"Mixer#1\" is not a number"));
    EXPECT_TRUE(named("\"Height\" of \"Mixer#1\" is 2147483647, outside 1 to 16384"));

    // Sizes of nothing and places far off every screen are not taken either.
    placement.Save("Outputs#1", WindowGeometry{-16384, 16384, 1, 16384, 0, 0, true}, kWindowGeometry);
    // The places -16384 and 16384 and the sizes 1 and 16384 are each an inclusive limit.
    EXPECT_EQ(placement.Load("Outputs#1", WindowGeometry{}, kWindowGeometry),
              (WindowGeometry{-16384, 16384, 1, 16384, 0, 0, true})) << "the limits themselves are taken";
    // Each place lies one step beyond its limit, and the sizes are zero and negative.
    placement.Save("Outputs#1", WindowGeometry{-16385, 16385, 0, -3, 0, 0, true}, kWindowGeometry);
    EXPECT_EQ(placement.Load("Outputs#1", WindowGeometry{5, 6, 7, 8, 0, 0, true}, kWindowGeometry),
              (WindowGeometry{5, 6, 7, 8, 0, 0, true}));
    // The four refusals here add to the three earlier ones, because problems accumulate across
    // loads.
    EXPECT_EQ(placement.Problems().size(), 7u);
}

}  // namespace
}  // namespace cvpanel
