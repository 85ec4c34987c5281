/*
 * Keeps one table per process of memory mapped here on a driver's behalf, keyed by the address
 * where it starts here. A buffer is mapped shared from the descriptor passed with it. A window is
 * only a reserved range that cannot be accessed, whose register addresses WindowToken turns into
 * the driver's addresses. Both are rounded up to whole pages, and Release or the close of the last
 * counted handle unmaps them.
 */
#include "tvcoreif/local_mappings.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvdevio {

namespace {

std::size_t WholePages(std::size_t length) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to a multiple of the page size; with 4096-byte pages, 5000 becomes 8192.
    return (length + page - 1) / page * page;
}

}  // namespace

LocalMappings& LocalMappings::OfProcess() {
    static LocalMappings table;
    return table;
}

std::optional<std::uint64_t> LocalMappings::MapMemory(int fd, std::size_t length, std::uint64_t token,
                                                      std::string& error) {
    struct stat file {};
    // Refuses a file shorter than the buffer, since touching mapped pages past the file's end
    // would fault.
    if (length == 0 || ::fstat(fd, &file) != 0 || static_cast<std::uint64_t>(file.st_size) < length) {
        error = "the buffer's memory file does not hold the buffer";
        return std::nullopt;
    }
    const std::size_t reserved = WholePages(length);
    void* base = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        error = std::string("cannot map the buffer: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto own = reinterpret_cast<std::uint64_t>(base);
    std::lock_guard lock(mutex_);
    entries_[own] = Entry{{LocalKind::Memory, token, length}, reserved};
    return own;
}

std::optional<std::uint64_t> LocalMappings::ReserveWindow(std::size_t length, std::uint64_t token,
                                                          std::string& error) {
    if (length == 0) {
        error = "an empty register window";
        return std::nullopt;
    }
    const std::size_t reserved = WholePages(length);
    // The range has no access and no backing, so any direct access faults; its registers are
    // reached only through device requests.
    void* base = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        error = std::string("cannot reserve the register window: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto own = reinterpret_cast<std::uint64_t>(base);
    std::lock_guard lock(mutex_);
    entries_[own] = Entry{{LocalKind::Window, token, length}, reserved};
    return own;
}

std::optional<LocalMapping> LocalMappings::At(std::uint64_t own) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(own);
    if (it == entries_.end()) return std::nullopt;
    return it->second.mapping;
}

std::optional<std::uint64_t> LocalMappings::WindowToken(std::uint64_t own) const {
    if (own % 4 != 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Stepping back from upper_bound finds the entry that starts at or below the address; a window
    // at 0x1000 of length 16 turns 0x100C into token+12 but refuses 0x1010.
    auto it = entries_.upper_bound(own);
    if (it == entries_.begin()) return std::nullopt;
    --it;
    const LocalMapping& mapping = it->second.mapping;
    const std::uint64_t offset = own - it->first;
    if (mapping.kind != LocalKind::Window || offset >= mapping.length || mapping.length - offset < 4) {
        return std::nullopt;
    }
    return mapping.token + offset;
}

void LocalMappings::ReleaseLocked(std::map<std::uint64_t, Entry>::iterator it) {
    ::munmap(reinterpret_cast<void*>(it->first), it->second.reserved);
    entries_.erase(it);
}

bool LocalMappings::Release(std::uint64_t own) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(own);
    if (it == entries_.end()) return false;
    ReleaseLocked(it);
    return true;
}

std::size_t LocalMappings::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void LocalMappings::HandleOpened() {
    std::lock_guard lock(mutex_);
    ++handles_;
}

void LocalMappings::HandleClosed() {
    std::lock_guard lock(mutex_);
    // Each close counts down, and everything is unmapped once none is open; a close with no
    // counted opens also unmaps everything.
    if (handles_ > 0 && --handles_ > 0) return;
    while (!entries_.empty()) ReleaseLocked(entries_.begin());
}

}  // namespace tvdevio
