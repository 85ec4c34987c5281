// Conversions between the kernel's UTF-16 strings and the UTF-8 the registry store speaks.
#pragma once

#include <string>
#include <string_view>

namespace cvkernel {

// False when the UTF-16 text holds an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view text, std::string& out);
// False when the UTF-8 text is malformed.
bool Utf8ToUtf16(std::string_view text, std::u16string& out);

}  // namespace cvkernel
