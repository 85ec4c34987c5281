// What the machine's drivers mapped into this process, as this process sees it. A DMA buffer is the buffer's
// memory file mapped shared and read/write, so both sides see every byte at once. A register window is address
// space reserved without access: its registers have side effects, so a touch faults, and accesses go through
// ReadMappedRegister and WriteMappedRegister (device_io.h), which the machine performs.
//
// Each mapping keeps the address the driver reported (the kernel's token for it), which requests naming the
// mapping carry instead of the own address. The table is the process's, as the kernel's is: a buffer mapped
// through one handle can be freed through another. When the process's last handle closes, the machine drops
// the process's mappings, and so does the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tvdevio {

enum class LocalKind { Memory, Window };

struct LocalMapping {
    LocalKind kind;
    std::uint64_t token;  // the driver's address for it
    std::size_t length;
};

class LocalMappings {
public:
    static LocalMappings& OfProcess();

    // Maps `length` bytes of the memory file `fd` (not taken over). The own address, or nullopt and `error` when
    // the file is shorter than `length` or cannot be mapped.
    std::optional<std::uint64_t> MapMemory(int fd, std::size_t length, std::uint64_t token, std::string& error);
    // Reserves `length` bytes of address space without access for a register window.
    std::optional<std::uint64_t> ReserveWindow(std::size_t length, std::uint64_t token, std::string& error);
    // The mapping that starts at `own`.
    std::optional<LocalMapping> At(std::uint64_t own) const;
    // The driver's address for a 4-byte register access at `own`: aligned and wholly inside a window.
    std::optional<std::uint64_t> WindowToken(std::uint64_t own) const;
    // Unmaps the mapping that starts at `own`; false when there is none.
    bool Release(std::uint64_t own);
    std::size_t Count() const;

    // Handles of this process; the last one closing releases every mapping.
    void HandleOpened();
    void HandleClosed();

private:
    struct Entry {
        LocalMapping mapping;
        std::size_t reserved;  // bytes actually mapped (whole pages)
    };
    void ReleaseLocked(std::map<std::uint64_t, Entry>::iterator it);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;  // by own address
    std::size_t handles_ = 0;
};

}  // namespace tvdevio
