/*
 * Keeps, per process id, a table of user addresses mapped onto kernel DMA common buffers (memory)
 * or register windows, and implements the Mm*Process calls over it. Each map call checks its
 * arguments against the DMA space or the I/O space, then addLocked hands out the next page-aligned
 * address in that process. Lookups find the mapping holding an address by taking the greatest
 * start at or below it. Every table access holds mutex_, and commonBufferFreed and windowUnmapped
 * drop every mapping of an object under that same lock. The exported calls require PASSIVE_LEVEL
 * and turn the table's answers into NTSTATUS codes.
 */
#include "driver/platform/mm/user_mapping.h"

#include "driver/platform/mm/device_memory.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cvkernel {

namespace {

// Page size, for rounding each mapping up and for the guard page after it.
constexpr ULONGLONG kPage = 4096;
// Where a process's user mappings start; each takes whole pages and a guard page after it, and addresses only
// grow, so none is ever handed out twice in one process's life.
constexpr ULONGLONG kUserMappingBase = 0x7E0000000000ull;

// Uppercase hex with a 0x prefix, for leak messages; 24 characters hold 0x, 16 digits and the
// terminator.
std::string Hex(ULONGLONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Any kind other than Memory is named a register window.
const char* KindName(UserMappingKind kind) { return kind == UserMappingKind::Memory ? "memory" : "register window"; }

}  // namespace

// Caller holds mutex_. The fault knob is checked first, so a failed call uses up no address.
// try_emplace starts a new process at the base and leaves an existing one alone. Example: 12388
// bytes give (12388 + 4095) / 4096 = 4 pages = 16384, plus a 4096 guard, so nextAddress moves by
// 20480. nextAddress only grows; unmapping never returns an address.
std::optional<ULONGLONG> UserMappings::addLocked(ULONG processId, UserMappingKind kind, void* kernelAddress,
                                                 std::size_t length) {
    if (fails_) return std::nullopt;
    Process& process = processes_.try_emplace(processId, Process{kUserMappingBase, {}}).first->second;
    const ULONGLONG address = process.nextAddress;
    process.nextAddress += (length + kPage - 1) / kPage * kPage + kPage;
    process.mappings[address] = Entry{kind, kernelAddress, length};
    return address;
}

// Zero process or length is refused before taking the lock.
std::optional<ULONGLONG> UserMappings::mapMemory(ULONG processId, void* kernelAddress, std::size_t length) {
    if (processId == 0 || length == 0) return std::nullopt;
    // Checked under this lock: a buffer being freed is no longer listed by the DMA space, so it cannot be mapped
    // after its mappings were dropped.
    std::lock_guard lock(mutex_);
    const auto buffer = kernel_.io().dma().bufferAt(kernelAddress);
    // The pointer must be a buffer's start, and length may not exceed it; repeated here under the
    // lock because the exported call's own check ran without it.
    if (!buffer || buffer->virtualAddress != kernelAddress || length > buffer->length) return std::nullopt;
    return addLocked(processId, UserMappingKind::Memory, kernelAddress, length);
}

std::optional<ULONGLONG> UserMappings::mapWindow(ULONG processId, void* kernelAddress, std::size_t length) {
    if (processId == 0 || length == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The length must equal the length the kernel window was mapped with.
    if (kernel_.io().space().mappedLength(kernelAddress) != length) return std::nullopt;
    return addLocked(processId, UserMappingKind::Window, kernelAddress, length);
}

// Removes only on an exact match of start, kind and kernel object; otherwise nothing changes. The
// process entry stays even when emptied, so its addresses keep growing.
bool UserMappings::unmap(ULONG processId, ULONGLONG userAddress, UserMappingKind kind, const void* kernelAddress) {
    std::lock_guard lock(mutex_);
    const auto process = processes_.find(processId);
    if (process == processes_.end()) return false;
    const auto it = process->second.mappings.find(userAddress);
    if (it == process->second.mappings.end() || it->second.kind != kind || it->second.kernelAddress != kernelAddress) {
        return false;
    }
    process->second.mappings.erase(it);
    return true;
}

// Takes only a mapping's exact start. Window mappings get fd -1.
std::optional<UserMappings::Mapping> UserMappings::find(ULONG processId, ULONGLONG userAddress) const {
    std::lock_guard lock(mutex_);
    const auto process = processes_.find(processId);
    if (process == processes_.end()) return std::nullopt;
    const auto it = process->second.mappings.find(userAddress);
    if (it == process->second.mappings.end()) return std::nullopt;
    Mapping mapping{it->second.kind, userAddress, it->second.length, -1};
    if (it->second.kind == UserMappingKind::Memory) {
        // The buffer cannot close its memory file while this lock is held (its mappings are dropped first).
        const auto buffer = kernel_.io().dma().bufferAt(it->second.kernelAddress);
        if (!buffer) return std::nullopt;
        // Duplicates the buffer's descriptor with close-on-exec, at the lowest free number; the
        // caller owns the copy.
        mapping.fd = ::fcntl(buffer->fd, F_DUPFD_CLOEXEC, 0);
    }
    return mapping;
}

// Finds the memory mapping holding an address, not only starting at it, then answers as find does
// for its start.
std::optional<UserMappings::Mapping> UserMappings::findMemoryHolding(ULONG processId, ULONGLONG userAddress) const {
    ULONGLONG start = 0;
    {
        std::lock_guard lock(mutex_);
        const auto process = processes_.find(processId);
        if (process == processes_.end()) return std::nullopt;
        // upper_bound gives the first start above the address; stepping back gives the greatest
        // start at or below it, and begin means no mapping starts that low.
        auto it = process->second.mappings.upper_bound(userAddress);
        if (it == process->second.mappings.begin()) return std::nullopt;
        --it;
        // start is at or below userAddress, so the unsigned subtraction cannot wrap.
        if (it->second.kind != UserMappingKind::Memory || userAddress - it->first >= it->second.length) {
            return std::nullopt;
        }
        start = it->first;
    }
    // The mapping may go between the two looks; find then answers nothing, as it would a moment later.
    return find(processId, start);
}

// Caller holds mutex_. Returns the kernel address for a user range lying wholly inside one mapping
// of the given kind.
void* UserMappings::addressLocked(ULONG processId, UserMappingKind kind, ULONGLONG userAddress,
                                  std::size_t length) const {
    const auto process = processes_.find(processId);
    if (process == processes_.end()) return nullptr;
    auto it = process->second.mappings.upper_bound(userAddress);
    if (it == process->second.mappings.begin()) return nullptr;
    --it;
    const Entry& entry = it->second;
    const ULONGLONG offset = userAddress - it->first;
    // offset >= length rejects the guard page and anything past the end; the subtraction form
    // avoids overflowing userAddress + length. Example: length 12388, offset 12387, 2 bytes: 12388
    // - 12387 = 1 < 2, refused. An address near the top of the address space falls past the last
    // mapping's end and is refused.
    if (entry.kind != kind || offset >= entry.length || entry.length - offset < length) return nullptr;
    return static_cast<unsigned char*>(entry.kernelAddress) + offset;
}

void* UserMappings::windowAddressLocked(ULONG processId, ULONGLONG userAddress, std::size_t width) const {
    // Mappings start page-aligned, so aligning the user address aligns the offset into the window
    // too.
    if (userAddress % width != 0) return nullptr;
    return addressLocked(processId, UserMappingKind::Window, userAddress, width);
}

void* UserMappings::memoryAddressLocked(ULONG processId, ULONGLONG userAddress, std::size_t length) const {
    // A zero length is refused, so an empty range is never reported as inside a mapping.
    if (length == 0) return nullptr;
    return addressLocked(processId, UserMappingKind::Memory, userAddress, length);
}

bool UserMappings::containsMemory(ULONG processId, ULONGLONG userAddress, std::size_t length) const {
    std::lock_guard lock(mutex_);
    return memoryAddressLocked(processId, userAddress, length) != nullptr;
}

bool UserMappings::copyMemory(ULONG processId, ULONGLONG userAddress, void* out, std::size_t length) const {
    // Under the lock: the buffer cannot be freed (its mappings are dropped first, under this lock) mid-copy.
    std::lock_guard lock(mutex_);
    // Refuses any range not wholly inside one memory mapping, including zero length.
    const void* at = memoryAddressLocked(processId, userAddress, length);
    if (at == nullptr) return false;
    std::memcpy(out, at, length);
    return true;
}

// The forward runs under the lock, so windowUnmapped waits until the register access is done.
std::optional<ULONG> UserMappings::readWindow(ULONG processId, ULONGLONG userAddress) {
    std::lock_guard lock(mutex_);
    void* at = windowAddressLocked(processId, userAddress, sizeof(ULONG));
    if (at == nullptr) return std::nullopt;
    // Forwards to the I/O space at the kernel window address plus the offset.
    return kernel_.io().space().read32(at);
}

bool UserMappings::writeWindow(ULONG processId, ULONGLONG userAddress, ULONG value) {
    std::lock_guard lock(mutex_);
    void* at = windowAddressLocked(processId, userAddress, sizeof(ULONG));
    if (at == nullptr) return false;
    kernel_.io().space().write32(at, value);
    return true;
}

// Erasing the whole process entry resets its next address to the base for a later process with
// that id; returns how many mappings were dropped.
std::size_t UserMappings::processExited(ULONG processId) {
    std::lock_guard lock(mutex_);
    const auto process = processes_.find(processId);
    if (process == processes_.end()) return 0;
    const std::size_t dropped = process->second.mappings.size();
    processes_.erase(process);
    return dropped;
}

// Caller holds mutex_. Scans every process, since any of them may map the object.
void UserMappings::dropWhereLocked(UserMappingKind kind, const void* kernelAddress) {
    for (auto& [processId, process] : processes_) {
        std::erase_if(process.mappings, [&](const auto& mapping) {
            return mapping.second.kind == kind && mapping.second.kernelAddress == kernelAddress;
        });
    }
}

// Drops only memory mappings of this buffer; a window at the same address stays.
void UserMappings::commonBufferFreed(const void* kernelAddress) {
    std::lock_guard lock(mutex_);
    dropWhereLocked(UserMappingKind::Memory, kernelAddress);
}

// Drops only window mappings of this kernel window.
void UserMappings::windowUnmapped(const void* kernelAddress) {
    std::lock_guard lock(mutex_);
    dropWhereLocked(UserMappingKind::Window, kernelAddress);
}

std::size_t UserMappings::count() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [processId, process] : processes_) total += process.mappings.size();
    return total;
}

