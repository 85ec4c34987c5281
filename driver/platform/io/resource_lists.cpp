/*
 * Sizes, builds, copies and reads the variable-length resource lists. Each full descriptor ends in
 * an in-place array of partial descriptors, so sizes come from offsets into the structs plus the
 * counts rather than from sizeof. Lists are built with a single PCI full descriptor, and the
 * reader looks at the first full descriptor only.
 */
#include "driver/platform/io/resource_lists.h"

#include "driver/platform/mm/pool.h"

#include <cstring>

namespace cvkernel {

namespace {

// The header runs up to the in-place array and is followed by `count` descriptors; the [1] in the
// declaration is not counted, so a count of 0 gives the header alone.
std::size_t FullDescriptorBytes(ULONG count) {
    return offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
           std::size_t{count} * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

}  // namespace

// The list's Count field, then one full descriptor; with 2 partials that is offsetof(List) plus
// the full header plus 2 descriptors.
std::size_t ResourceListBytes(ULONG count) { return offsetof(CM_RESOURCE_LIST, List) + FullDescriptorBytes(count); }

std::size_t ResourceListBytes(const CM_RESOURCE_LIST& list) {
    std::size_t bytes = offsetof(CM_RESOURCE_LIST, List);
    const auto* at = reinterpret_cast<const unsigned char*>(&list) + bytes;
    // Full descriptors differ in size, so each one's own partial count gives the step to the next;
    // the walk follows Count as the list states it.
    for (ULONG i = 0; i < list.Count; ++i) {
        const auto* full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(at);
        const std::size_t size = FullDescriptorBytes(full->PartialResourceList.Count);
        bytes += size;
        at += size;
    }
    return bytes;
}

PCM_RESOURCE_LIST NewResourceList(std::span<const CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors, ULONG tag) {
    const auto count = static_cast<ULONG>(descriptors.size());
    const std::size_t bytes = ResourceListBytes(count);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag));
    if (list == nullptr) return nullptr;
    // Zeroing leaves BusNumber and every unset field 0.
    std::memset(list, 0, bytes);
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
    // The copy is skipped for an empty span, whose data() may be null.
    if (count != 0) {
        std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, descriptors.data(),
                    count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    }
    return list;
}

PCM_RESOURCE_LIST CopyResourceList(const CM_RESOURCE_LIST& list, ULONG tag) {
    const std::size_t bytes = ResourceListBytes(list);
    auto* copy = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag));
    if (copy != nullptr) std::memcpy(copy, &list, bytes);
    return copy;
}

std::span<CM_PARTIAL_RESOURCE_DESCRIPTOR> PartialDescriptors(PCM_RESOURCE_LIST list) {
    // Only the first full descriptor is read; any further ones are ignored.
    if (list == nullptr || list->Count == 0) return {};
    CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
    return {partial.PartialDescriptors, partial.Count};
}

}  // namespace cvkernel
