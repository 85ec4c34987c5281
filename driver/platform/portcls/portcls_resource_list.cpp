/*
 * Implements the resource list object given to an adapter's start routine. NewResourceListObject
 * allocates the object and pool copies of both lists under one tag, and the object frees all three
 * when its reference count reaches zero. Counts come from the translated list alone, while lookups
 * return the index-th entry of a type from either list.
 */
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/portcls_device.h"
#include "driver/platform/io/resource_lists.h"
#include "driver/platform/mm/tagged_pool.h"

#include <atomic>
#include <new>

namespace cvkernel {

namespace {

class ResourceList final : public IResourceList {
public:
    ResourceList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) : translated_(translated), raw_(raw) {}

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        if (iid == IID_IResourceList || iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IResourceList*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The atomic decrement lets exactly one of several concurrent releases see zero and free
        // the object.
        const ULONG left = --references_;
        if (left == 0) {
            // The list pointers are copied out first because the members are gone once the
            // destructor has run.
            PCM_RESOURCE_LIST translated = translated_;
            PCM_RESOURCE_LIST raw = raw_;
            this->~ResourceList();
            if (translated != nullptr) ExFreePoolWithTag(translated, kResourceListTag);
            if (raw != nullptr) ExFreePoolWithTag(raw, kResourceListTag);
            // The object sits in pool memory from placement new, so it is freed with the pool call
            // rather than delete.
            ExFreePoolWithTag(this, kResourceListTag);
        }
        return left;
    }

    ULONG NumberOfEntries() override { return static_cast<ULONG>(PartialDescriptors(translated_).size()); }
    ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE type) override {
        ULONG count = 0;
        for (const auto& entry : PartialDescriptors(translated_)) count += entry.Type == type ? 1 : 0;
        return count;
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return Find(translated_, type, index);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return Find(raw_, type, index);
    }
    PCM_RESOURCE_LIST TranslatedList() override { return translated_; }
    PCM_RESOURCE_LIST UntranslatedList() override { return raw_; }

private:
    ~ResourceList() = default;

    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index) {
        for (auto& entry : PartialDescriptors(list)) {
            // Only entries of the requested type count `index` down. For index 1 over Port,
            // Interrupt, Port, the first Port moves index to 0, Interrupt is skipped, and the
            // second Port is returned.
            if (entry.Type == type && index-- == 0) return &entry;
        }
        return nullptr;
    }

    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST raw_;
    // Starts at 1 for the creator's reference.
    std::atomic<ULONG> references_{1};
};

}  // namespace

PRESOURCELIST NewResourceListObject(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) {
    PCM_RESOURCE_LIST translatedCopy = nullptr;
    PCM_RESOURCE_LIST rawCopy = nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ResourceList), kResourceListTag);
    if (memory != nullptr && translated != nullptr) translatedCopy = CopyResourceList(*translated, kResourceListTag);
    if (memory != nullptr && raw != nullptr) rawCopy = CopyResourceList(*raw, kResourceListTag);
    // Any failed allocation frees what was obtained so far. A null input list is not a failure and
    // stays null in the object.
    if (memory == nullptr || (translated != nullptr && translatedCopy == nullptr) ||
        (raw != nullptr && rawCopy == nullptr)) {
        if (rawCopy != nullptr) ExFreePoolWithTag(rawCopy, kResourceListTag);
        if (translatedCopy != nullptr) ExFreePoolWithTag(translatedCopy, kResourceListTag);
        if (memory != nullptr) ExFreePoolWithTag(memory, kResourceListTag);
        return nullptr;
    }
    return new (memory) ResourceList(translatedCopy, rawCopy);
}

}  // namespace cvkernel