std::size_t UserMappings::countOf(ULONG processId) const {
    std::lock_guard lock(mutex_);
    const auto process = processes_.find(processId);
    return process == processes_.end() ? 0 : process->second.mappings.size();
}

// One line per mapping still in the table, for every process.
std::vector<std::string> UserMappings::leaks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [processId, process] : processes_) {
        for (const auto& [address, entry] : process.mappings) {
            found.push_back(std::string("user mapping of ") + KindName(entry.kind) + " (" +
                            std::to_string(entry.length) + " bytes) at " + Hex(address) + " in process " +
                            std::to_string(processId) + " was never unmapped");
        }
    }
    return found;
}

// Makes every later addLocked fail until cleared.
void UserMappings::setMappingFails(bool fails) {
    std::lock_guard lock(mutex_);
    fails_ = fails;
}

}  // namespace cvkernel

using cvkernel::Kernel;

// Order: level check, then arguments, then the DMA lookup; a refusal from mapMemory after these
// pass, the fault knob included, reads as insufficient resources. userAddress is written only on
// success.
NTSTATUS MmMapCommonBufferIntoProcess(ULONG processId, PVOID kernelAddress, ULONG length, PULONGLONG userAddress) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "MmMapCommonBufferIntoProcess")) return STATUS_UNSUCCESSFUL;
    if (userAddress == nullptr || processId == 0) return STATUS_INVALID_PARAMETER;
    const auto buffer = kernel.io().dma().bufferAt(kernelAddress);
    if (!buffer || buffer->virtualAddress != kernelAddress || length == 0 || length > buffer->length) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto mapped = kernel.io().userMappings().mapMemory(processId, kernelAddress, length);
    if (!mapped) return STATUS_INSUFFICIENT_RESOURCES;
    *userAddress = *mapped;
    return STATUS_SUCCESS;
}

