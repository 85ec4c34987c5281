#include "board/sound_file_text.h"

#include <sndfile.h>

#include <string_view>

namespace cvboard {

std::string SoundFileProblem(int code, const char* libraryText) {
    switch (code) {
    case SF_ERR_UNRECOGNISED_FORMAT:
        return "it is not a sound file of a kind this program reads (a WAV file, for example)";
    case SF_ERR_SYSTEM: {
        std::string_view text = libraryText != nullptr ? libraryText : "";
        constexpr std::string_view kPrefix = "System error : ";
        if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
        while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.remove_suffix(1);
        return text.empty() ? std::string("the system refused to read it") : std::string(text);
    }
    case SF_ERR_MALFORMED_FILE:
        return "it is damaged: its header does not fit what follows";
    case SF_ERR_UNSUPPORTED_ENCODING:
        return "its samples are stored in an encoding this program cannot read";
    default:
        break;
    }
    // libsndfile's internal errors on opening mean a header it could not take at all: a sample rate, channel
    // count or sample format of 0 or out of range.
    return "its header cannot be used (a sample rate, channel count or sample format of 0 or out of range)";
}

}  // namespace cvboard
