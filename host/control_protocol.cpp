/*
 * Reads and writes the control protocol's text. A request is one line of printable ASCII words
 * separated by single spaces: ParseRequest checks the line's length and characters, SplitWords
 * cuts it into words, and ParseWords dispatches on the first word into a Request, with the slot
 * parsed last by WithSlot; FormatRequest writes a Request back as such a line. A reply is a header
 * line "KIND LENGTH" followed by exactly LENGTH body bytes, built by FormatReply and read back by
 * ParseReplyHeader. Free text (an input source, a capture path) travels as one space-free word
 * through EncodeWord and DecodeWord.
 */
#include "host/control_protocol.h"

#include "board/output_capture.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace cvhost {
namespace {

// Appended to a body longer than kMaxReplyBody; the body is cut early enough that it and this note
// together make exactly kMaxReplyBody bytes.
constexpr std::string_view kTruncatedNote = "\n(reply cut at its size limit)\n";

struct KindName {
    ReplyKind kind;
    std::string_view name;
};
// Read both ways: FormatReply maps a kind to its word (a kind missing here is written as
// "failed"), ParseReplyHeader maps a word back to its kind.
constexpr std::array<KindName, 3> kReplyKinds{{
    {ReplyKind::Ok, "ok"},
    {ReplyKind::Failed, "failed"},
    {ReplyKind::Invalid, "invalid"},
}};

struct UnplugName {
    UnplugKind kind;
    std::string_view name;
};
// The optional last word of "unplug"; UnplugKindName returns "?" for a kind missing here.
constexpr std::array<UnplugName, 3> kUnplugKinds{{
    {UnplugKind::Remove, "remove"},
    {UnplugKind::Stop, "stop"},
    {UnplugKind::Surprise, "surprise"},
}};

struct ViewName {
    BoardView view;
    std::string_view name;
};
// The views "board SLOT VIEW" can show. The names are string literals, so BoardViewName can hand
// out data() as a null-terminated string.
constexpr std::array<ViewName, 5> kViews{{
    {BoardView::Registers, "regs"},
    {BoardView::Chips, "chips"},
    {BoardView::Audio, "audio"},
    {BoardView::Clock, "clock"},
    {BoardView::Mixer, "mixer"},
}};

// Words separated by single spaces; an empty word (two spaces, a leading or trailing space) is an error.
bool SplitWords(std::string_view line, std::vector<std::string_view>& words) {
    // Traces: "a  b" leaves " b" after the first word, whose next word is empty, so false; "" and
    // "a " also end on an empty word.
    words.clear();
    while (true) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        if (word.empty()) {
            return false;
        }
        words.push_back(word);
        if (space == std::string_view::npos) {
            return true;
        }
        line.remove_prefix(space + 1);
    }
}

// A refusal: no request, only the reason sent back to the client.
ParsedRequest Bad(const std::string& why) { return {std::nullopt, why}; }

// Called last by each slot-taking verb, so a bad argument after the slot is reported before a bad
// slot.
ParsedRequest WithSlot(Request request, std::string_view slotText) {
    const std::optional<int> slot = ParseSlot(slotText);
    if (!slot) {
        return Bad("slot \"" + std::string(slotText) + "\" is not a number from 0 to " +
                   std::to_string(kMaxSlots - 1));
    }
    request.slot = *slot;
    return {request, {}};
}

