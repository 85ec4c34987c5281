/*
 * Builds the filters' wide-character subdevice and friendly names into fixed-size arrays the
 * caller provides.
 */
#include "driver/audio/wave/wave_names.h"

namespace corvelmk {
namespace {

constexpr char kSubdevicePrefix[] = "corvelmk";

// Writes the low 16 bits as four lower-case hex digits, most significant first; for example, 26
// becomes 001a.
void PutHex4(WCHAR* at, LONG value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto bits = static_cast<ULONG>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<WCHAR>(kDigits[(bits >> (12 - 4 * i)) & 0xF]);
}

}  // namespace

void FormatSubdeviceName(LONG card, LONG group, LONG pair, WCHAR (&name)[kSubdeviceNameChars]) {
    int at = 0;
    for (const char* c = kSubdevicePrefix; *c != 0; ++c) name[at++] = static_cast<WCHAR>(*c);
    PutHex4(name + at, card);
    PutHex4(name + at + 4, group);
    PutHex4(name + at + 8, pair);
    // The 8 prefix characters and 12 digits end at index 20, the last slot of the array.
    name[at + 12] = 0;
}

void FriendlyNameOf(const ChannelPair* pair, WCHAR (&name)[kFriendlyNameChars]) {
    name[0] = 0;
    if (pair == nullptr) return;
    int length = 0;
    while (length < kPairNameChars && pair->name[length] != 0) ++length;
    if (length >= kFriendlyNameChars) return;
    for (int i = 0; i < length; ++i) name[i] = static_cast<WCHAR>(static_cast<UCHAR>(pair->name[i]));
    name[length] = 0;
}

}  // namespace corvelmk
