/*
 * Accounting behind the pool calls. allocate and free keep a map of live blocks by address (tag,
 * size, sequence number), per-tag counters, and a bounded memory of recent frees, so a second free
 * of a recent address is reported as a double free rather than a foreign pointer. One mutex guards
 * all of this state, and the Locked helpers expect it held. Map and set nodes move between live_,
 * freed_ and the spare vectors, so a steady allocate-and-free cycle reuses entries instead of
 * allocating new ones.
 */
#include "driver/platform/mm/tagged_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvkernel {

namespace {

// Fresh blocks are filled so that code relying on zeroed pool fails visibly; freed blocks are filled so that a
// use after free reads nonsense.
constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;
// Plain blocks are aligned to 16 bytes and cache-aligned ones to 64. The size is rounded to a
// multiple of the alignment, as std::aligned_alloc requires.
constexpr std::size_t kAlignment = 16;
constexpr std::size_t kCacheAlignment = 64;

}  // namespace

std::string TagText(ULONG tag) {
    std::string text(4, '.');
    // Byte i of the tag sits at shift 8*i, the order in which PoolTag packs the characters, so the
    // text reads as the tag was written.
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) text[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return text;
}

TaggedPool::~TaggedPool() {
    if (!live_.empty()) {
        std::fprintf(stderr, "corvelmk kernel: pool blocks still allocated at shutdown:\n%s", reportLocked().c_str());
    }
    for (auto& [block, record] : live_) std::free(block);
}

bool TaggedPool::injectFaultLocked(ULONG tag) {
    bool fail = failingTags_.count(tag) != 0;
    // The countdown fails only the call on which it reaches zero, and then stays off. For example,
    // n = 3 lets two allocations through and fails the third.
    if (failCountdown_ != 0 && --failCountdown_ == 0) fail = true;
    return fail;
}

