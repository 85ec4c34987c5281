// Globally unique identifiers as the kernel and COM lay them out: interface classes, interface identifiers and
// class identifiers all use this one record.
#pragma once

#include "driver/platform/base/types.h"

#include <string>

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using REFGUID = const GUID&;
using IID = GUID;
using REFIID = const GUID&;
using CLSID = GUID;
using REFCLSID = const GUID&;

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

namespace cvkernel {

// "{77b07877-b274-4eb8-a50a-c65b89898459}": the braced, lower-case form Windows uses in interface link names
// and under the DeviceClasses key.
std::string GuidToString(REFGUID guid);

}  // namespace cvkernel
