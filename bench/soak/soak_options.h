// The soak run's command line.
//
//   corvelmk_soak [--path streams|alsa|asio] [--boards N] [--pairs M] [--record K] [--rate R] [--ring L]
//                 [--seconds T] [--dir FOLDER]
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cvsoak {

enum class SoakPath { Streams, Alsa, Asio };
const char* PathName(SoakPath path);

struct SoakOptions {
    SoakPath path = SoakPath::Streams;
    int boards = 1;
    int pairs = 1;   // play pairs per card, 1-8
    int record = 0;  // record pairs per card, 0-6
    std::uint32_t rate = 48000;
    std::uint32_t ring = 256;
    double seconds = 10;
    std::filesystem::path dir;
};

// The options, or nothing and `error` saying which argument is wrong.
std::optional<SoakOptions> ParseSoakOptions(int argc, const char* const* argv, std::string& error);

extern const char* const kSoakUsage;

}  // namespace cvsoak
