// The names of a card's wave filters: the subdevice name ("corvelmk" and three four-digit lower-case hex fields:
// card, group, pair index) and the friendly names taken from the pair names ("Corvel MK 1-2").
#pragma once

#include "driver/core/audio_model/channel_groups.h"

namespace corvelmk {

// "corvelmk" + 3 x 4 digits + the terminating zero.
constexpr int kSubdeviceNameChars = 21;
constexpr int kFriendlyNameChars = 64;

void FormatSubdeviceName(LONG card, LONG group, LONG pair, WCHAR (&name)[kSubdeviceNameChars]);
// The pair's name widened; a name of 64 or more characters (or no pair) leaves the field empty.
void FriendlyNameOf(const ChannelPair* pair, WCHAR (&name)[kFriendlyNameChars]);

}  // namespace corvelmk
