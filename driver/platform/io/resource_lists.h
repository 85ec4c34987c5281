// Building, sizing and walking the variable-length resource lists (resources.h).
#pragma once

#include "driver/platform/io/resources.h"

#include <cstddef>
#include <span>

namespace cvkernel {

// Bytes a list with one full descriptor of `count` partial descriptors takes.
std::size_t ResourceListBytes(ULONG count);
// Bytes the whole list takes (every full descriptor).
std::size_t ResourceListBytes(const CM_RESOURCE_LIST& list);
// A pool copy (tag `tag`) of a list with one PCI full descriptor holding `descriptors`; null when out of memory.
PCM_RESOURCE_LIST NewResourceList(std::span<const CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors, ULONG tag);
// A pool copy of `list`; null when out of memory.
PCM_RESOURCE_LIST CopyResourceList(const CM_RESOURCE_LIST& list, ULONG tag);
// The partial descriptors of the list's first full descriptor (none for an empty or null list).
std::span<CM_PARTIAL_RESOURCE_DESCRIPTOR> PartialDescriptors(PCM_RESOURCE_LIST list);

}  // namespace cvkernel