ParsedRequest ParseWords(const std::vector<std::string_view>& words) {
    // words is never empty here, as SplitWords fails on an empty line.
    const std::string_view verb = words[0];
    const std::size_t arguments = words.size() - 1;
    auto wrongCount = [&](const char* usage) { return Bad("usage: " + std::string(usage)); };

    Request request;
    if (verb == "status" || verb == "stop" || verb == "cards") {
        if (arguments != 0) {
            // status, cards and stop take no arguments; the usage names the verb that was given.
            return wrongCount(verb == "status" ? "status" : verb == "cards" ? "cards" : "stop");
        }
        request.verb = verb == "status" ? Request::Verb::Status
                       : verb == "cards" ? Request::Verb::Cards
                                         : Request::Verb::Stop;
        return {request, {}};
    }
    if (verb == "stats") {
        // Only the word "reset" may follow, and it sets request.reset.
        if (arguments > 1 || (arguments == 1 && words[1] != "reset")) return wrongCount("stats [reset]");
        request.verb = Request::Verb::Stats;
        request.reset = arguments == 1;
        return {request, {}};
    }
    if (verb == "stream") {
        std::string error;
        // Every word after the verb goes to ParseStreamWords, which reports its own errors.
        std::optional<StreamRequest> stream = ParseStreamWords(std::span(words).subspan(1), error);
        if (!stream) {
            return Bad(error);
        }
        request.verb = Request::Verb::Stream;
        request.stream = std::move(*stream);
        return {request, {}};
    }
    if (verb == "plug") {
        if (arguments != 1) {
            return wrongCount("plug DEVICE:REV[+FAULT...]");
        }
        cvboard::ParsedDescription parsed = cvboard::BoardDescription::Parse(words[1]);
        if (!parsed.description) {
            return Bad(parsed.error);
        }
        request.verb = Request::Verb::Plug;
        request.board = *parsed.description;
        return {request, {}};
    }
    if (verb == "unplug") {
        if (arguments != 1 && arguments != 2) {
            return wrongCount("unplug SLOT [remove|stop|surprise]");
        }
        request.verb = Request::Verb::Unplug;
        // Without a kind word, unplugKind keeps the value Request gives it.
        if (arguments == 2) {
            const UnplugName* found = nullptr;
            for (const UnplugName& kind : kUnplugKinds) {
                if (kind.name == words[2]) {
                    found = &kind;
                }
            }
            if (!found) {
                return Bad("unplug kind \"" + std::string(words[2]) + "\" is not remove, stop or surprise");
            }
            request.unplugKind = found->kind;
        }
        return WithSlot(request, words[1]);
    }
    // The board branches test words[2] only once arguments reaches 2, so the index exists; a wrong
    // count for a known subcommand gets that subcommand's usage.
    if (verb == "board" && arguments >= 2 && words[2] == "input") {
        if (arguments != 4) {
            return wrongCount("board SLOT input PAIR SOURCE");
        }
        request.verb = Request::Verb::BoardInput;
        const std::optional<int> pair = ParsePairOrOutput(words[3]);
        if (!pair) {
            return Bad("input pair \"" + std::string(words[3]) + "\" is not a number from 0 to 7");
        }
        request.pair = *pair;
        // The source is percent-decoded first, then parsed as an input source description.
        const std::optional<std::string> text = DecodeWord(words[4]);
        if (!text) {
            return Bad("input source \"" + std::string(words[4]) + "\" is not percent-encoded text");
        }
        cvboard::ParsedInputSource source = cvboard::InputSourceSpec::Parse(*text);
        if (!source.source) {
            return Bad(source.error);
        }
        request.source = *source.source;
        return WithSlot(request, words[1]);
    }
    // Needs three arguments, unlike the others: "board 0 clock" has two and falls through to the
    // view branch below, which shows the clock view instead of setting it.
    if (verb == "board" && arguments >= 3 && words[2] == "clock") {
        if (arguments != 5) {
            return wrongCount("board SLOT clock wordclock|aes|tdm RATE|off PPM");
        }
        request.verb = Request::Verb::BoardClock;
        const std::optional<cvboard::ClockInput> input = cvboard::ParseClockInput(words[3]);
        if (!input) {
            return Bad("clock input \"" + std::string(words[3]) + "\" is not wordclock, aes or tdm");
        }
        request.clockInput = *input;
        std::string error;
        const std::optional<std::uint32_t> hz = cvboard::ParseClockHz(words[4], error);
        if (!hz) {
            return Bad(error);
        }
        const std::optional<std::int32_t> ppm = cvboard::ParseClockPpm(words[5], error);
        if (!ppm) {
            return Bad(error);
        }
        request.clockSignal = {*hz, *ppm};
        // Hz and ppm each parse alone; Problem then judges them together, and its message is
        // prefixed with the input's name.
        if (const std::optional<std::string> problem = request.clockSignal.Problem()) {
            return Bad(std::string(cvboard::ClockInputName(*input)) + ": " + *problem);
        }
        return WithSlot(request, words[1]);
    }
    if (verb == "board" && arguments >= 2 && words[2] == "capture") {
        if (arguments != 5) {
            return wrongCount("board SLOT capture OUTPUT SECONDS PATH");
        }
        request.verb = Request::Verb::BoardCapture;
        const std::optional<int> output = ParsePairOrOutput(words[3]);
        if (!output) {
            return Bad("output \"" + std::string(words[3]) + "\" is not a number from 0 to 7");
        }
        request.output = *output;
        // Bounded by kLeastSeconds below and kMaxCaptureSeconds above, as ParseSeconds checks.
        const std::optional<double> seconds = ParseSeconds(words[4]);
        if (!seconds) {
            return Bad("capture length \"" + std::string(words[4]) + "\" is not a number of seconds above 0 and up to " +
                       std::to_string(static_cast<int>(cvboard::kMaxCaptureSeconds)) + " (at least a microsecond)");
        }
        request.seconds = *seconds;
        const std::optional<std::string> path = DecodeWord(words[5]);
        // The path is checked after decoding, so "%2Ftmp%2Fa" counts as absolute.
        if (!path || path->empty() || path->front() != '/') {
            return Bad("capture file \"" + std::string(words[5]) + "\" is not an absolute, percent-encoded path");
        }
        request.path = *path;
        return WithSlot(request, words[1]);
    }
    if (verb == "board" && arguments >= 2 && (words[2] == "capture-status" || words[2] == "capture-cancel")) {
        const bool status = words[2] == "capture-status";
        if (arguments != 3) {
            return wrongCount(status ? "board SLOT capture-status ID" : "board SLOT capture-cancel ID");
        }
        request.verb = status ? Request::Verb::CaptureStatus : Request::Verb::CaptureCancel;
        const std::string_view id = words[3];
        // The whole word must be digits that parse in full; 0 is refused, so every valid id is at
        // least 1.
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), request.captureId);
        if (id.empty() || id.front() == '+' || error != std::errc() || end != id.data() + id.size() ||
            request.captureId == 0) {
            return Bad("capture id \"" + std::string(id) + "\" is not a number above 0");
        }
        return WithSlot(request, words[1]);
    }
    // Reached only by a board word no branch above took; exactly two arguments means "board SLOT
    // VIEW".
    if (verb == "board") {
        if (arguments != 2) {
            return wrongCount(
                "board SLOT regs|chips|audio|clock|mixer|input|capture|capture-status|capture-cancel ...");
        }
        request.verb = Request::Verb::BoardShow;
        const ViewName* found = nullptr;
        for (const ViewName& view : kViews) {
            if (view.name == words[2]) {
                found = &view;
            }
        }
        if (!found) {
            return Bad("board view \"" + std::string(words[2]) +
                       "\" is not regs or chips or audio or clock or mixer");
        }
        request.view = found->view;
        return WithSlot(request, words[1]);
    }
    return Bad("unknown request \"" + std::string(verb) + "\"");
}

}  // namespace

