/*
 * Tracks which physical ranges have register targets and which virtual windows map onto them, all
 * under one mutex. map reserves inaccessible pages for a span that lies inside one registered
 * range. read32 and write32 go through resolve, which turns a window address into a target plus an
 * offset within the range. unmap first tells the user mappings, then releases the pages.
 * Unregistering a range leaves its windows reserved but marks them not live, so later accesses
 * through them are reported.
 */
#include "driver/platform/mm/device_memory.h"

#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/user_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace cvkernel {

namespace {

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

std::string Hex(ULONGLONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

IoSpace::~IoSpace() {
    for (const auto& [base, mapping] : mappings_) {
        const std::size_t page = PageSize();
        // A mapping's key is the address handed out, which may lie inside its first page; rounding
        // down gives the mmap start. With 4096-byte pages, key 0x7000123 unmaps from 0x7000000.
        munmap(reinterpret_cast<void*>(base / page * page), mapping.reserved);
    }
}

NTSTATUS IoSpace::registerRange(ULONGLONG base, ULONGLONG length, RegisterTarget& target) {
    // base + length < base catches a range that wraps past the top of the 64-bit space.
    if (length == 0 || base + length < base) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    for (const auto& [otherBase, range] : ranges_) {
        // Half-open ranges overlap exactly when each starts before the other ends. For example,
        // [0x1000,0x2000) and [0x2000,0x3000) only touch, so they pass.
        if (base < otherBase + range.length && otherBase < base + length) return STATUS_INVALID_PARAMETER;
    }
    ranges_[base] = Range{length, &target};
    return STATUS_SUCCESS;
}

NTSTATUS IoSpace::unregisterRange(ULONGLONG base) {
    std::lock_guard lock(mutex_);
    const auto it = ranges_.find(base);
    if (it == ranges_.end()) return STATUS_NOT_FOUND;
    for (auto& [virtualBase, mapping] : mappings_) {
        // A window belongs to the range its starting physical address falls in.
        if (mapping.physical >= base && mapping.physical < base + it->second.length) mapping.live = false;
    }
    ranges_.erase(it);
    return STATUS_SUCCESS;
}

PVOID IoSpace::map(ULONGLONG physical, SIZE_T length) {
    if (length == 0 || physical + length < physical) return nullptr;
    std::lock_guard lock(mutex_);
    // upper_bound and one step back give the range with the largest base not above physical.
    auto it = ranges_.upper_bound(physical);
    if (it == ranges_.begin()) return nullptr;
    --it;
    // The whole span must fit in that one range, so a span reaching into a neighbouring range is
    // refused.
    if (physical + length > it->first + it->second.length) return nullptr;
    const std::size_t page = PageSize();
    const std::size_t inPage = physical % page;
    // With 4096-byte pages, physical 0x1FF0 and length 0x20 give inPage 0xFF0. The span then ends
    // at 0x1010 past the page start, so two pages, 8192 bytes, are reserved.
    const std::size_t reserved = (inPage + length + page - 1) / page * page;
    // Address space only: any direct touch of a register faults.
    void* area = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    // The returned pointer keeps the physical address's offset within its page.
    auto* base = static_cast<unsigned char*>(area) + inPage;
    mappings_[reinterpret_cast<std::uintptr_t>(base)] = Mapping{length, reserved, physical, true};
    return base;
}

bool IoSpace::unmap(PVOID base, SIZE_T length) {
    {
        std::unique_lock lock(mutex_);
        const auto it = mappings_.find(reinterpret_cast<std::uintptr_t>(base));
        // length must equal the mapped length exactly; anything else is reported and nothing is
        // unmapped.
        if (it == mappings_.end() || it->second.length != length) {
            const std::string problem = it != mappings_.end() ? "mapped with length " + std::to_string(it->second.length)
                                                              : std::string("no window is mapped there");
            lock.unlock();
            kernel_.rules().report(Rule::UnknownMapping, "MmUnmapIoSpace(" + AddressText(base) + ", " +
                                                             std::to_string(length) + "): " + problem);
            return false;
        }
    }
    // Processes lose their view of the window before it goes (taken outside this lock: a forwarded access holds
    // the user mappings' lock while it reaches in here).
    kernel_.io().userMappings().windowUnmapped(base);
    std::lock_guard lock(mutex_);
    // Looked up again, because the lock was released while the user mappings were told.
    const auto it = mappings_.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == mappings_.end()) return false;  // a racing unmap of the same window took it
    const std::size_t page = PageSize();
    munmap(reinterpret_cast<void*>(it->first / page * page), it->second.reserved);
    mappings_.erase(it);
    return true;
}

RegisterTarget* IoSpace::resolve(const volatile void* address, std::size_t width, const char* call, ULONGLONG& offset) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string problem;
    {
        std::lock_guard lock(mutex_);
        auto it = mappings_.upper_bound(at);
        if (it != mappings_.begin()) {
            --it;
            const Mapping& mapping = it->second;
            // The whole access must lie inside the mapped length, not just its first byte. For
            // example, a 4-byte access at a window's last byte fails.
            if (at + width <= it->first + mapping.length) {
                const ULONGLONG physical = mapping.physical + (at - it->first);
                auto range = ranges_.upper_bound(physical);
                if (mapping.live && range != ranges_.begin()) {
                    --range;
                    // The offset is counted from the range's base, not from the window's start.
                    offset = physical - range->first;
                    return range->second.target;
                }
                problem = "the device behind the window at physical " + Hex(mapping.physical) + " is gone";
            }
        }
        if (problem.empty()) problem = "no device memory window is mapped there";
    }
    kernel_.rules().report(Rule::BadRegisterAddress,
                           std::string(call) + " at " + AddressText(const_cast<const void*>(address)) + ": " + problem);
    return nullptr;
}

ULONG IoSpace::read32(const volatile void* address) {
    ULONGLONG offset = 0;
    RegisterTarget* target = resolve(address, sizeof(ULONG), "READ_REGISTER_ULONG", offset);
    // An address that resolves nowhere reads as all ones, after the report.
    return target != nullptr ? target->Read32(offset) : 0xFFFFFFFFu;
}

void IoSpace::write32(volatile void* address, ULONG value) {
    ULONGLONG offset = 0;
    if (RegisterTarget* target = resolve(address, sizeof(ULONG), "WRITE_REGISTER_ULONG", offset)) {
        // A write that resolves nowhere is dropped after the report.
        target->Write32(offset, value);
    }
}

std::optional<std::size_t> IoSpace::mappedLength(const void* base) const {
    std::lock_guard lock(mutex_);
    const auto it = mappings_.find(reinterpret_cast<std::uintptr_t>(base));
    if (it == mappings_.end()) return std::nullopt;
    return it->second.length;
}

std::size_t IoSpace::mappings() const {
    std::lock_guard lock(mutex_);
    return mappings_.size();
}

std::vector<std::string> IoSpace::leaks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [base, mapping] : mappings_) {
        found.push_back("device memory window at physical " + Hex(mapping.physical) + " (" +
                        std::to_string(mapping.length) + " bytes) was never unmapped");
    }
    return found;
}

}  // namespace cvkernel
