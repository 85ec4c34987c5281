// Kernel handles: what PsCreateSystemThread and the registry calls hand out and ZwClose takes back. Values look
// like kernel handles (top bit set) and are never reused within one kernel, so a stale handle cannot name a
// newer object.
#pragma once

#include "driver/platform/base/types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace cvkernel {

class HandleTable {
public:
    enum class Kind { Thread, Key };

    HandleTable() = default;
    ~HandleTable() { closeAll(); }
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // `onClose` runs when the handle is closed (or at shutdown).
    HANDLE insert(Kind kind, void* object, std::function<void()> onClose);
    // The object behind an open handle of that kind, or null.
    void* lookup(HANDLE handle, Kind kind) const;
    // False when the handle is not open.
    bool close(HANDLE handle);
    std::size_t openCount() const;
    // Closes every handle still open.
    void closeAll();

private:
    struct Entry {
        Kind kind;
        void* object;
        std::function<void()> onClose;
    };
    mutable std::mutex mutex_;
    std::map<ULONG_PTR, Entry> entries_;
    ULONG_PTR next_ = 1;
};

}  // namespace cvkernel