const char* UnplugKindName(UnplugKind kind) {
    for (const UnplugName& entry : kUnplugKinds) {
        if (entry.kind == kind) {
            return entry.name.data();
        }
    }
    return "?";
}

const char* BoardViewName(BoardView view) {
    for (const ViewName& entry : kViews) {
        if (entry.view == view) {
            return entry.name.data();
        }
    }
    return "?";
}

std::optional<int> ParseSlot(std::string_view text) {
    // Only up to three digits reach from_chars, so no sign or overflow gets through; leading zeros
    // are kept, "007" parsing as 7 if that is below kMaxSlots.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int slot = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), slot);
    if (error != std::errc() || end != text.data() + text.size() || slot < 0 || slot >= kMaxSlots) {
        return std::nullopt;
    }
    return slot;
}

std::optional<int> ParsePairOrOutput(std::string_view text) {
    // One character from '0' to '7', giving 0 to 7; "07" or "8" are refused.
    if (text.size() != 1 || text[0] < '0' || text[0] > '7') {
        return std::nullopt;
    }
    return text[0] - '0';
}

std::optional<double> ParseSeconds(std::string_view text) {
    double seconds = 0;
    // The fixed format refuses exponent forms such as "1e3"; the whole text must be consumed.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                              std::chars_format::fixed);
    // Also refused: NaN or infinity, and values outside kLeastSeconds to kMaxCaptureSeconds.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < kLeastSeconds || seconds > cvboard::kMaxCaptureSeconds) {
        return std::nullopt;
    }
    return seconds;
}

