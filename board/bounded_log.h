// A log that keeps the newest entries up to a fixed capacity and counts the ones it had to drop, so a card that
// runs for hours never grows without bound and a reader still learns that something was lost. Its entries sit
// in a ring filled once: recording, on the card's real-time path, never asks the heap once the ring is full.
#pragma once

#include <cstddef>
#include <cstdint>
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
        if (entries_.size() < capacity_) {
            entries_.push_back(entry);
            return;
        }
        entries_[oldest_] = entry;
        oldest_ = (oldest_ + 1) % capacity_;
        ++dropped_;
    }

    // Oldest first.
    std::vector<Entry> Entries() const {
        std::vector<Entry> ordered;
        ordered.reserve(entries_.size());
        ordered.insert(ordered.end(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
        ordered.insert(ordered.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_));
        return ordered;
    }
    std::uint64_t Dropped() const { return dropped_; }

    // Keeps the ring's memory for the entries to come.
    void Clear() {
        entries_.clear();
        oldest_ = 0;
        dropped_ = 0;
    }

private:
    std::size_t capacity_;
    std::vector<Entry> entries_;
    std::size_t oldest_ = 0;  // where the oldest entry is once the ring is full
    std::uint64_t dropped_ = 0;
};

}  // namespace cvboard
