// DMA of the machine (IoManager::dma()): the adapter objects IoGetDmaAdapter hands out, the common buffers
// they allocate, and the bus view through which the host lets a card's bus-master engine reach them.
//
// A common buffer is shared memory (a memory file mapped into this process), page aligned and zero-filled, so a
// later request can map the same pages into a calling process. Its logical address is assigned from the bus's
// 32-bit address space. Each adapter and each buffer also holds a small pool block (tags "DmaA" and "DmaC"),
// so the pool's fault injection makes their allocation fail and the pool report names them too.
#pragma once

#include "driver/platform/mm/dma.h"
#include "driver/platform/mm/pool.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvkernel {

class Kernel;

constexpr ULONG kDmaAdapterTag = PoolTag("DmaA");
constexpr ULONG kCommonBufferTag = PoolTag("DmaC");
// Where the bus's logical addresses for common buffers start and end (exclusive).
constexpr ULONGLONG kBusWindowStart = 0x10000000;
constexpr ULONGLONG kBusWindowEnd = 0xF0000000;

class DmaSpace {
public:
    explicit DmaSpace(Kernel& kernel) : kernel_(kernel) {}
    // Unmaps and closes the buffers still allocated (reported as leaks by IoManager first).
    ~DmaSpace();
    DmaSpace(const DmaSpace&) = delete;
    DmaSpace& operator=(const DmaSpace&) = delete;

    // --- the kernel calls ---
    PDMA_ADAPTER getAdapter(PDEVICE_OBJECT pdo, const DEVICE_DESCRIPTION& description, PULONG mapRegisters);

    // --- the bus view, for the host's boards; any thread ---
    // Copies bus memory at [address, address + out.size()); false when any byte lies outside a common buffer.
    bool busRead(ULONGLONG address, std::span<std::byte> out);
    bool busWrite(ULONGLONG address, std::span<const std::byte> data);

    // --- for mapping a buffer elsewhere and for inspection ---
    struct BufferInfo {
        ULONGLONG logical;
        void* virtualAddress;
        std::size_t length;  // as allocated
        int fd;              // the memory file behind it (owned by DmaSpace)
    };
    // The buffer holding `virtualAddress`, if any.
    std::optional<BufferInfo> bufferAt(const void* virtualAddress) const;
    std::size_t adapters() const;
    std::size_t commonBuffers() const;
    std::vector<std::string> leaks() const;

    // Fault knob: adapters handed out from now on lack the common-buffer operations.
    void setCommonBufferOperationsMissing(bool missing);

    // The adapter operations (called through DMA_OPERATIONS).
    void putAdapter(PDMA_ADAPTER adapter);
    PVOID allocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logicalAddress);
    void freeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress, PVOID virtualAddress);

private:
    struct Buffer {
        PDMA_ADAPTER adapter;
        void* virtualAddress;
        std::size_t length;
        std::size_t mapped;  // whole pages
        int fd;
        void* charge;  // the pool block that accounts for it
    };
    // A free stretch of the bus window for `length` bytes (whole pages), a guard page away from its neighbours.
    std::optional<ULONGLONG> assignLogicalLocked(std::size_t length) const;
    // The buffer covering [address, address + length), with `offset` into it; null if none.
    const Buffer* busBufferLocked(ULONGLONG address, std::size_t length, std::size_t& offset) const;

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::map<PDMA_ADAPTER, std::string> adapters_;  // with the name of the device it serves
    std::map<ULONGLONG, Buffer> buffers_;           // by logical address
    bool operationsMissing_ = false;
};

}  // namespace cvkernel