// Keeps letters, digits and / . _ - : as they are and writes every other byte as % with two
// uppercase hex digits, so "a b%" becomes "a%20b%25", a single word without spaces that DecodeWord
// turns back into the same text.
std::string EncodeWord(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '.' || byte == '_' ||
                           byte == '-' || byte == ':';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> DecodeWord(std::string_view word) {
    // Both hex cases are accepted, although EncodeWord writes only uppercase.
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out.push_back(word[i]);
            continue;
        }
        // Fewer than two characters after the '%': in "ab%4" the '%' sits at 2, and 2 + 2 is not
        // below the size 4, so the word is refused.
        if (i + 2 >= word.size()) {
            return std::nullopt;
        }
        const int high = hexValue(word[i + 1]);
        const int low = hexValue(word[i + 2]);
        // %00 is refused, so a decoded word never holds a NUL byte.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

ParsedRequest ParseRequest(std::string_view line) {
    // The line comes without its newline; the + 1 counts the newline against kMaxRequestLine.
    if (line.size() + 1 > kMaxRequestLine) {
        return Bad("request longer than " + std::to_string(kMaxRequestLine) + " bytes");
    }
    for (const char c : line) {
        // Only bytes 0x20 to 0x7E pass, so tabs, other control bytes and any UTF-8 byte are
        // refused before the line is split.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return Bad("request holds a character that is not printable ASCII");
        }
    }
    std::vector<std::string_view> words;
    if (!SplitWords(line, words)) {
        return Bad("request is empty or has words not separated by single spaces");
    }
    return ParseWords(words);
}

