/*
 * Turns the soak's command line into a SoakOptions, starting from the defaults SoakOptions holds
 * and overwriting one field per recognised option. Arguments are read strictly as name and value
 * pairs, each value is checked against its option's range before it is stored, and the first
 * argument that fails stops parsing with `error` naming it. PathName gives back the same words
 * that --path accepts, for the run's report.
 */
#include "bench/soak/soak_options.h"

#include <cmath>
#include <cstdlib>

namespace cvsoak {

const char* const kSoakUsage =
    "usage: corvelmk_soak [--path streams|alsa|asio] [--boards 1-8] [--pairs 1-8] [--record 0-6] "
    "[--rate 8000-192000] [--ring 32-8160, a multiple of 32] [--seconds T, at most 3600] [--dir FOLDER]";

const char* PathName(SoakPath path) {
    switch (path) {
        case SoakPath::Streams: return "streams";
        case SoakPath::Alsa: return "alsa";
        case SoakPath::Asio: return "asio";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

std::optional<SoakOptions> ParseSoakOptions(int argc, const char* const* argv, std::string& error) {
    SoakOptions options;
    // Each pass consumes two arguments; a later repeat of an option overwrites the earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // An unknown name with no value after it is reported as needing a value, not as unknown,
        // because this check comes first.
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        char* end = nullptr;
        // Numeric only when strtod used up the whole string: "12x" and "" are not, while "48e3" is
        // and counts as 48000, so --rate 48e3 is accepted.
        const double number = std::strtod(value.c_str(), &end);
        const bool numeric = !value.empty() && end != value.c_str() && *end == 0;
        // NaN, infinities and fractions are not whole numbers; nothing is cast before its range is checked.
        const bool whole = numeric && std::isfinite(number) && number == std::trunc(number);
        auto wrong = [&](const char* range) {
            error = name + " must be " + range + ", not \"" + value + "\"";
            return std::nullopt;
        };
        if (name == "--path") {
            if (value == "streams") options.path = SoakPath::Streams;
            else if (value == "alsa") options.path = SoakPath::Alsa;
            else if (value == "asio") options.path = SoakPath::Asio;
            else return wrong("streams, alsa or asio");
        } else if (name == "--boards") {
            if (!whole || number < 1 || number > 8) return wrong("1 to 8");
            options.boards = static_cast<int>(number);
        } else if (name == "--pairs") {
            if (!whole || number < 1 || number > 8) return wrong("1 to 8");
            options.pairs = static_cast<int>(number);
        } else if (name == "--record") {
            if (!whole || number < 0 || number > 6) return wrong("0 to 6");
            options.record = static_cast<int>(number);
        } else if (name == "--rate") {
            if (!whole || number < 8000 || number > 192000) return wrong("8000 to 192000");
            options.rate = static_cast<std::uint32_t>(number);
        } else if (name == "--ring") {
            // The cast to long long for the modulo runs only after the range check has passed. For
            // example, 256 is accepted and 250 is refused, because 250 % 32 is 26.
            if (!whole || number < 32 || number > 8160 || static_cast<long long>(number) % 32 != 0) {
                return wrong("a multiple of 32 from 32 to 8160");
            }
            options.ring = static_cast<std::uint32_t>(number);
        } else if (name == "--seconds") {
            // Fractions are allowed here; !(number > 0) also refuses NaN, and "inf" fails the 3600
            // limit.
            if (!numeric || !(number > 0) || number > 3600) return wrong("more than 0 and at most 3600");
            options.seconds = number;
        } else if (name == "--dir") {
            // An empty folder is refused here because main treats an empty dir as a request for
            // its own scratch folder.
            if (value.empty()) return wrong("a folder");
            options.dir = value;
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace cvsoak
