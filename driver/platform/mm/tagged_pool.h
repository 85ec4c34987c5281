// Accounting behind the pool calls: per-tag counters (blocks, bytes, peaks, failures), the list of every block
// still allocated (tag, size, sequence number), and fault injection for testing out-of-memory paths.
#pragma once

#include "driver/platform/ke/rules.h"
#include "driver/platform/base/types.h"
#include "os/realtime/inheriting_mutex.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cvkernel {

struct PoolTagStats {
    std::uint64_t blocks = 0;  // outstanding now
    std::uint64_t bytes = 0;   // outstanding now
    std::uint64_t peakBlocks = 0;
    std::uint64_t peakBytes = 0;  // high-water mark
    std::uint64_t allocations = 0;  // successful, ever
    std::uint64_t failures = 0;     // refused, ever
    friend bool operator==(const PoolTagStats&, const PoolTagStats&) = default;
};

struct PoolBlock {
    const void* address;
    ULONG tag;
    std::size_t size;
    std::uint64_t sequence;  // 1 for the pool's first allocation
};

// "PDRV" for a tag; characters that do not print show as '.'.
std::string TagText(ULONG tag);

class TaggedPool {
public:
    explicit TaggedPool(RuleChecker& rules) : rules_(rules) {
        spareLive_.reserve(kSpareEntries);
        freedOrder_.assign(kRememberedFrees, nullptr);
        // Every remembered free has its entry from the start.
        freed_.reserve(kRememberedFrees);
        spareFreed_.reserve(kSpareEntries);
        for (std::size_t i = 0; i < kRememberedFrees; ++i) {
            freed_.insert(&freedOrder_[i]);
            spareFreed_.push_back(freed_.extract(&freedOrder_[i]));
        }
    }
    // Prints the report of blocks still outstanding (if any) and returns them to the system.
    ~TaggedPool();
    TaggedPool(const TaggedPool&) = delete;
    TaggedPool& operator=(const TaggedPool&) = delete;

    // Null when a fault is injected (counted as a failure of the tag) or the request cannot be met.
    void* allocate(bool paged, bool cacheAligned, std::size_t size, ULONG tag);
    // `tag` empty: no tag check (ExFreePool). False after reporting a broken rule; nothing is freed then.
    bool free(void* block, std::optional<ULONG> tag);
    // The live block at `block`, or nothing.
    std::optional<PoolBlock> find(const void* block) const;

    PoolTagStats stats(ULONG tag) const;
    std::map<ULONG, PoolTagStats> allStats() const;
    // Every block still allocated, oldest first.
    std::vector<PoolBlock> outstanding() const;
    // Human-readable: one line per tag with outstanding blocks, then one line per block.
    std::string report() const;

    // The n-th allocation from now (n = 1: the next one), of any tag, fails once.
    void failNthAllocation(std::uint64_t n);
    // Every allocation with this tag fails until clearFaults().
    void failTag(ULONG tag);
    void clearFaults();

private:
    struct Record {
        ULONG tag;
        std::size_t size;
        std::uint64_t sequence;
    };
    bool injectFaultLocked(ULONG tag);
    void RememberFreeLocked(void* block);
    std::string reportLocked() const;

    RuleChecker& rules_;
    mutable cvrealtime::InheritingMutex mutex_;
    std::unordered_map<void*, Record> live_;
    // Addresses freed and not handed out again, to tell a double free from a foreign pointer.
    // The most recent frees only (a ring of their addresses, oldest overwritten), so a machine that runs for
    // days does not remember every address it ever freed; an older double free shows as a foreign pointer.
    static constexpr std::size_t kRememberedFrees = 1024;
    std::unordered_set<void*> freed_;
    std::vector<void*> freedOrder_;
    std::size_t freedNext_ = 0;
    // Entries of both sets kept for the next allocation and free, so a driver that allocates and frees as it
    // runs (a work item a tick) makes the accounting ask the heap for nothing once it has settled.
    static constexpr std::size_t kSpareEntries = kRememberedFrees;
    std::vector<std::unordered_map<void*, Record>::node_type> spareLive_;
    std::vector<std::unordered_set<void*>::node_type> spareFreed_;
    std::map<ULONG, PoolTagStats> stats_;
    std::uint64_t sequence_ = 0;
    std::uint64_t failCountdown_ = 0;  // 0 = off
    std::set<ULONG> failingTags_;
};

}  // namespace cvkernel
