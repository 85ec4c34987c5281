// The four tcif_ functions as the control panel calls them, against the machine of a prefix started with
// `corvelmk machine start`: the cards present at registration, a board plugged and unplugged while registered,
// and the machine stopping. Every wait is for a report from the library's thread, never a fixed time.
#include "tvcoreif/core_interface.h"

#include "shared/ioctl_codes.h"
#include "tools/card_command_testing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace {

// Collects events from the library's thread. Each callback appends (event, record) and wakes
// waiters, and readers copy entries under the same mutex.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::int32_t, tcif::HardwareRecord*>> seen;

    // The library passes back the context given at registration, here the Events object.
    static void Callback(void* context, tcif::HardwareRecord* record, std::int32_t event, tcif::EventData) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(event, record);
        self->changed.notify_all();
    }
    bool WaitForCount(std::size_t count) {
        std::unique_lock lock(mutex);
        // Waits at most 60 seconds for at least count events; returns false on timeout.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= count; });
    }
    std::pair<std::int32_t, tcif::HardwareRecord*> At(std::size_t i) {
        std::lock_guard lock(mutex);
        return seen.at(i);
    }
};

class TcifMachineTest : public cvtools::testing::CardCommandTest {};

TEST_F(TcifMachineTest, CardsComeAndGoWithTheMachinesBoards) {
    std::uint32_t version = 0;
    // A null version pointer is refused even before the machine is started.
    EXPECT_EQ(tcif_Init(nullptr), tcif::kInvalidParameter);
    ASSERT_TRUE(startMachine());
    ::setenv("CORVELMK_PREFIX", prefix().c_str(), 1);
    ASSERT_EQ(tcif_Init(&version), tcif::kSuccess);
    EXPECT_EQ(version, 0x00000101u);

    Events events;
    ASSERT_EQ(tcif_RegisterCallback(&Events::Callback, &events, 0), tcif::kSuccess);
    ASSERT_EQ(events.seen.size(), 1u) << "the machine's card, before registering returned";
    tcif::HardwareRecord* first = events.At(0).second;
    EXPECT_EQ(first->HardwareState, tcif::kStateReady);
    EXPECT_EQ(first->ProductId, tcif::kProductCorvelMk);
    std::vector<std::uint8_t> block(920, 0);
    std::uint32_t bytes = 0, status = 0;
    EXPECT_TRUE(tcif::DeviceIoControl(tcif::DeviceHandleOf(*first), cvwire::kIoctlConfigurationRead, {}, block, bytes,
                                      status))
        << std::hex << status;

    // Plugging a second board while registered must produce a second event through the callback.
    const cvtools::testing::ToolRun plugged = run({"machine", "plug", "4448:0A"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    ASSERT_TRUE(events.WaitForCount(2));
    EXPECT_EQ(events.At(1).first, tcif::kEventAdded);
    EXPECT_EQ(events.At(1).second->CardIndex, 1);
    EXPECT_EQ(events.At(1).second->ProductId, tcif::kProductCorvelMkLx);

    const cvtools::testing::ToolRun unplugged = run({"machine", "unplug", "1"});
    ASSERT_EQ(unplugged.exitCode, 0) << unplugged.err;
    ASSERT_TRUE(events.WaitForCount(3));
    // The removal reports the same record pointer as the addition.
    EXPECT_EQ(events.At(2), std::make_pair(tcif::kEventRemoved, events.At(1).second));

    const cvtools::testing::ToolRun stopped = run({"machine", "stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    ASSERT_TRUE(events.WaitForCount(4));
    EXPECT_EQ(events.At(3), std::make_pair(tcif::kEventRemoved, first));
    // Once its card is removed, the first card's handle no longer reaches a device.
    EXPECT_FALSE(tcif::DeviceIoControl(tcif::DeviceHandleOf(*first), cvwire::kIoctlConfigurationRead, {}, block, bytes,
                                       status));

    // Unregisters with the same callback and context pair that was registered, before the library
    // is shut down.
    EXPECT_EQ(tcif_UnregisterCallback(&Events::Callback, &events), tcif::kSuccess);
    EXPECT_EQ(tcif_Done(), tcif::kSuccess);
    EXPECT_EQ(tcif_RegisterCallback(&Events::Callback, &events, 0), tcif::kCommonError) << "not initialised";
    ::unsetenv("CORVELMK_PREFIX");
}

}  // namespace
