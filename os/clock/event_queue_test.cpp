// The event queue against a plain ordered model: random pushes, cancels (of pending, fired and cancelled ids)
// and pops give the same events in the same order; an id whose slot was used again cancels nothing; a task
// too large to be held in place still runs and is freed.
#include "os/clock/event_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace cvclock {
namespace {

TEST(EventQueue, MatchesAnOrderedModelThroughRandomPushesCancelsAndPops) {
    EventQueue queue;
    std::map<std::pair<Nanos, int>, EventId> model;  // (due, scheduled as n-th) -> id
    std::vector<std::pair<EventId, std::pair<Nanos, int>>> issued;
    std::mt19937 random(7);
    int fired = -1;
    int scheduled = 0;
    for (int step = 0; step < 20000; ++step) {
        const int choice = static_cast<int>(random() % 10);
        if (choice < 5) {
            const Nanos at = static_cast<Nanos>(random() % 50);  // many events due at the same time
            const int n = scheduled++;
            const EventId id = queue.push(at, [&fired, n] { fired = n; });
            ASSERT_NE(id, 0u);
            model[{at, n}] = id;
            issued.push_back({id, {at, n}});
        } else if (choice < 8 && !issued.empty()) {
            const auto& [id, key] = issued[random() % issued.size()];
            const bool pending = model.count(key) != 0;
            EXPECT_EQ(queue.erase(id), pending);
            model.erase(key);
        } else {
            const Nanos until = static_cast<Nanos>(random() % 60);
            Nanos at = -1;
            Task fn;
            const bool due = !model.empty() && model.begin()->first.first <= until;
            ASSERT_EQ(queue.popDue(until, at, fn), due);
            if (!due) continue;
            fn();
            EXPECT_EQ(at, model.begin()->first.first);
            EXPECT_EQ(fired, model.begin()->first.second) << "events due together fire in the order scheduled";
            model.erase(model.begin());
        }
        ASSERT_EQ(queue.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(queue.nextDue(), model.begin()->first.first);
        }
    }
}

TEST(EventQueue, AnOldIdNeverCancelsTheSlotsNextEvent) {
    EventQueue queue;
    const EventId first = queue.push(10, [] {});
    ASSERT_TRUE(queue.erase(first));
    const EventId second = queue.push(20, [] {});
    EXPECT_NE(first, second);
    EXPECT_FALSE(queue.erase(first));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.erase(second));
    EXPECT_FALSE(queue.erase(0));
    EXPECT_FALSE(queue.erase(~EventId{0}));
}

TEST(EventQueue, TasksSmallAndLargeRunOnceAndAreFreed) {
    auto held = std::make_shared<int>(0);
    std::array<char, 200> large{};
    large[199] = 5;
    {
        EventQueue queue;
        queue.push(1, [held] { ++*held; });
        queue.push(2, [held, large] { *held += large[199]; });
        queue.push(3, std::function<void()>([held] { *held += 100; }));
        queue.push(4, [held] { *held += 1000; });  // never fires: freed with the queue
        EXPECT_EQ(held.use_count(), 5);
        Nanos at = 0;
        Task fn;
        while (queue.popDue(3, at, fn)) {
            fn();
            fn.Reset();
        }
        EXPECT_EQ(*held, 106);
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace cvclock
