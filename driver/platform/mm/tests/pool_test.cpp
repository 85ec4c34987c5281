/*
 * Tests the tagged pool behind ExAllocatePoolWithTag, ExFreePool and ExFreePoolWithTag. Each test
 * creates its own VirtualKernel, allocates and frees through the WDM calls, then inspects
 * kernel->pool() for outstanding blocks, per-tag statistics and a text report. Fault knobs make
 * chosen allocations fail. With rules captured, each misuse of the calls must raise exactly one
 * named rule and leave the pool's blocks as they were. The last test checks that freeing memory
 * holding a queued DPC and an armed timer is caught and that neither one runs afterwards.
 */
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "driver/platform/wdm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cvkernel {
namespace {

using testing::VirtualKernel;

// PoolTag packs four characters into a ULONG at compile time, so tags can be constexpr.
constexpr ULONG kDriverTag = PoolTag("PDRV");
constexpr ULONG kCardTag = PoolTag("PCI ");

TEST(PoolTag, KeepsTheCharactersInMemoryOrder) {
    EXPECT_EQ(kDriverTag, 0x56524450u);  // 'P' in the low byte, as the kernel debugger shows "PDRV"
    // TagText turns a tag back into its four characters.
    EXPECT_EQ(TagText(kCardTag), "PCI ");
    EXPECT_EQ(TagText(0x00410142), "B.A.");
}

TEST(Pool, ReportsEveryBlockStillOutstandingWithTagSizeAndSequence) {
    VirtualKernel kernel;
    // Sequence numbers count allocations in this kernel from 1: first is 1, second 2, third 3.
    void* first = ExAllocatePoolWithTag(NonPagedPool, 64, kDriverTag);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 100, kCardTag);
    void* third = ExAllocatePoolWithTag(PagedPool, 16, kDriverTag);
    ASSERT_TRUE(first && second && third);
    // Freeing the middle block leaves blocks 1 and 3 outstanding.
    ExFreePoolWithTag(second, kCardTag);

    // Outstanding blocks come back in sequence order, which the indices below rely on.
    const auto blocks = kernel->pool().outstanding();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, first);
    EXPECT_EQ(blocks[0].tag, kDriverTag);
    EXPECT_EQ(blocks[0].size, 64u);
    EXPECT_EQ(blocks[0].sequence, 1u);
    EXPECT_EQ(blocks[1].size, 16u);
    // The third block keeps sequence 3: the freed block's number is not reused.
    EXPECT_EQ(blocks[1].sequence, 3u);

    const std::string report = kernel->pool().report();
    // 64 + 16 = 80 bytes under 'PDRV'; the 100-byte 'PCI ' block counts under its own tag, so the
    // peak for 'PDRV' is also 80.
    EXPECT_NE(report.find("tag 'PDRV': 2 block(s), 80 bytes outstanding (peak 80 bytes)"), std::string::npos)
        << report;
    EXPECT_NE(report.find("#1 'PDRV' 64 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("#3 'PDRV' 16 bytes"), std::string::npos) << report;
    EXPECT_EQ(report.find("PCI"), std::string::npos) << "a tag with nothing outstanding is not listed";

    // A tagged block may also be freed without naming its tag.
    ExFreePool(first);
    ExFreePoolWithTag(third, kDriverTag);
    EXPECT_TRUE(kernel->pool().outstanding().empty());
    // With nothing outstanding the report is empty.
    EXPECT_EQ(kernel->pool().report(), "");
}

TEST(Pool, KeepsPerTagCountersAndTheHighWaterMark) {
    VirtualKernel kernel;
    // Trace: 30 + 70 gives 2 blocks and 100 bytes, the peaks; freeing a leaves 70; c brings it to
    // 2 blocks and 80 bytes.
    void* a = ExAllocatePoolWithTag(NonPagedPool, 30, kCardTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 70, kCardTag);
    ExFreePoolWithTag(a, kCardTag);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 10, kCardTag);
    const PoolTagStats stats = kernel->pool().stats(kCardTag);
    EXPECT_EQ(stats.blocks, 2u);
    EXPECT_EQ(stats.bytes, 80u);
    EXPECT_EQ(stats.peakBlocks, 2u);
    EXPECT_EQ(stats.peakBytes, 100u);
    // allocations counts every successful allocation, the freed one included.
    EXPECT_EQ(stats.allocations, 3u);
    EXPECT_EQ(stats.failures, 0u);
    // A tag never used returns default-constructed statistics.
    EXPECT_EQ(kernel->pool().stats(kDriverTag), PoolTagStats{});
    ExFreePool(b);
    ExFreePool(c);
}

TEST(Pool, FailsTheNthAllocationFromNowOnce) {
    VirtualKernel kernel;
    // Counts from this call on: the second allocation after it fails, whatever its tag, and only
    // that one.
    kernel->pool().failNthAllocation(2);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kCardTag);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kCardTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // The failed call counts under its own tag as a failure and not as an allocation, so 'PCI '
    // has one of each.
    EXPECT_EQ(kernel->pool().stats(kCardTag).failures, 1u);
    EXPECT_EQ(kernel->pool().stats(kCardTag).allocations, 1u);
    ExFreePool(first);
    ExFreePool(third);
}

