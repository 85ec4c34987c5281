// The wave-cyclic port's bus-master DMA channel: a common buffer from a DMA adapter of the adapter's PDO.
// Common buffers are shared memory, so a pin's cyclic buffer can be handed to a client process (ks_filter.h).
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/wave_port.h"

#include <atomic>
#include <new>

namespace cvkernel {
namespace {

// Reference-counted channel that starts with one reference. It owns the adapter reference it was
// given and at most one common buffer, and it returns both when the count reaches zero.
class DmaChannel final : public IDmaChannel {
public:
    DmaChannel(PDMA_ADAPTER adapter, ULONG maximumLength) : adapter_(adapter), maximum_(maximumLength) {}

    // Gives the same object for IDmaChannel and IUnknown and adds a reference the caller must
    // release. Any other interface gets null and STATUS_INVALID_PARAMETER.
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        if (iid == IID_IDmaChannel || iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IDmaChannel*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references_; }
    // The buffer is freed before the adapter is put back, because freeing goes through that
    // adapter's operations. The object is then destroyed in place and its pool block freed, to
    // match the placement new in NewMasterDmaChannel.
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            FreeBuffer();
            adapter_->DmaOperations->PutDmaAdapter(adapter_);
            this->~DmaChannel();
            ExFreePoolWithTag(this, kDmaChannelTag);
        }
        return left;
    }

    // Only one buffer can exist at a time, and its size must be from 1 to the maximum given at
    // creation. The common buffer is allocated with caching disabled.
    NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) override {
        if (address_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        if (bufferSize == 0 || bufferSize > maximum_) return STATUS_INVALID_PARAMETER;
        if (adapter_->DmaOperations->AllocateCommonBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        PHYSICAL_ADDRESS logical{};
        PVOID address = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, bufferSize, &logical, FALSE);
        if (address == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        address_ = address;
        logical_ = logical;
        // Both the allocated size and the current size start at the full request.
        allocated_ = size_ = bufferSize;
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override {
        if (address_ == nullptr) return;
        // FreeCommonBuffer needs the same length, logical address and cache setting as the
        // allocation, hence allocated_ and not size_.
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, logical_, address_, FALSE);
        address_ = nullptr;
        logical_ = {};
        allocated_ = size_ = 0;
    }
    ULONG TransferCount() override { return maximum_; }
    ULONG MaximumBufferSize() override { return maximum_; }
    ULONG AllocatedBufferSize() override { return allocated_; }
    ULONG BufferSize() override { return size_; }
    // Clamps to the allocation: with 4096 allocated, 8192 gives 4096 and 1024 gives 1024. The
    // allocation itself does not change.
    void SetBufferSize(ULONG bufferSize) override { size_ = bufferSize <= allocated_ ? bufferSize : allocated_; }
    PVOID SystemAddress() override { return address_; }
    PHYSICAL_ADDRESS PhysicalAddress() override { return logical_; }
    PDMA_ADAPTER GetAdapterObject() override { return adapter_; }

private:
    // Private, so the object is destroyed only through Release.
    ~DmaChannel() = default;
    std::atomic<ULONG> references_{1};
    PDMA_ADAPTER adapter_;
    ULONG maximum_;
    PVOID address_ = nullptr;
    PHYSICAL_ADDRESS logical_{};
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

}  // namespace

// Describes a bus-master, non-scatter-gather PCI device and gets an adapter for the PortCls
// device's physical device. It then builds the channel in nonpaged pool, and the caller gets its
// single reference.
NTSTATUS WaveCyclicPort::NewMasterDmaChannel(PDMACHANNEL* dmaChannel, PUNKNOWN outerUnknown, PRESOURCELIST,
                                             ULONG maximumLength, BOOLEAN dma32BitAddresses,
                                             BOOLEAN dma64BitAddresses, DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed) {
    if (dmaChannel == nullptr) return STATUS_INVALID_PARAMETER;
    *dmaChannel = nullptr;
    if (outerUnknown != nullptr || maximumLength == 0) return STATUS_INVALID_PARAMETER;
    PortClsDevice* context = PortClsDeviceOf(device);
    if (context == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = FALSE;
    description.Dma32BitAddresses = dma32BitAddresses;
    description.Dma64BitAddresses = dma64BitAddresses;
    description.InterfaceType = PCIBus;
    description.DmaWidth = dmaWidth;
    description.DmaSpeed = dmaSpeed;
    description.MaximumLength = maximumLength;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(context->physicalDevice, &description, &mapRegisters);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaChannel), kDmaChannelTag);
    // The adapter reference is returned on this failure, since no channel will own it.
    if (memory == nullptr) {
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *dmaChannel = new (memory) DmaChannel(adapter, maximumLength);
    return STATUS_SUCCESS;
}

}  // namespace cvkernel
