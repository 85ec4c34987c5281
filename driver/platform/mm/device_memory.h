// Device memory windows of the machine (IoManager::space()): the physical address ranges the host backs with
// register targets, and the kernel-virtual ranges MmMapIoSpace hands out for them. A mapping reserves address
// space without access (mmap PROT_NONE), so a driver that dereferences it directly faults at once; the
// register accessors find the mapping an address lies in and call the target.
#pragma once

#include "driver/platform/mm/register_target.h"
#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cvkernel {

class Kernel;

class IoSpace {
public:
    explicit IoSpace(Kernel& kernel) : kernel_(kernel) {}
    // Releases the address space of mappings still there (they are reported as leaks by IoManager first).
    ~IoSpace();
    IoSpace(const IoSpace&) = delete;
    IoSpace& operator=(const IoSpace&) = delete;

    // --- the host ---
    // Backs [base, base + length) with `target` (which must outlive the registration). An empty range or one
    // that overlaps a registered range: STATUS_INVALID_PARAMETER.
    NTSTATUS registerRange(ULONGLONG base, ULONGLONG length, RegisterTarget& target);
    // Windows still mapped into the range stay reserved; accesses to them are then broken rules.
    NTSTATUS unregisterRange(ULONGLONG base);

    // --- the kernel calls ---
    PVOID map(ULONGLONG physical, SIZE_T length);
    // False (after reporting a broken rule) when `base` and `length` are not a mapping's.
    bool unmap(PVOID base, SIZE_T length);
    ULONG read32(const volatile void* address);
    void write32(volatile void* address, ULONG value);

    // --- inspection ---
    // The length `base` was mapped with, if a window is mapped there.
    std::optional<std::size_t> mappedLength(const void* base) const;
    std::size_t mappings() const;
    std::vector<std::string> leaks() const;

private:
    struct Range {
        ULONGLONG length;
        RegisterTarget* target;
    };
    struct Mapping {
        std::size_t length;    // as mapped
        std::size_t reserved;  // address space, whole pages
        ULONGLONG physical;
        bool live;  // false once the range behind it was unregistered
    };
    // The target and offset for a `width`-byte access at `address`, or null after reporting a broken rule.
    RegisterTarget* resolve(const volatile void* address, std::size_t width, const char* call, ULONGLONG& offset);

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::map<ULONGLONG, Range> ranges_;           // by physical base
    std::map<std::uintptr_t, Mapping> mappings_;  // by virtual base
};

}  // namespace cvkernel