std::string FormatRequest(const Request& request) {
    switch (request.verb) {
    case Request::Verb::Status:
        return "status\n";
    case Request::Verb::Cards:
        return "cards\n";
    case Request::Verb::Stats:
        return request.reset ? "stats reset\n" : "stats\n";
    case Request::Verb::Stop:
        return "stop\n";
    case Request::Verb::Plug:
        return "plug " + request.board.ToString() + "\n";
    case Request::Verb::Unplug:
        // Always writes the kind word, even when the request was parsed without one.
        return "unplug " + std::to_string(request.slot) + " " + UnplugKindName(request.unplugKind) + "\n";
    case Request::Verb::BoardShow:
        return "board " + std::to_string(request.slot) + " " + BoardViewName(request.view) + "\n";
    case Request::Verb::BoardInput:
        return "board " + std::to_string(request.slot) + " input " + std::to_string(request.pair) + " " +
               EncodeWord(request.source.ToString()) + "\n";
    case Request::Verb::BoardClock:
        // A clock signal that is not Present is written as "off" in place of its rate; ppm is
        // always written.
        return "board " + std::to_string(request.slot) + " clock " + cvboard::ClockInputName(request.clockInput) +
               " " + (request.clockSignal.Present() ? std::to_string(request.clockSignal.hz) : "off") + " " +
               std::to_string(request.clockSignal.ppm) + "\n";
    case Request::Verb::BoardCapture: {
        // The shortest text that reads back as the same number.
        char seconds[64];
        // Without a precision, fixed formatting gives the shortest text that reads back as the
        // same double. If it fails, the seconds word is empty, and the two spaces around it make
        // the parser refuse the line.
        const auto [end, error] =
            std::to_chars(seconds, seconds + sizeof seconds, request.seconds, std::chars_format::fixed);
        return "board " + std::to_string(request.slot) + " capture " + std::to_string(request.output) + " " +
               std::string(seconds, error == std::errc() ? end : seconds) + " " + EncodeWord(request.path) + "\n";
    }
    case Request::Verb::CaptureStatus:
        return "board " + std::to_string(request.slot) + " capture-status " + std::to_string(request.captureId) +
               "\n";
    case Request::Verb::CaptureCancel:
        return "board " + std::to_string(request.slot) + " capture-cancel " + std::to_string(request.captureId) +
               "\n";
    case Request::Verb::Stream:
        return FormatStreamRequest(request.stream) + "\n";
    }
    // Reached only for a verb value outside the enum; the bare newline is an empty line, which
    // ParseRequest refuses.
    return "\n";
}

std::string FormatReply(const Reply& reply) {
    std::string_view body = reply.body;
    std::string cut;
    // Example: with a body one byte over the limit, the first kMaxReplyBody minus the note's
    // length bytes are kept, then the note.
    if (body.size() > kMaxReplyBody) {
        cut = std::string(body.substr(0, kMaxReplyBody - kTruncatedNote.size())) + std::string(kTruncatedNote);
        body = cut;
    }
    // The default covers a reply kind missing from kReplyKinds.
    std::string_view name = "failed";
    for (const KindName& entry : kReplyKinds) {
        if (entry.kind == reply.kind) {
            name = entry.name;
        }
    }
    std::string out;
    out.reserve(body.size() + kMaxReplyHeader);
    // The length written is that of the body as sent, after any cut, so a reader reading exactly
    // that many bytes ends at the reply's end.
    out.append(name).append(" ").append(std::to_string(body.size())).append("\n").append(body);
    return out;
}

std::optional<ReplyHeader> ParseReplyHeader(std::string_view line, std::string& error) {
    // Splits at the first space only: a second space stays in the length text and fails the
    // whole-text check below.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        // Error messages quote at most kMaxReplyHeader bytes of what was received.
        error = "reply header \"" + std::string(line.substr(0, kMaxReplyHeader)) + "\" has no length";
        return std::nullopt;
    }
    const std::string_view name = line.substr(0, space);
    const std::string_view lengthText = line.substr(space + 1);
    ReplyHeader header;
    bool known = false;
    for (const KindName& entry : kReplyKinds) {
        if (entry.name == name) {
            header.kind = entry.kind;
            known = true;
        }
    }
    if (!known) {
        error = "reply kind \"" + std::string(name.substr(0, kMaxReplyHeader)) + "\" is not ok, failed or invalid";
        return std::nullopt;
    }
    const auto [end, parseError] =
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), header.length);
    if (lengthText.empty() || parseError != std::errc() || end != lengthText.data() + lengthText.size()) {
        error = "reply length \"" + std::string(lengthText.substr(0, kMaxReplyHeader)) + "\" is not a number";
        return std::nullopt;
    }
    // A length over kMaxReplyBody is refused before any body is read, so a caller reading exactly
    // header.length bytes never waits for more than that.
    if (header.length > kMaxReplyBody) {
        error = "reply length " + std::to_string(header.length) + " is over the limit of " +
                std::to_string(kMaxReplyBody) + " bytes";
        return std::nullopt;
    }
    return header;
}

}  // namespace cvhost
