// The mutexes the real-time path shares with normal threads still exclude: a held one is refused to every
// other thread, the recursive one is taken again by its holder only, and a condition variable waits on them.
#include "os/realtime/inheriting_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace cvrealtime {
namespace {

template <typename Mutex>
bool TakenElsewhere(Mutex& mutex) {
    bool taken = false;
    std::thread([&] {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    }).join();
    return taken;
}

TEST(InheritingMutex, ExcludesOtherThreadsAndTheRecursiveOneLetsItsHolderIn) {
    InheritingMutex plain;
    plain.lock();
    EXPECT_FALSE(plain.try_lock()) << "not recursive";
    EXPECT_FALSE(TakenElsewhere(plain));
    plain.unlock();
    EXPECT_TRUE(TakenElsewhere(plain));

    RecursiveInheritingMutex recursive;
    recursive.lock();
    ASSERT_TRUE(recursive.try_lock());
    recursive.unlock();
    EXPECT_FALSE(TakenElsewhere(recursive)) << "still held once";
    recursive.unlock();
    EXPECT_TRUE(TakenElsewhere(recursive));
}

TEST(InheritingMutex, ACounterUnderItStaysExactAndAConditionWaitsOnIt) {
    InheritingMutex mutex;
    std::condition_variable_any changed;
    long counter = 0;
    {
        std::jthread a([&] { for (int i = 0; i < 100000; ++i) { std::lock_guard hold(mutex); ++counter; } });
        std::jthread b([&] { for (int i = 0; i < 100000; ++i) { std::lock_guard hold(mutex); ++counter; } });
    }
    EXPECT_EQ(counter, 200000);
    bool ready = false;
    std::jthread setter([&] {
        std::lock_guard hold(mutex);
        ready = true;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready; });
    EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace cvrealtime
