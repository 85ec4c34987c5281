// The stream requests of the machine's control protocol (control_protocol.h), after the word "stream":
//   stream play CARD PAIR PATH                 play the WAV file PATH through the play pair PAIR of card CARD;
//                                              answers the stream's id
//   stream record CARD PAIR PATH SECONDS BITS  record SECONDS of the record pair PAIR into a stereo WAV file of
//                                              BITS-bit samples at PATH; answers the stream's id
//   stream status ID                           running FRAMES WANTED | done FRAMES (failed: why)
//   stream cancel ID                           stop and close a running stream
// CARD is the driver's card number 0-7; PAIR is a pair's name ("Corvel MK 1-2") and PATH an absolute path, both
// percent-encoded words. WANTED is 0 while a played file's end has not been read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvhost {

constexpr int kMaxCardNumber = 7;
// Sample widths a recording may take.
constexpr int kStreamBits[] = {8, 16, 24, 32};

struct StreamRequest {
    enum class Action { Play, Record, Status, Cancel };

    Action action = Action::Play;
    int card = 0;             // Play, Record
    std::string pair;         // Play, Record
    std::string path;         // Play, Record: absolute
    double seconds = 0;       // Record
    int bits = 16;            // Record
    std::uint64_t id = 0;     // Status, Cancel

    bool operator==(const StreamRequest&) const = default;
};

// The words after "stream". Nothing, and `error`, when they are not a stream request.
std::optional<StreamRequest> ParseStreamWords(std::span<const std::string_view> words, std::string& error);
// The request's line without its '\n', from "stream" on; ParseStreamWords of its words gives it back.
std::string FormatStreamRequest(const StreamRequest& request);

// A card number as a command line gives it: decimal 0-7.
std::optional<int> ParseCardNumber(std::string_view text);
// A recording's sample width: 8, 16, 24 or 32.
std::optional<int> ParseStreamBits(std::string_view text);

}  // namespace cvhost