void* TaggedPool::allocate(bool paged, bool cacheAligned, std::size_t size, ULONG tag) {
    (void)paged;  // one kind of memory serves both; the level rules differ (checked by the caller)
    std::lock_guard lock(mutex_);
    // Indexing stats_ creates the tag's entry, so a tag whose only request failed still appears,
    // with its failure counted.
    PoolTagStats& stats = stats_[tag];
    if (injectFaultLocked(tag)) {
        ++stats.failures;
        return nullptr;
    }
    const std::size_t alignment = cacheAligned ? kCacheAlignment : kAlignment;
    // For example, size 100 rounds to 112 (128 when cache-aligned), and size 0 becomes 1 and
    // rounds to 16. A size so large that the rounding wraps gives rounded < size, and the call
    // returns null.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
    void* block = rounded < size ? nullptr : std::aligned_alloc(alignment, rounded);
    if (block == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    // Only the requested bytes are filled; the rounding padding is left as the allocator returned
    // it.
    std::memset(block, kFreshFill, size);
    const Record record{tag, size, ++sequence_};
    if (!spareLive_.empty()) {
        auto entry = std::move(spareLive_.back());
        spareLive_.pop_back();
        entry.key() = block;
        entry.mapped() = record;
        live_.insert(std::move(entry));
    } else {
        live_.emplace(block, record);
    }
    // The address handed out again is no longer a freed one, so a later free of it is not taken
    // for a double free. Its set node is kept as a spare while there is room.
    if (auto entry = freed_.extract(block); entry && spareFreed_.size() < kSpareEntries) {
        spareFreed_.push_back(std::move(entry));
    }
    ++stats.allocations;
    ++stats.blocks;
    stats.bytes += size;
    stats.peakBlocks = std::max(stats.peakBlocks, stats.blocks);
    stats.peakBytes = std::max(stats.peakBytes, stats.bytes);
    return block;
}

bool TaggedPool::free(void* block, std::optional<ULONG> tag) {
    std::unique_lock lock(mutex_);
    const auto it = live_.find(block);
    if (it == live_.end()) {
        // Only an address still in the recent-free set counts as a double free. Null, and any
        // older or unknown address, is reported as a foreign pointer, and the report is made with
        // the mutex released.
        const bool twice = block != nullptr && freed_.count(block) != 0;
        lock.unlock();
        char text[64];
        std::snprintf(text, sizeof text, "block %p", block);
        rules_.report(twice ? Rule::PoolDoubleFree : Rule::PoolForeignPointer,
                      std::string(text) + (twice ? " was freed already" : " was never allocated from the pool"));
        return false;
    }
    const Record record = it->second;
    if (tag && *tag != record.tag) {
        lock.unlock();
        rules_.report(Rule::PoolTagMismatch, "freeing a block of tag '" + TagText(record.tag) + "' with tag '" +
                                                 TagText(*tag) + "' (allocation #" +
                                                 std::to_string(record.sequence) + ")");
        return false;
    }
    // The node is extracted in every case, but kept as a spare only while fewer than kSpareEntries
    // are held; otherwise it is destroyed at the end of the statement.
    if (auto entry = live_.extract(it); spareLive_.size() < kSpareEntries) spareLive_.push_back(std::move(entry));
    RememberFreeLocked(block);
    PoolTagStats& stats = stats_[record.tag];
    --stats.blocks;
    stats.bytes -= record.size;
    std::memset(block, kFreedFill, record.size);
    std::free(block);
    return true;
}

void TaggedPool::RememberFreeLocked(void* block) {
    // freedOrder_ is a ring of kRememberedFrees addresses. The slot at freedNext_ holds the oldest
    // one, and this free overwrites it.
    void*& slot = freedOrder_[freedNext_];
    freedNext_ = (freedNext_ + 1) % kRememberedFrees;
    auto entry = freed_.extract(slot);  // the oldest free is forgotten (gone already if it was handed out again)
    slot = block;
    // The node freed from the oldest address is reused first, then a spare node. Only when neither
    // exists does the insert allocate a new entry.
    if (!entry && !spareFreed_.empty()) {
        entry = std::move(spareFreed_.back());
        spareFreed_.pop_back();
    }
    if (!entry) {
        freed_.insert(block);
        return;
    }
    entry.value() = block;
    freed_.insert(std::move(entry));
}

std::optional<PoolBlock> TaggedPool::find(const void* block) const {
    std::lock_guard lock(mutex_);
    const auto it = live_.find(const_cast<void*>(block));
    if (it == live_.end()) return std::nullopt;
    return PoolBlock{block, it->second.tag, it->second.size, it->second.sequence};
}

PoolTagStats TaggedPool::stats(ULONG tag) const {
    std::lock_guard lock(mutex_);
    const auto it = stats_.find(tag);
    return it == stats_.end() ? PoolTagStats{} : it->second;
}

std::map<ULONG, PoolTagStats> TaggedPool::allStats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::vector<PoolBlock> TaggedPool::outstanding() const {
    std::lock_guard lock(mutex_);
    std::vector<PoolBlock> blocks;
    blocks.reserve(live_.size());
    for (const auto& [block, record] : live_) blocks.push_back({block, record.tag, record.size, record.sequence});
    // Sequence numbers only grow and never repeat, so this order is the allocation order.
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return blocks;
}

std::string TaggedPool::report() const {
    std::lock_guard lock(mutex_);
    return reportLocked();
}

std::string TaggedPool::reportLocked() const {
    std::string text;
    for (const auto& [tag, stats] : stats_) {
        if (stats.blocks == 0) continue;
        text += "tag '" + TagText(tag) + "': " + std::to_string(stats.blocks) + " block(s), " +
                std::to_string(stats.bytes) + " bytes outstanding (peak " + std::to_string(stats.peakBytes) +
                " bytes)\n";
    }
    std::vector<std::pair<std::uint64_t, const Record*>> records;
    for (const auto& [block, record] : live_) records.emplace_back(record.sequence, &record);
    std::sort(records.begin(), records.end());
    for (const auto& [sequence, record] : records) {
        text += "  #" + std::to_string(sequence) + " '" + TagText(record->tag) + "' " +
                std::to_string(record->size) + " bytes\n";
    }
    return text;
}

void TaggedPool::failNthAllocation(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    failCountdown_ = n;
}

void TaggedPool::failTag(ULONG tag) {
    std::lock_guard lock(mutex_);
    failingTags_.insert(tag);
}

void TaggedPool::clearFaults() {
    std::lock_guard lock(mutex_);
    failCountdown_ = 0;
    failingTags_.clear();
}

}  // namespace cvkernel
