#include "os/clock/real_clock.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace cvclock {
namespace {

TEST(VirtualClock, TimeMovesOnlyWhenAdvanced) {
    VirtualClock clock;
    bool fired = false;
    clock.schedule(5 * kMillisecond, [&] { fired = true; });
    EXPECT_EQ(clock.now(), 0);
    clock.advanceTo(5 * kMillisecond - 1);
    EXPECT_FALSE(fired);
    EXPECT_EQ(clock.now(), 5 * kMillisecond - 1);
    clock.advanceBy(1);
    EXPECT_TRUE(fired);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(VirtualClock, FiresInTimeThenScheduleOrderWithEventTime) {
    VirtualClock clock;
    std::vector<std::string> log;
    auto record = [&](std::string name) {
        return [&, name] { log.push_back(name + "@" + std::to_string(clock.now())); };
    };
    clock.schedule(20, record("c"));
    clock.schedule(10, record("a"));
    clock.schedule(10, record("b"));
    // An event that schedules another inside the window sees it fire in the same advance.
    clock.schedule(15, [&] { clock.schedule(18, record("nested")); });
    clock.advanceTo(100);
    EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b@10", "nested@18", "c@20"}));
    EXPECT_EQ(clock.now(), 100);
}

TEST(VirtualClock, CancelAndPastEvents) {
    VirtualClock clock;
    int count = 0;
    const EventId id = clock.schedule(10, [&] { ++count; });
    EXPECT_TRUE(clock.cancel(id));
    EXPECT_FALSE(clock.cancel(id));
    EXPECT_FALSE(clock.cancel(0));
    clock.advanceTo(50);
    EXPECT_EQ(count, 0);
    // An event in the past fires at the next advance and does not move time back.
    clock.schedule(10, [&] { ++count; });
    clock.advanceTo(20);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clock.now(), 50);
}

TEST(VirtualClock, RunNextJumpsToEarliestEvent) {
    VirtualClock clock;
    EXPECT_FALSE(clock.runNext());
    clock.schedule(kSecond, [] {});
    clock.schedule(kSecond, [] {});
    clock.schedule(2 * kSecond, [] {});
    EXPECT_EQ(clock.nextDue(), kSecond);
    EXPECT_TRUE(clock.runNext());
    EXPECT_EQ(clock.now(), kSecond);
    EXPECT_EQ(clock.pending(), 1u);
}

TEST(VirtualClock, FireNextFiresOneEventAtATime) {
    VirtualClock clock;
    std::vector<int> log;
    clock.schedule(10, [&] { log.push_back(1); });
    clock.schedule(10, [&] { log.push_back(2); });
    clock.schedule(30, [&] { log.push_back(3); });
    EXPECT_TRUE(clock.fireNext(20));
    EXPECT_EQ(log, (std::vector<int>{1}));
    EXPECT_EQ(clock.now(), 10);
    EXPECT_TRUE(clock.fireNext(20));
    // Nothing else is due by 20: time stays at the last event, the later one waits.
    EXPECT_FALSE(clock.fireNext(20));
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.now(), 10);
    EXPECT_EQ(clock.pending(), 1u);
}

TEST(RealClock, FiresScheduledEventsOnItsThread) {
    RealClock clock;
    std::promise<Nanos> late;
    std::promise<void> early;
    // The later event is scheduled first: the dispatch thread must wake for the earlier one.
    clock.schedule(clock.now() + 20 * kMillisecond, [&] { late.set_value(clock.now()); });
    const Nanos earlyAt = clock.now() + kMillisecond;
    clock.schedule(earlyAt, [&] { early.set_value(); });
    auto earlyDone = early.get_future();
    auto lateDone = late.get_future();
    earlyDone.wait();
    EXPECT_GE(lateDone.get(), 20 * kMillisecond);
    EXPECT_FALSE(clock.isVirtual());
}

}  // namespace
}  // namespace cvclock
