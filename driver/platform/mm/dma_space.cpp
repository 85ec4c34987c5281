/*
 * Hands out DMA adapters and common buffers, and lets the bus reach those buffers by logical
 * address. getAdapter takes an adapter block from tagged pool, and the block's operation table
 * routes back here through Kernel::current(). allocateCommonBuffer backs each buffer with a memory
 * file, charges the pool and picks a free logical range; freeCommonBuffer undoes this after
 * telling the user mappings. busRead and busWrite copy in and out of buffers under the one mutex
 * that guards both maps, which also feed the leak report.
 */
#include "driver/platform/mm/dma_space.h"

#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/mm/user_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace cvkernel {

namespace {

// Page size for rounding buffers and spacing logical addresses; it is fixed here rather than read
// from the system.
constexpr std::size_t kPage = 4096;

std::string Hex(ULONGLONG value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The adapter object as handed out: the Windows record and its own operations table.
struct AdapterBlock {
    DMA_ADAPTER adapter;
    DMA_OPERATIONS operations;
};

void PutAdapterOperation(PDMA_ADAPTER adapter) { Kernel::current().io().dma().putAdapter(adapter); }

// The CacheEnabled flag is ignored.
PVOID AllocateCommonBufferOperation(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    return Kernel::current().io().dma().allocateCommonBuffer(adapter, length, logicalAddress);
}

void FreeCommonBufferOperation(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                               PVOID virtualAddress, BOOLEAN) {
    Kernel::current().io().dma().freeCommonBuffer(adapter, length, logicalAddress, virtualAddress);
}

ULONG GetDmaAlignmentOperation(PDMA_ADAPTER) { return 1; }

}  // namespace

DmaSpace::~DmaSpace() {
    for (const auto& [logical, buffer] : buffers_) {
        munmap(buffer.virtualAddress, buffer.mapped);
        close(buffer.fd);
    }
}

PDMA_ADAPTER DmaSpace::getAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION& description, PULONG mapRegisters) {
    // Only devices that the I/O manager has a description for get an adapter.
    if (kernel_.io().pdoDescription(pdo) == nullptr) return nullptr;
    if (description.Version > DEVICE_DESCRIPTION_VERSION2 || description.Master == FALSE) return nullptr;
    // InterfaceTypeUndefined is accepted along with PCIBus.
    if (description.InterfaceType != PCIBus && description.InterfaceType != InterfaceTypeUndefined) return nullptr;
    auto* block =
        static_cast<AdapterBlock*>(kernel_.pool().allocate(false, false, sizeof(AdapterBlock), kDmaAdapterTag));
    if (block == nullptr) return nullptr;
    // Zeroing leaves every operation that is not set below as null.
    std::memset(block, 0, sizeof *block);
    block->adapter.Version = 1;
    block->adapter.Size = static_cast<USHORT>(sizeof(DMA_ADAPTER));
    block->adapter.DmaOperations = &block->operations;
    block->operations.Size = sizeof(DMA_OPERATIONS);
    block->operations.PutDmaAdapter = PutAdapterOperation;
    block->operations.GetDmaAlignment = GetDmaAlignmentOperation;
    const std::string deviceName = kernel_.io().deviceName(pdo);
    std::lock_guard lock(mutex_);
    // After setCommonBufferOperationsMissing(true), new adapters get null common-buffer
    // operations.
    if (!operationsMissing_) {
        block->operations.AllocateCommonBuffer = AllocateCommonBufferOperation;
        block->operations.FreeCommonBuffer = FreeCommonBufferOperation;
    }
    // MaximumLength 10000 fills 3 pages, plus one gives 4. MaximumLength 0 gives 1.
    if (mapRegisters != nullptr) *mapRegisters = (description.MaximumLength + kPage - 1) / kPage + 1;
    adapters_[&block->adapter] = deviceName;
    return &block->adapter;
}

