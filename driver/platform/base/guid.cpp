/*
 * Formats a GUID as braced, lower-case hex with fixed-width, zero-padded fields.
 */
#include "driver/platform/base/guid.h"

#include <cstdio>

namespace cvkernel {

std::string GuidToString(REFGUID guid) {
    // 32 hex digits, four dashes and two braces make 38 characters; 40 leaves room for the
    // terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace cvkernel
