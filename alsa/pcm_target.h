// Which device of which machine an ALSA PCM of type "corvelmk" opens, from its configuration:
//   card N        the card number (0-7; default 0)
//   pair NAME     the filter's friendly name, "Corvel MK 1-2", or just its channels, "1-2" (default "1-2")
//   prefix DIR    the machine's prefix (default: as corvelmk chooses it, from CORVELMK_PREFIX or the XDG data folder)
#pragma once

#include <alsa/asoundlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace cvalsa {

// The family's name before a pair's channels.
inline constexpr const char* kPairNamePrefix = "Corvel MK ";

struct PcmTarget {
    int card = 0;
    std::string pair = "Corvel MK 1-2";
    std::filesystem::path runtimeDir;
};

// The target a PCM's configuration names; nullopt and `error` for a field that is unknown or not of its kind.
std::optional<PcmTarget> ReadPcmTarget(snd_config_t* conf, std::string& error);

// "1-2" -> "Corvel MK 1-2"; a full name stays as it is.
std::string FullPairName(const std::string& pair);

}  // namespace cvalsa
