// Handles and object references. A referenced thread object stays valid after its handle is closed, until it
// is dereferenced; a device object stays allocated while referenced (see io_device.h). Thread and device
// objects carry references; any other object is a broken rule.
#pragma once

#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"

// Closes a thread or registry key handle; PASSIVE_LEVEL only. Closing a handle that is not open is a broken
// rule (STATUS_INVALID_HANDLE).
NTSTATUS ZwClose(HANDLE handle);

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, PVOID objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
// The same, answering the new reference count.
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