TEST(Pool, FailsEveryAllocationOfOneTagUntilCleared) {
    VirtualKernel kernel;
    // Every allocation with this tag fails, from either pool type; other tags are untouched.
    kernel->pool().failTag(kCardTag);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kCardTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kCardTag), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(kernel->pool().stats(kCardTag).failures, 2u);
    // Lifts the tag fault, so the next 'PCI ' allocation succeeds.
    kernel->pool().clearFaults();
    void* again = ExAllocatePoolWithTag(NonPagedPool, 8, kCardTag);
    EXPECT_NE(again, nullptr);
    ExFreePool(other);
    ExFreePool(again);
}

// Misuses of the pool calls: each one is reported by name and leaves the pool as it was.
TEST(Pool, CatchesEveryMisuse) {
    // One misuse per row: a name for the trace, the one rule it must raise, and an action given
    // the block the loop allocated.
    struct Case {
        const char* name;
        Rule rule;
        std::function<void(void* block)> misuse;
    };
    // A stack address the pool never handed out.
    int onStack = 0;
    const std::vector<Case> cases = {
        {"double free", Rule::PoolDoubleFree,
         [](void* block) {
             // The double free uses a block of its own, so the loop's block stays untouched.
             void* extra = ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("Xtra"));
             ExFreePool(extra);
             ExFreePool(extra);
             (void)block;
         }},
        {"foreign pointer", Rule::PoolForeignPointer, [&](void*) { ExFreePool(&onStack); }},
        {"null pointer", Rule::PoolForeignPointer, [](void*) { ExFreePool(nullptr); }},
        {"tag mismatch", Rule::PoolTagMismatch, [](void* block) { ExFreePoolWithTag(block, kCardTag); }},
        {"tag zero", Rule::PoolBadTag, [](void*) { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 0), nullptr); }},
        {"unknown pool type", Rule::BadParameter,
         [](void*) { EXPECT_EQ(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(77), 8, kDriverTag), nullptr); }},
        {"paged pool at dispatch", Rule::PageableAtDispatch,
         [](void*) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // Paged pool is refused at DISPATCH_LEVEL and the call returns null.
             EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kDriverTag), nullptr);
             KeLowerIrql(old);
         }},
        {"allocation at device level", Rule::LevelTooHigh,
         [](void*) {
             KIRQL old;
             // Above DISPATCH_LEVEL even a nonpaged allocation is refused.
             KeRaiseIrql(DISPATCH_LEVEL + 3, &old);
             EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag), nullptr);
             KeLowerIrql(old);
         }},
    };
    for (const Case& c : cases) {
        // Labels any failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        // A fresh kernel per case, so counters, faults and rules never carry over between cases.
        VirtualKernel kernel;
        kernel.captureRules();
        void* block = ExAllocatePoolWithTag(NonPagedPool, 40, kDriverTag);
        c.misuse(block);
        // Each misuse raises exactly one rule.
        EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{c.rule});
        // The block the misuse aimed at is still there, and nothing else changed.
        const auto blocks = kernel->pool().outstanding();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, block);
        ExFreePoolWithTag(block, kDriverTag);
        // The correct free afterwards raises nothing further.
        EXPECT_TRUE(kernel->rules().take().empty());
    }
}

// Freeing a record that still holds a queued DPC or an armed timer would let the kernel touch freed memory.
TEST(Pool, FreeingLiveKernelObjectsIsCaughtAndTheyAreDisarmed) {
    // Kernel objects placed in pool memory, as a driver would keep them in its own record.
    struct Record {
        KDPC dpc;
        KTIMER timer;
    };
    VirtualKernel kernel;
    kernel.captureRules();
    int runs = 0;
    auto* record = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Record), kDriverTag));
    // A captureless lambda converts to the DPC routine pointer; it counts runs through the
    // context.
    KeInitializeDpc(&record->dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); }, &runs);
    KeInitializeTimer(&record->timer);
    KIRQL old;
    // While at DISPATCH_LEVEL the DPC stays queued, so the free below finds one queued DPC and one
    // armed timer.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&record->dpc, nullptr, nullptr);
    LARGE_INTEGER due = testing::RelativeMs(5);
    // Arms the timer 5 ms ahead, with the same DPC to run when it expires.
    KeSetTimer(&record->timer, due, &record->dpc);
    ExFreePoolWithTag(record, kDriverTag);
    KeLowerIrql(old);
    // Moves 10 ms past the due time; runs staying 0 shows neither the queued DPC nor the timer ran
    // after the free.
    kernel->advanceBy(10 * cvclock::kMillisecond);

    const auto violations = kernel->rules().take();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, Rule::FreeActiveObject);
    // One FreeActiveObject rule whose detail counts both live objects.
    EXPECT_NE(violations[0].detail.find("1 queued DPC(s) 1 armed timer(s)"), std::string::npos)
        << violations[0].detail;
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace cvkernel
