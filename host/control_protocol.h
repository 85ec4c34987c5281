// The machine's control protocol, spoken over "<runtime>/machine.sock" between `corvelmk machine ...` and the
// machine daemon. One connection carries one request and its reply.
//
// A request is one line of words separated by single spaces, ending in '\n', at most kMaxRequestLine bytes:
//   status                              every taken slot with its start-up report
//   cards                               the same boards for programs: one line each, "SLOT BOARD STATEKEY"
//                                       (STATEKEY the card interface's "State" key, percent-encoded, "-"
//                                       when the driver made none); asked often, so the machine logs none
//   stats [reset]                       per card the block service's counters and latencies, per pair its missed
//                                       blocks, the machine's CPU time (machine_stats.h); reset clears the
//                                       counters after answering them; asked often, so the machine logs none
//   plug DEVICE:REV[+FAULT...]          plug a board in (PnP add and start)
//   unplug SLOT [remove|stop|surprise]  take the board of a driver slot out (remove when not said)
//   board SLOT regs|chips|audio|clock|mixer
//                                       the board's register file, its chips' registers, its data path, its
//                                       clock section or its on-board mixer
//   board SLOT input PAIR SOURCE        what hardware input pair PAIR carries (board/input_source.h)
//   board SLOT clock LINE RATE PPM      what a clock line carries: LINE wordclock, aes or tdm; RATE off or 1 to
//                                       1000000 (Hz); PPM -1000 to 1000 (0 with off)
//   board SLOT capture OUTPUT SECONDS PATH
//                                       start recording output OUTPUT into the WAV file PATH; answers its id
//   board SLOT capture-status ID        running TAKEN WANTED | done FRAMES RATE PATH (failed: why)
//   board SLOT capture-cancel ID        end a running capture; the file keeps what it has
//   stream ...                          play and record through a card's channel pairs (stream_protocol.h)
//   stop                                remove every board, unload the driver, report the pool; the daemon ends
//
// A request that starts a job (stream play, stream record, board capture) binds the job to its connection: the
// client keeps the connection open after the reply while it follows the job on other connections, and the
// machine stops a job still running once that connection closes, so a client that ends or is killed leaves
// nothing running.
//
// A SOURCE or PATH word is percent-encoded (EncodeWord), so a path may hold blanks or any other byte; paths are
// absolute, since the machine does not share the client's working folder.
//
// A reply is a header line "<kind> <length>\n" followed by exactly <length> bytes of text (at most
// kMaxReplyBody). The kind says what the client's exit code is: ok (0), failed (1: the machine could not do it),
// invalid (2: the request's arguments are wrong).
#pragma once

#include "board/board_description.h"
#include "board/clock/clock_signal.h"
#include "board/input_source.h"
#include "host/stream_protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvhost {

// The driver keeps eight card slots; the commands name boards by that slot.
constexpr int kMaxSlots = 8;

// Room for a percent-encoded path of PATH_MAX bytes.
constexpr std::size_t kMaxRequestLine = 16 * 1024;
constexpr std::size_t kMaxReplyBody = 1 << 20;
constexpr std::size_t kMaxReplyHeader = 32;

// How a board leaves the machine; each is the PnP request the driver sees.
enum class UnplugKind { Remove, Stop, Surprise };
enum class BoardView { Registers, Chips, Audio, Clock, Mixer };

const char* UnplugKindName(UnplugKind kind);
const char* BoardViewName(BoardView view);

struct Request {
    enum class Verb {
        Status, Cards, Stats, Plug, Unplug, BoardShow, BoardInput, BoardClock, BoardCapture, CaptureStatus, CaptureCancel, Stream,
        Stop
    };

    Verb verb = Verb::Status;
    cvboard::BoardDescription board;  // Plug
    int slot = 0;                     // Unplug and the board requests
    UnplugKind unplugKind = UnplugKind::Remove;
    BoardView view = BoardView::Registers;
    int pair = 0;                     // BoardInput
    cvboard::InputSourceSpec source;  // BoardInput
    cvboard::ClockInput clockInput = cvboard::ClockInput::WordClock;  // BoardClock
    cvboard::ClockSignal clockSignal;                                 // BoardClock
    int output = 0;                   // BoardCapture
    double seconds = 0;               // BoardCapture
    std::string path;                 // BoardCapture: absolute
    std::uint64_t captureId = 0;      // CaptureStatus, CaptureCancel
    bool reset = false;               // Stats
    StreamRequest stream;             // Stream

    bool operator==(const Request&) const = default;
};

// Either a request or a message saying what is wrong with the line.
struct ParsedRequest {
    std::optional<Request> request;
    std::string error;
};

// `line` is the request without its '\n'.
ParsedRequest ParseRequest(std::string_view line);
// The request line with its '\n'; ParseRequest gives the same request back.
std::string FormatRequest(const Request& request);

// A slot as a command line gives it: decimal 0-7. Nothing on anything else.
std::optional<int> ParseSlot(std::string_view text);
// An input pair or an output as a command line gives it: decimal 0-7.
std::optional<int> ParsePairOrOutput(std::string_view text);
// A capture's length as a command line gives it: a decimal number of seconds, at least kLeastSeconds (less is
// not a frame at any rate, and would not be written back as a plain decimal) and at most
// cvboard::kMaxCaptureSeconds.
inline constexpr double kLeastSeconds = 1e-6;
std::optional<double> ParseSeconds(std::string_view text);

// Every byte but letters, digits and "/._-:" as %XX; DecodeWord gives the text back, and nothing for a word
// that is not such an encoding or decodes to a NUL.
std::string EncodeWord(std::string_view text);
std::optional<std::string> DecodeWord(std::string_view word);

enum class ReplyKind { Ok, Failed, Invalid };

struct Reply {
    ReplyKind kind = ReplyKind::Ok;
    std::string body;

    bool operator==(const Reply&) const = default;
};

// Header and body; a body longer than kMaxReplyBody is cut there with a note at its end.
std::string FormatReply(const Reply& reply);

struct ReplyHeader {
    ReplyKind kind = ReplyKind::Ok;
    std::size_t length = 0;
};

// `line` is the header without its '\n'. Nothing, and `error`, when it is not a header this protocol sends.
std::optional<ReplyHeader> ParseReplyHeader(std::string_view line, std::string& error);

}  // namespace cvhost
