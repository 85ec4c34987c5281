// A log that keeps the newest entries up to a fixed capacity and counts the ones it had to drop, so a card that
// runs for hours never grows without bound and a reader still learns that something was lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace cvboard {

template <typename Entry>
class BoundedLog {
public:
    explicit BoundedLog(std::size_t capacity) : capacity_(capacity) {}

    void Record(const Entry& entry) {
        if (capacity_ == 0) {
            ++dropped_;
            return;
        }
        if (entries_.size() == capacity_) {
            entries_.pop_front();
            ++dropped_;
        }
        entries_.push_back(entry);
    }

    std::vector<Entry> Entries() const { return {entries_.begin(), entries_.end()}; }
    std::uint64_t Dropped() const { return dropped_; }

    void Clear() {
        entries_.clear();
        dropped_ = 0;
    }

private:
    std::size_t capacity_;
    std::deque<Entry> entries_;
    std::uint64_t dropped_ = 0;
};

}  // namespace cvboard
