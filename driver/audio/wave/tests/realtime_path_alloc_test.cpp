// The machine's steady state asks the C++ heap for nothing: once a play and a record pin run, the board's
// half-ring events, the interrupt, the block DPC with its pump, the port's notifications, the periodic timer
// and its work items go round on memory they already hold, so the real-time clock thread never waits on the
// allocator. (The driver's pool blocks themselves come from the system allocator, as a kernel's pool would.)
#include "driver/audio/wave/tests/wave_test_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};

void* Allocate(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        // Where the first few came from, for whoever has to find them.
        [[maybe_unused]] const int seen = g_allocations.fetch_add(1);
#if defined(__SANITIZE_ADDRESS__)
        if (seen < 3) __sanitizer_print_stack_trace();
#endif
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace corvelmk::testing {
namespace {

class RealtimePathAllocTest : public WaveTest {};

TEST_F(RealtimePathAllocTest, RunningPinsAllocateNothing) {
    Start();
    auto render = OpenByName("Corvel MK 1-2", KSCATEGORY_RENDER);
    auto capture = OpenByName("Corvel MK 3-4", KSCATEGORY_CAPTURE);
    ASSERT_TRUE(render != nullptr && capture != nullptr);
    NTSTATUS status = 0;
    auto play = CreatePin(*render, 0, 2, 48000, 2, status);
    ASSERT_NE(play, nullptr) << std::hex << status;
    auto record = CreatePin(*capture, 2, 2, 48000, 2, status);
    ASSERT_NE(record, nullptr) << std::hex << status;
    ASSERT_EQ(play->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(record->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Run(50 * cvclock::kMillisecond);
    const LONG blocks = Card().dpc.processedBlocks;
    const ULONGLONG played = Pair(kPairPlay, "Corvel MK 1-2")->totalFrames;
    const ULONGLONG recorded = Pair(kPairRecord, "Corvel MK 3-4")->totalFrames;
    g_counting = true;
    Run(100 * cvclock::kMillisecond);
    g_counting = false;
    EXPECT_GT(Card().dpc.processedBlocks - blocks, 30);
    EXPECT_GE(Pair(kPairPlay, "Corvel MK 1-2")->totalFrames - played, 4800u) << "the play pin ran meanwhile";
    EXPECT_GE(Pair(kPairRecord, "Corvel MK 3-4")->totalFrames - recorded, 4800u) << "the record pin ran meanwhile";
    EXPECT_EQ(g_allocations.load(), 0);
    ASSERT_EQ(play->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(record->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace corvelmk::testing
