/*
 * Maps handle values to a kind, an object and a close callback under one mutex. Each value is
 * taken from a counter that only grows, so values are not reused within one table. Close callbacks
 * are run after the mutex is released, so a callback may call back into the table.
 */
#include "driver/platform/ke/handle_table.h"

#include <vector>

namespace cvkernel {

namespace {
// Kernel handles have the top bit set; the low two bits stay clear as on the kernel.
constexpr ULONG_PTR kKernelHandleBase = ~ULONG_PTR{0} << 31;
ULONG_PTR ValueOf(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }
}  // namespace

HANDLE HandleTable::insert(Kind kind, void* object, std::function<void()> onClose) {
    std::lock_guard lock(mutex_);
    // next_ starts at 1, so the first handle is kKernelHandleBase + 4 and the second
    // kKernelHandleBase + 8; steps of 4 keep the low two bits clear.
    const ULONG_PTR value = kKernelHandleBase + 4 * next_++;
    entries_.emplace(value, Entry{kind, object, std::move(onClose)});
    return reinterpret_cast<HANDLE>(value);
}

void* HandleTable::lookup(HANDLE handle, Kind kind) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(ValueOf(handle));
    // A handle of the wrong kind is treated as not open.
    if (it == entries_.end() || it->second.kind != kind) return nullptr;
    return it->second.object;
}

bool HandleTable::close(HANDLE handle) {
    std::function<void()> onClose;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(ValueOf(handle));
        if (it == entries_.end()) return false;
        onClose = std::move(it->second.onClose);
        entries_.erase(it);
    }
    // Run outside the lock because std::mutex is not recursive and the callback may use the table.
    if (onClose) onClose();
    return true;
}

std::size_t HandleTable::openCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void HandleTable::closeAll() {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(mutex_);
        // Callbacks are collected and the map emptied first, then each callback runs unlocked.
        for (auto& [value, entry] : entries_) closers.push_back(std::move(entry.onClose));
        entries_.clear();
    }
    for (auto& onClose : closers) {
        if (onClose) onClose();
    }
}

}  // namespace cvkernel
