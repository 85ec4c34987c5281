// The base of PortCls' COM-style objects: an interface is a class of pure virtual methods, objects are reference
// counted and hand out their other interfaces through QueryInterface. Interfaces are released, never deleted,
// so their destructors are protected.
#pragma once

#include "driver/platform/base/guid.h"
#include "driver/platform/base/status.h"

// {00000000-0000-0000-C000-000000000046}
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    // STATUS_SUCCESS with a referenced interface in `object`, or STATUS_INVALID_PARAMETER and null.
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    // The object goes when its count reaches 0; returns the new count.
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;