NTSTATUS MmMapIoSpaceIntoProcess(ULONG processId, PVOID kernelAddress, SIZE_T length, PULONGLONG userAddress) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "MmMapIoSpaceIntoProcess")) return STATUS_UNSUCCESSFUL;
    // The length must equal the window's mapped length; an address that is no mapped window fails
    // here too.
    if (userAddress == nullptr || processId == 0 || length == 0 ||
        kernel.io().space().mappedLength(kernelAddress) != length) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto mapped = kernel.io().userMappings().mapWindow(processId, kernelAddress, length);
    if (!mapped) return STATUS_INSUFFICIENT_RESOURCES;
    *userAddress = *mapped;
    return STATUS_SUCCESS;
}

namespace {

// Shared by both unmap calls; call names the export in the level check.
NTSTATUS UnmapFromProcess(const char* call, ULONG processId, ULONGLONG userAddress, cvkernel::UserMappingKind kind,
                          PVOID kernelAddress) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, call)) return STATUS_UNSUCCESSFUL;
    return kernel.io().userMappings().unmap(processId, userAddress, kind, kernelAddress) ? STATUS_SUCCESS
                                                                                         : STATUS_NOT_FOUND;
}

}  // namespace

NTSTATUS MmUnmapCommonBufferFromProcess(ULONG processId, ULONGLONG userAddress, PVOID kernelAddress) {
    return UnmapFromProcess("MmUnmapCommonBufferFromProcess", processId, userAddress,
                            cvkernel::UserMappingKind::Memory, kernelAddress);
}

NTSTATUS MmUnmapIoSpaceFromProcess(ULONG processId, ULONGLONG userAddress, PVOID kernelAddress) {
    return UnmapFromProcess("MmUnmapIoSpaceFromProcess", processId, userAddress, cvkernel::UserMappingKind::Window,
                            kernelAddress);
}

NTSTATUS MmProbeProcessRange(ULONG processId, ULONGLONG userAddress, ULONG length) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "MmProbeProcessRange")) return STATUS_UNSUCCESSFUL;
    // A zero length, or a range not wholly inside one memory mapping, is an invalid address.
    return kernel.io().userMappings().containsMemory(processId, userAddress, length) ? STATUS_SUCCESS
                                                                                      : STATUS_INVALID_ADDRESS;
}

NTSTATUS MmCopyFromProcess(ULONG processId, ULONGLONG userAddress, PVOID buffer, ULONG length) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "MmCopyFromProcess")) return STATUS_UNSUCCESSFUL;
    // Only the output buffer is checked here; a zero length is refused by copyMemory as an invalid
    // address.
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    return kernel.io().userMappings().copyMemory(processId, userAddress, buffer, length) ? STATUS_SUCCESS
                                                                                          : STATUS_INVALID_ADDRESS;
}
