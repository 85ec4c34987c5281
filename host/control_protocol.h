// The machine's control protocol, spoken over "<runtime>/machine.sock" between `corvelmk machine ...` and the
// machine daemon. One connection carries one request and its reply.
//
// A request is one line of words separated by single spaces, ending in '\n', at most kMaxRequestLine bytes:
//   status                              every taken slot with its start-up report
//   plug DEVICE:REV[+FAULT...]          plug a board in (PnP add and start)
//   unplug SLOT [remove|stop|surprise]  take the board of a driver slot out (remove when not said)
//   board SLOT regs|chips               the board's register file or its chips' registers, as text
//   stop                                remove every board, unload the driver, report the pool; the daemon ends
//
// A reply is a header line "<kind> <length>\n" followed by exactly <length> bytes of text (at most
// kMaxReplyBody). The kind says what the client's exit code is: ok (0), failed (1: the machine could not do it),
// invalid (2: the request's arguments are wrong).
#pragma once

#include "board/board_description.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvhost {

// The driver keeps eight card slots; the commands name boards by that slot.
constexpr int kMaxSlots = 8;

constexpr std::size_t kMaxRequestLine = 512;
constexpr std::size_t kMaxReplyBody = 1 << 20;
constexpr std::size_t kMaxReplyHeader = 32;

// How a board leaves the machine; each is the PnP request the driver sees.
enum class UnplugKind { Remove, Stop, Surprise };
enum class BoardView { Registers, Chips };

const char* UnplugKindName(UnplugKind kind);
const char* BoardViewName(BoardView view);

struct Request {
    enum class Verb { Status, Plug, Unplug, BoardShow, Stop };

    Verb verb = Verb::Status;
    cvboard::BoardDescription board;  // Plug
    int slot = 0;                     // Unplug, BoardShow
    UnplugKind unplugKind = UnplugKind::Remove;
    BoardView view = BoardView::Registers;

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