void DmaSpace::putAdapter(PDMA_ADAPTER adapter) {
    {
        std::lock_guard lock(mutex_);
        // An unknown or already released adapter is reported, and no pool memory is touched.
        if (adapters_.erase(adapter) == 0) adapter = nullptr;
    }
    if (adapter == nullptr) {
        kernel_.rules().report(Rule::UnknownMapping, "PutDmaAdapter on an adapter that is not handed out");
        return;
    }
    kernel_.pool().free(adapter, kDmaAdapterTag);
}

// First fit over the buffers in logical order, keeping at least one free page before and after
// each buffer. For example, with one buffer at kBusWindowStart that maps 8192 bytes, a 4096-byte
// request lands at kBusWindowStart + 12288.
std::optional<ULONGLONG> DmaSpace::assignLogicalLocked(std::size_t length) const {
    ULONGLONG candidate = kBusWindowStart;
    for (const auto& [logical, buffer] : buffers_) {
        // The candidate plus a one-page gap fits below this buffer; every later buffer lies higher
        // still, so the search stops.
        if (candidate + length + kPage <= logical) break;
        candidate = std::max(candidate, logical + buffer.mapped + kPage);
    }
    // When nothing fits below kBusWindowEnd, no logical address is given.
    if (candidate + length > kBusWindowEnd) return std::nullopt;
    return candidate;
}

PVOID DmaSpace::allocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "AllocateCommonBuffer")) return nullptr;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock, but reported only after the lock is released.
        if (adapters_.count(adapter) == 0) adapter = nullptr;
    }
    if (adapter == nullptr) {
        kernel_.rules().report(Rule::UnknownMapping, "AllocateCommonBuffer on an adapter that is not handed out");
        return nullptr;
    }
    if (length == 0 || logicalAddress == nullptr) return nullptr;
    // A pool allocation the size of Buffer charges the buffer to kCommonBufferTag. It is kept
    // until the buffer is freed.
    void* charge = kernel_.pool().allocate(false, false, sizeof(Buffer), kCommonBufferTag);
    if (charge == nullptr) return nullptr;
    // Rounded up to whole pages. For example, length 5000 maps 8192 bytes, while the stored length
    // stays 5000 for later checks.
    const std::size_t mapped = (std::size_t{length} + kPage - 1) / kPage * kPage;
    // A memory file, so the same pages can later be mapped into a calling process; it starts zero-filled.
    const int fd = memfd_create("corvelmk-dma", MFD_CLOEXEC);
    void* memory = MAP_FAILED;
    // ftruncate extends the empty file, so the mapped pages read as zeros.
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(mapped)) == 0) {
        memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // The file and mapping are made before the lock is taken. Choosing the logical address and
    // inserting the buffer share one locked section, so two buffers cannot get the same address.
    std::unique_lock lock(mutex_);
    const auto logical = assignLogicalLocked(mapped);
    // On any failure, everything acquired so far is released and null is returned, with nothing
    // reported.
    if (memory == MAP_FAILED || !logical) {
        lock.unlock();
        if (memory != MAP_FAILED) munmap(memory, mapped);
        if (fd >= 0) close(fd);
        kernel_.pool().free(charge, kCommonBufferTag);
        return nullptr;
    }
    buffers_[*logical] = Buffer{adapter, memory, length, mapped, fd, charge};
    logicalAddress->QuadPart = static_cast<LONGLONG>(*logical);
    return memory;
}

