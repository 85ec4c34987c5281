// The devices a machine serves follow its boards: each card's interface link, and "card:N" for slot N.
#include "host/device_links.h"

#include "host/tests/fake_card_driver.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cvhost {
namespace {

using ::testing::Contains;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(DeviceLinks, EachBoardsCardInterfaceIsServedUnderItsLinkAndItsSlotAndGoesWithTheBoard) {
    fakecard::Reset();
    cvtest::TempDir dir;
    std::string error;
    auto prefix = cvprefix::Prefix::open(dir / "prefix", error);
    ASSERT_TRUE(prefix) << error;
    MachineOptions options;
    options.virtualTime = true;
    options.registry = &prefix->registry();
    options.driverEntry = fakecard::DriverEntry;
    Machine machine(options);
    ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
    // Before any board is plugged, the machine serves no devices.
    EXPECT_EQ(MachineDevices(machine), (std::vector<std::pair<std::string, std::string>>{}));

    // Two boards with the same description are plugged. Each card adds its interface link, mapped
    // to itself, plus its card:N alias, giving four entries.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(machine.Plug(*cvboard::BoardDescription::Parse("4444:09").description).ok);
    }
    const auto devices = MachineDevices(machine);
    ASSERT_EQ(devices.size(), 4u);
    std::string card1;
    for (const auto& [name, path] : devices) {
        if (name == CardAlias(1)) card1 = path;
    }
    EXPECT_THAT(card1, StartsWith("\\??\\"));
    // A link's own entry has name equal to path.
    EXPECT_THAT(devices, Contains(Pair(card1, card1)));
    // The slot-0 alias points at the other card's link, so aliases follow their slots.
    EXPECT_THAT(devices, Contains(Pair(CardAlias(0), ::testing::Ne(card1))));

    // Removing slot 1 removes both of its entries and leaves slot 0's two.
    ASSERT_TRUE(machine.Unplug(1, UnplugKind::Remove).ok);
    const auto after = MachineDevices(machine);
    EXPECT_EQ(after.size(), 2u);
    EXPECT_THAT(after, ::testing::Not(Contains(Pair(CardAlias(1), ::testing::_))));
    // Stopping afterwards must report no outstanding work.
    EXPECT_EQ(machine.Stop().outstanding, 0u);
}

}  // namespace
}  // namespace cvhost
