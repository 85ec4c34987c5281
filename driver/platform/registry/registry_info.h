// Encoding of the registry information records (KEY_VALUE_*_INFORMATION, KEY_*_INFORMATION) into a caller's
// buffer with the kernel's size rules: the needed size is always reported; a buffer smaller than the fixed
// part gets STATUS_BUFFER_TOO_SMALL and nothing; one that holds the fixed part but not all of it gets
// STATUS_BUFFER_OVERFLOW with the fixed part (and as much of the name as fits).
#pragma once

#include "driver/platform/registry/registry_calls.h"
#include "os/registry/registry_types.h"

namespace cvkernel {

NTSTATUS EncodeValueInformation(KEY_VALUE_INFORMATION_CLASS informationClass, const cvreg::Value& value,
                                PVOID buffer, ULONG length, PULONG resultLength);
NTSTATUS EncodeKeyInformation(KEY_INFORMATION_CLASS informationClass, const cvreg::KeyInfo& key, PVOID buffer,
                              ULONG length, PULONG resultLength);

}  // namespace cvkernel