void DmaSpace::freeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                                PVOID virtualAddress) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "FreeCommonBuffer")) return;
    std::unique_lock lock(mutex_);
    const auto it = buffers_.find(static_cast<ULONGLONG>(logicalAddress.QuadPart));
    // The logical address finds the buffer. The adapter, length and virtual address must also
    // match the allocation.
    if (it == buffers_.end() || it->second.adapter != adapter || it->second.length != length ||
        it->second.virtualAddress != virtualAddress) {
        lock.unlock();
        kernel_.rules().report(Rule::UnknownMapping,
                               "FreeCommonBuffer of " + std::to_string(length) + " bytes at logical " +
                                   Hex(static_cast<ULONGLONG>(logicalAddress.QuadPart)) + " / " +
                                   AddressText(virtualAddress) + ": no such buffer of this adapter");
        return;
    }
    // Copied out before the erase, so its resources can be released after the lock is dropped.
    const Buffer buffer = it->second;
    buffers_.erase(it);
    lock.unlock();
    // No process keeps a view of freed memory.
    kernel_.io().userMappings().commonBufferFreed(buffer.virtualAddress);
    // Unmapping and closing happen only after the user mappings have dropped their views of these
    // pages.
    munmap(buffer.virtualAddress, buffer.mapped);
    close(buffer.fd);
    kernel_.pool().free(buffer.charge, kCommonBufferTag);
}

const DmaSpace::Buffer* DmaSpace::busBufferLocked(ULONGLONG address, std::size_t length, std::size_t& offset) const {
    auto it = buffers_.upper_bound(address);
    if (it == buffers_.begin()) return nullptr;
    --it;
    // The access must fit within the buffer's requested length, not its page-rounded size. A span
    // whose end wraps around is refused.
    if (address + length < address || address + length > it->first + it->second.length) return nullptr;
    offset = static_cast<std::size_t>(address - it->first);
    return &it->second;
}

bool DmaSpace::busRead(ULONGLONG address, std::span<std::byte> out) {
    std::lock_guard lock(mutex_);
    std::size_t offset = 0;
    const Buffer* buffer = busBufferLocked(address, out.size(), offset);
    if (buffer == nullptr) return false;
    // The copy runs under the mutex, so a concurrent freeCommonBuffer cannot erase the buffer
    // partway through.
    std::memcpy(out.data(), static_cast<const std::byte*>(buffer->virtualAddress) + offset, out.size());
    return true;
}

bool DmaSpace::busWrite(ULONGLONG address, std::span<const std::byte> data) {
    std::lock_guard lock(mutex_);
    std::size_t offset = 0;
    const Buffer* buffer = busBufferLocked(address, data.size(), offset);
    if (buffer == nullptr) return false;
    std::memcpy(static_cast<std::byte*>(buffer->virtualAddress) + offset, data.data(), data.size());
    return true;
}

std::optional<DmaSpace::BufferInfo> DmaSpace::bufferAt(const void* virtualAddress) const {
    const auto* at = static_cast<const std::byte*>(virtualAddress);
    std::lock_guard lock(mutex_);
    for (const auto& [logical, buffer] : buffers_) {
        const auto* begin = static_cast<const std::byte*>(buffer.virtualAddress);
        // A linear search; any address inside the requested length matches, not only the buffer's
        // start.
        if (at >= begin && at < begin + buffer.length) {
            return BufferInfo{logical, buffer.virtualAddress, buffer.length, buffer.fd};
        }
    }
    return std::nullopt;
}

std::size_t DmaSpace::adapters() const {
    std::lock_guard lock(mutex_);
    return adapters_.size();
}

std::size_t DmaSpace::commonBuffers() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

std::vector<std::string> DmaSpace::leaks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [adapter, deviceName] : adapters_) {
        found.push_back("DMA adapter " + AddressText(adapter) + " of " + deviceName + " was never released");
    }
    for (const auto& [logical, buffer] : buffers_) {
        found.push_back("common buffer of " + std::to_string(buffer.length) + " bytes at logical " + Hex(logical) +
                        " was never freed");
    }
    return found;
}

// Only adapters handed out afterwards are affected; existing operation tables keep their pointers.
void DmaSpace::setCommonBufferOperationsMissing(bool missing) {
    std::lock_guard lock(mutex_);
    operationsMissing_ = missing;
}

}  // namespace cvkernel
