/*
 * Turns the words of a `stream` control request into a StreamRequest, and a StreamRequest back
 * into request text. ParseStreamWords picks the form by its first word and its word count, then
 * checks each argument in order and stops at the first bad one with an error that quotes it.
 * FormatStreamRequest writes the same four forms behind "stream", percent-encoding the pair and
 * the path and printing the seconds in fixed notation.
 */
#include "host/stream_protocol.h"

#include "board/output_capture.h"
#include "host/control_protocol.h"

#include <algorithm>
#include <charconv>

namespace cvhost {
namespace {

std::optional<std::uint64_t> ParseId(std::string_view text) {
    // Only ASCII digits are allowed, at most 20 of them, the length of the largest uint64. A
    // 20-digit value above 18446744073709551615 still fails in from_chars as out of range. Leading
    // zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

std::string SecondsText(double seconds) {
    char text[64];
    // Fixed notation in its shortest exact form, so 2.5 prints as "2.5"; if the value does not fit
    // in 64 characters, the text is empty.
    const auto [end, error] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    return std::string(text, error == std::errc() ? end : text);
}

}  // namespace

std::optional<int> ParseCardNumber(std::string_view text) {
    // Only a single character from '0' up to '0' + kMaxCardNumber is taken, so "10" fails on its
    // length.
    if (text.size() != 1 || text[0] < '0' || text[0] > '0' + kMaxCardNumber) return std::nullopt;
    return text[0] - '0';
}

std::optional<int> ParseStreamBits(std::string_view text) {
    for (const int bits : kStreamBits) {
        // The text must match a width's decimal form exactly, so "016" and "+16" are refused.
        if (text == std::to_string(bits)) return bits;
    }
    return std::nullopt;
}

std::optional<StreamRequest> ParseStreamWords(std::span<const std::string_view> words, std::string& error) {
    constexpr const char* kUsage =
        "usage: stream play CARD PAIR PATH | stream record CARD PAIR PATH SECONDS BITS | stream status ID | "
        "stream cancel ID";
    StreamRequest request;
    // status and cancel take exactly one more word; with any other count they fall through to the
    // usage text.
    if (words.size() == 2 && (words[0] == "status" || words[0] == "cancel")) {
        request.action = words[0] == "status" ? StreamRequest::Action::Status : StreamRequest::Action::Cancel;
        const std::optional<std::uint64_t> id = ParseId(words[1]);
        if (!id) {
            error = "stream id \"" + std::string(words[1]) + "\" is not a number";
            return std::nullopt;
        }
        request.id = *id;
        return request;
    }
    // play takes exactly four words and record six; anything else gets the usage text.
    const bool play = words.size() == 4 && words[0] == "play";
    const bool record = words.size() == 6 && words[0] == "record";
    if (!play && !record) {
        error = kUsage;
        return std::nullopt;
    }
    request.action = play ? StreamRequest::Action::Play : StreamRequest::Action::Record;
    const std::optional<int> card = ParseCardNumber(words[1]);
    if (!card) {
        error = "card \"" + std::string(words[1]) + "\" is not a number from 0 to " + std::to_string(kMaxCardNumber);
        return std::nullopt;
    }
    request.card = *card;
    const std::optional<std::string> pair = DecodeWord(words[2]);
    // The pair is checked after decoding, so a word that decodes to nothing is refused as well.
    if (!pair || pair->empty()) {
        error = "pair \"" + std::string(words[2]) + "\" is not a percent-encoded name";
        return std::nullopt;
    }
    request.pair = *pair;
    const std::optional<std::string> path = DecodeWord(words[3]);
    // The path must begin with '/' after decoding.
    if (!path || path->empty() || path->front() != '/') {
        error = "file \"" + std::string(words[3]) + "\" is not an absolute, percent-encoded path";
        return std::nullopt;
    }
    request.path = *path;
    if (record) {
        const std::optional<double> seconds = ParseSeconds(words[4]);
        if (!seconds) {
            error = "recording length \"" + std::string(words[4]) +
                    "\" is not a number of seconds above 0 and up to " +
                    std::to_string(static_cast<int>(cvboard::kMaxCaptureSeconds)) + " (at least a microsecond)";
            return std::nullopt;
        }
        request.seconds = *seconds;
        const std::optional<int> bits = ParseStreamBits(words[5]);
        if (!bits) {
            error = "sample width \"" + std::string(words[5]) + "\" is not 8, 16, 24 or 32";
            return std::nullopt;
        }
        request.bits = *bits;
    }
    return request;
}

std::string FormatStreamRequest(const StreamRequest& request) {
    switch (request.action) {
    case StreamRequest::Action::Status:
        return "stream status " + std::to_string(request.id);
    case StreamRequest::Action::Cancel:
        return "stream cancel " + std::to_string(request.id);
    case StreamRequest::Action::Play:
        return "stream play " + std::to_string(request.card) + " " + EncodeWord(request.pair) + " " +
               EncodeWord(request.path);
    case StreamRequest::Action::Record:
        return "stream record " + std::to_string(request.card) + " " + EncodeWord(request.pair) + " " +
               EncodeWord(request.path) + " " + SecondsText(request.seconds) + " " + std::to_string(request.bits);
    }
    // Reached only for an action value outside the four named ones.
    return "stream";
}

}  // namespace cvhost
