// Mapping kernel memory into a calling process (IoManager::userMappings()). A driver maps a common buffer or a
// device memory window into the process a request came from and hands the process the user address; the
// process unmaps it later, or loses it when it exits.
//
// The machine's callers are other processes, so a user address here is a token in the process's pretend
// address space: page aligned, unique within the process and never reused while the process lives. The
// machine's device server turns it into a real mapping on the caller's side: for memory it sends the buffer's
// memory file, for a window it forwards the caller's register accesses (a window's registers have side effects
// and cannot be plain shared memory).
//
// A mapping never outlives what it maps: freeing a common buffer or unmapping a window drops every user mapping
// of it. Mappings still there when the kernel goes away are reported with the I/O leaks.
#pragma once

#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The driver's calls, at PASSIVE_LEVEL. `processId` is the requestor's (IoGetRequestorProcessId).
//
// Maps the whole common buffer starting at `kernelAddress` (as AllocateCommonBuffer gave it; `length` at most
// its allocated length) read/write into the process. STATUS_INVALID_PARAMETER for anything that is not the
// start of a common buffer or a process id of 0; STATUS_INSUFFICIENT_RESOURCES when the mapping fails.
NTSTATUS MmMapCommonBufferIntoProcess(ULONG processId, PVOID kernelAddress, ULONG length, PULONGLONG userAddress);
// The same for a device memory window as MmMapIoSpace gave it (`kernelAddress` and `length` exactly as mapped).
NTSTATUS MmMapIoSpaceIntoProcess(ULONG processId, PVOID kernelAddress, SIZE_T length, PULONGLONG userAddress);
// Unmaps the process's mapping at `userAddress` of the common buffer / the window at `kernelAddress`.
// STATUS_NOT_FOUND when the process has no such mapping there (nothing is unmapped then).
NTSTATUS MmUnmapCommonBufferFromProcess(ULONG processId, ULONGLONG userAddress, PVOID kernelAddress);
NTSTATUS MmUnmapIoSpaceFromProcess(ULONG processId, ULONGLONG userAddress, PVOID kernelAddress);
// Probes an address a process passed: STATUS_SUCCESS when [userAddress, userAddress + length) lies wholly inside
// one memory mapping of the process (length 0 is refused), STATUS_INVALID_ADDRESS otherwise. Only memory
// mappings count; a register window is not memory a caller can hand over.
NTSTATUS MmProbeProcessRange(ULONG processId, ULONGLONG userAddress, ULONG length);
// Copies `length` bytes from the process's memory at `userAddress` (probed as above) into `buffer`.
NTSTATUS MmCopyFromProcess(ULONG processId, ULONGLONG userAddress, PVOID buffer, ULONG length);

namespace cvkernel {

class Kernel;

enum class UserMappingKind { Memory, Window };

class UserMappings {
public:
    explicit UserMappings(Kernel& kernel) : kernel_(kernel) {}
    UserMappings(const UserMappings&) = delete;
    UserMappings& operator=(const UserMappings&) = delete;

    // --- the kernel calls ---
    // The user address, or nullopt when the mapping fails (see setMappingFails) or the arguments are wrong.
    std::optional<ULONGLONG> mapMemory(ULONG processId, void* kernelAddress, std::size_t length);
    std::optional<ULONGLONG> mapWindow(ULONG processId, void* kernelAddress, std::size_t length);
    // False when the process has no mapping of that kind of `kernelAddress` starting at `userAddress`.
    bool unmap(ULONG processId, ULONGLONG userAddress, UserMappingKind kind, const void* kernelAddress);

    // --- the device server ---
    struct Mapping {
        UserMappingKind kind;
        ULONGLONG userAddress;
        std::size_t length;
        // Memory only: a duplicate of the buffer's memory file, owned by the caller (close it); -1 for a window
        // or when duplicating failed.
        int fd;
    };
    // The mapping of the process that starts at `userAddress`.
    std::optional<Mapping> find(ULONG processId, ULONGLONG userAddress) const;
    // The memory mapping of the process that holds `userAddress` anywhere inside it (an address the driver
    // handed out within a mapping, such as a channel's buffer in a mapped ring); nullopt for none or a window.
    std::optional<Mapping> findMemoryHolding(ULONG processId, ULONGLONG userAddress) const;
    // A 32-bit register access through a window the process has mapped: `userAddress` aligned and wholly inside
    // one of its window mappings. nullopt / false when it is not, and nothing reaches the device.
    std::optional<ULONG> readWindow(ULONG processId, ULONGLONG userAddress);
    bool writeWindow(ULONG processId, ULONGLONG userAddress, ULONG value);
    // Memory the process has mapped: whether the whole range lies inside one mapping, and a copy out of it.
    bool containsMemory(ULONG processId, ULONGLONG userAddress, std::size_t length) const;
    bool copyMemory(ULONG processId, ULONGLONG userAddress, void* out, std::size_t length) const;
    // The process is gone: its mappings go with it. Returns how many there were.
    std::size_t processExited(ULONG processId);

    // --- what maps go away (called by DmaSpace and IoSpace before the memory goes) ---
    void commonBufferFreed(const void* kernelAddress);
    void windowUnmapped(const void* kernelAddress);

    // --- inspection and fault knobs ---
    std::size_t count() const;
    std::size_t countOf(ULONG processId) const;
    std::vector<std::string> leaks() const;
    // Mapping calls fail while set (as when a process's address space is exhausted).
    void setMappingFails(bool fails);

private:
    struct Entry {
        UserMappingKind kind;
        void* kernelAddress;
        std::size_t length;
    };
    struct Process {
        ULONGLONG nextAddress;
        std::map<ULONGLONG, Entry> mappings;  // by user address
    };
    std::optional<ULONGLONG> addLocked(ULONG processId, UserMappingKind kind, void* kernelAddress,
                                       std::size_t length);
    // The kernel address of [userAddress, userAddress + length) inside one mapping of `kind`; null if none.
    void* addressLocked(ULONG processId, UserMappingKind kind, ULONGLONG userAddress, std::size_t length) const;
    // The kernel address for a `width`-byte access at `userAddress` inside a window mapping; null if none.
    void* windowAddressLocked(ULONG processId, ULONGLONG userAddress, std::size_t width) const;
    // The kernel address of [userAddress, userAddress + length) inside one memory mapping; null if none.
    void* memoryAddressLocked(ULONG processId, ULONGLONG userAddress, std::size_t length) const;
    void dropWhereLocked(UserMappingKind kind, const void* kernelAddress);

    Kernel& kernel_;
    // Held across forwarded register accesses, so a window cannot be unmapped under one.
    mutable std::mutex mutex_;
    std::map<ULONG, Process> processes_;
    bool fails_ = false;
};

}  // namespace cvkernel
