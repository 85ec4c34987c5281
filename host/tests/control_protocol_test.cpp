// The control protocol's text forms: what a request line and a reply header may be, and that formatting and
// parsing agree.
#include "host/control_protocol.h"

#include <gtest/gtest.h>

namespace cvhost {
namespace {

Request Make(Request::Verb verb) {
    Request request;
    request.verb = verb;
    return request;
}

// Builds at least one request of every verb, and of every unplug kind, board view and clock input,
// then checks that each formats to one newline-ended line that parses back to an equal request.
TEST(ControlProtocol, EveryRequestFormatsAndParsesBack) {
    std::vector<Request> requests = {Make(Request::Verb::Status), Make(Request::Verb::Cards), Make(Request::Verb::Stop)};
    Request plug = Make(Request::Verb::Plug);
    // Parse returns an optional description; dereferencing assumes this board text is accepted.
    plug.board = *cvboard::BoardDescription::Parse("4448:0a+no-dma+no-irq").description;
    requests.push_back(plug);
    // Each unplug kind is pushed on its own request, so every kind must survive the round trip and
    // not just the default one.
    for (UnplugKind kind : {UnplugKind::Remove, UnplugKind::Stop, UnplugKind::Surprise}) {
        Request unplug = Make(Request::Verb::Unplug);
        unplug.slot = 7;
        unplug.unplugKind = kind;
        requests.push_back(unplug);
    }
    for (BoardView view :
         {BoardView::Registers, BoardView::Chips, BoardView::Audio, BoardView::Clock, BoardView::Mixer}) {
        Request show = Make(Request::Verb::BoardShow);
        show.slot = 3;
        show.view = view;
        requests.push_back(show);
    }
    Request clock = Make(Request::Verb::BoardClock);
    clock.slot = 6;
    // The first pair holds the largest accepted rate and offset, as the refusals of 1000001 and
    // 1001 further down show, and the last holds the smallest rate, 1. The middle one is a
    // default-constructed signal, which must also format to something that parses back.
    for (const auto& [line, signal] : {std::pair{cvboard::ClockInput::Tdm, cvboard::ClockSignal{1000000, 1000}},
                                       std::pair{cvboard::ClockInput::Aes, cvboard::ClockSignal{}},
                                       std::pair{cvboard::ClockInput::WordClock, cvboard::ClockSignal{1, -1000}}}) {
        // One request is reused and pushed three times, so each copy differs only in clock input
        // and signal.
        clock.clockInput = line;
        clock.clockSignal = signal;
        requests.push_back(clock);
    }
    Request input = Make(Request::Verb::BoardInput);
    input.slot = 2;
    input.pair = 7;
    // The file source has a space, a percent sign and two non-ASCII bytes, which formatting must
    // percent-encode and parsing must decode back to the same path.
    for (const char* source : {"silence", "tone:997.25", "cable:6", "file:/music/a b%c\xC3\xBC.wav"}) {
        input.source = *cvboard::InputSourceSpec::Parse(source).source;
        requests.push_back(input);
    }
    Request capture = Make(Request::Verb::BoardCapture);
    capture.slot = 1;
    capture.output = 4;
    capture.path = "/tmp/with space/\tand tab.wav";
    // 1e-6 is the shortest accepted length and 3600 the longest. 1.0 / 3 has no short decimal
    // form, so the text must keep enough digits for the parsed double to compare equal.
    for (double seconds : {0.5, 1e-6, 3600.0, 1.0 / 3}) {
        capture.seconds = seconds;
        requests.push_back(capture);
    }
    for (Request::Verb verb : {Request::Verb::CaptureStatus, Request::Verb::CaptureCancel}) {
        Request query = Make(verb);
        query.slot = 5;
        // The largest std::uint64_t value; one more is refused in the bad-request cases.
        query.captureId = 18446744073709551615u;
        requests.push_back(query);
    }
    for (bool reset : {false, true}) {
        Request stats = Make(Request::Verb::Stats);
        stats.reset = reset;
        requests.push_back(stats);
    }
    for (const Request& request : requests) {
        const std::string line = FormatRequest(request);
        ASSERT_EQ(line.back(), '\n');
        // ParseRequest takes the line without its newline, so the last byte is cut before parsing.
        ParsedRequest parsed = ParseRequest(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(parsed.request) << line << parsed.error;
        EXPECT_EQ(*parsed.request, request) << line;
    }
    // The revision written as "0a" comes back as "0A", so formatting is canonical rather than an
    // echo of the input.
    EXPECT_EQ(FormatRequest(plug), "plug 4448:0A+no-dma+no-irq\n");
    // Counting back from the end: 2 stats, 2 capture queries and 4 captures make 8, so size() - 9
    // is the last input request, the one with the file source.
    EXPECT_EQ(FormatRequest(requests[requests.size() - 9]), "board 2 input 7 file:/music/a%20b%25c%C3%BC.wav\n");
}

// A bare "unplug SLOT" is accepted and takes the Remove kind.
TEST(ControlProtocol, UnplugWithoutAKindRemoves) {
    ParsedRequest parsed = ParseRequest("unplug 2");
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->verb, Request::Verb::Unplug);
    EXPECT_EQ(parsed.request->slot, 2);
    EXPECT_EQ(parsed.request->unplugKind, UnplugKind::Remove);
}

// Each case is an invalid line and a piece of text its error must contain. Errors are matched by
// substring so that wording around the key part can change.
TEST(ControlProtocol, BadRequestsSayWhatIsWrong) {
    const struct {
        std::string line;
        std::string expected;  // part of the message
    } cases[] = {
        {"", "empty"},
        {"status ", "single spaces"},
        {" status", "single spaces"},
        {"unplug  1", "single spaces"},
        {"status now", "usage: status"},
        {"cards 0", "usage: cards"},
        {"stats now", "usage: stats [reset]"},
        {"stats reset reset", "usage: stats [reset]"},
        {"stop 1", "usage: stop"},
        {"reboot", "unknown request \"reboot\""},
        {"STATUS", "unknown request"},
        {"plug", "usage: plug"},
        {"plug 4444:9", "revision"},
        {"plug 4444:09+melted", "melted"},
        {"plug 4444:09 4444:09", "usage: plug"},
        {"unplug", "usage: unplug"},
        {"unplug 8", "slot \"8\""},
        {"unplug -1", "slot \"-1\""},
        {"unplug 1x", "slot \"1x\""},
        {"unplug 99999999999999999999", "slot"},
        {"unplug 1 yank", "remove, stop or surprise"},
        {"board 1", "usage: board"},
        {"board 1 levels", "is not regs or chips or audio or clock or mixer"},
        {"board 1 input 0", "usage: board SLOT input"},
        {"board 1 input 8 silence", "input pair \"8\""},
        {"board 1 input 0 noise", "silence, tone:HZ"},
        {"board 1 input 0 file:relative.wav", "not absolute"},
        {"board 1 input 0 tone:%", "percent-encoded"},
        {"board 1 input 0 file:/a%00b", "percent-encoded"},
        {"board 1 input 0 file:/a%G1", "percent-encoded"},
        {"board 9 input 0 silence", "slot \"9\""},
        {"board 1 capture 0 1", "usage: board SLOT capture"},
        {"board 1 capture 8 1 /a.wav", "output \"8\""},
        {"board 1 capture 0 0 /a.wav", "capture length \"0\""},
        {"board 1 capture 0 -1 /a.wav", "capture length"},
        {"board 1 capture 0 3601 /a.wav", "capture length"},
        {"board 1 capture 0 1e3 /a.wav", "capture length"},
        // Below a microsecond is no frame at any rate, and would not be written back as a plain decimal.
        {"board 1 capture 0 0.0000009 /a.wav", "at least a microsecond"},
        {"board 1 capture 0 ." + std::string(300, '0') + "5 /a.wav", "capture length"},
        {"board 1 capture 0 1 a.wav", "absolute"},
        {"board 1 capture-status", "usage: board SLOT capture-status"},
        {"board 1 capture-status 0", "capture id \"0\""},
        {"board 1 capture-cancel x", "capture id \"x\""},
        {"board 1 capture-cancel +3", "capture id"},
        {"board 1 capture-status 18446744073709551616", "capture id"},
        {"board x regs", "slot \"x\""},
        {"board 1 clock aes 48000", "usage: board SLOT clock"},
        {"board 1 clock aes 48000 0 0", "usage: board SLOT clock"},
        {"board 1 clock spdif 48000 0", "clock input \"spdif\" is not wordclock, aes or tdm"},
        {"board 1 clock aes 0 0", "clock rate \"0\""},
        {"board 1 clock aes 1000001 0", "clock rate \"1000001\""},
        {"board 1 clock aes 99999999999999999999 0", "clock rate"},
        {"board 1 clock aes 48000 1001", "clock offset \"1001\""},
        {"board 1 clock aes 48000 --5", "clock offset \"--5\""},
        {"board 1 clock aes 48000 -", "clock offset \"-\""},
        {"board 1 clock aes off 5", "aes: a line that carries nothing has no offset"},
        {"board 8 clock aes 48000 0", "slot \"8\""},
        {"status\t", "printable"},
        {"plug 4444:09\r", "printable"},
        {std::string(kMaxRequestLine, 'a'), "longer than"},
    };
    // A case passes only if the parse gives no request and its error contains the expected text.
    for (const auto& c : cases) {
        ParsedRequest parsed = ParseRequest(c.line);
        EXPECT_FALSE(parsed.request) << c.line;
        EXPECT_NE(parsed.error.find(c.expected), std::string::npos) << c.line << " -> " << parsed.error;
    }
}

// Slots are accepted only as plain decimal 0 to kMaxSlots - 1. A sign (even "-0"), surrounding
// whitespace, a hex prefix and values past the range are all refused.
TEST(ControlProtocol, SlotsAreZeroToSeven) {
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        EXPECT_EQ(ParseSlot(std::to_string(slot)), slot);
    }
    for (const char* bad : {"", "8", "-0", "+1", " 1", "1 ", "0x1", "1000"}) {
        EXPECT_FALSE(ParseSlot(bad)) << bad;
    }
}

// The body holds newlines, so a reader cannot take it line by line. The header's length must equal
// the body's byte count, and everything after the first newline must be exactly the body.
TEST(ControlProtocol, ReplyHeaderCarriesKindAndExactLength) {
    for (ReplyKind kind : {ReplyKind::Ok, ReplyKind::Failed, ReplyKind::Invalid}) {
        const Reply reply{kind, "two\nlines\n"};
        const std::string text = FormatReply(reply);
        const std::size_t newline = text.find('\n');
        std::string error;
        std::optional<ReplyHeader> header = ParseReplyHeader(std::string_view(text).substr(0, newline), error);
        ASSERT_TRUE(header) << error;
        EXPECT_EQ(header->kind, kind);
        EXPECT_EQ(header->length, reply.body.size());
        EXPECT_EQ(text.substr(newline + 1), reply.body);
    }
    // An empty body still gets a header with length 0.
    EXPECT_EQ(FormatReply({ReplyKind::Ok, ""}), "ok 0\n");
    EXPECT_EQ(FormatReply({ReplyKind::Invalid, "bad\n"}), "invalid 4\nbad\n");
}

// A body over kMaxReplyBody is cut so that the header and the bytes after it both come to exactly
// kMaxReplyBody. The notice of the cut lies within those bytes.
TEST(ControlProtocol, OversizedReplyBodyIsCutAndSaysSo) {
    const std::string text = FormatReply({ReplyKind::Ok, std::string(kMaxReplyBody + 10, 'x')});
    const std::size_t newline = text.find('\n');
    std::string error;
    std::optional<ReplyHeader> header = ParseReplyHeader(std::string_view(text).substr(0, newline), error);
    ASSERT_TRUE(header) << error;
    EXPECT_EQ(header->length, kMaxReplyBody);
    EXPECT_EQ(text.size() - newline - 1, kMaxReplyBody);
    EXPECT_NE(text.find("cut at its size limit"), std::string::npos);
}

// Each bad header must be refused with exactly this message, not just a message containing it.
TEST(ControlProtocol, BadReplyHeadersAreRefused) {
    const struct {
        std::string line;
        std::string said;
    } cases[] = {
        {"ok", "reply header \"ok\" has no length"},
        {"ok ", "reply length \"\" is not a number"},
        {"fine 3", "reply kind \"fine\" is not ok, failed or invalid"},
        {"ok -1", "reply length \"-1\" is not a number"},
        {"ok 3x", "reply length \"3x\" is not a number"},
        {"ok 1048577", "reply length 1048577 is over the limit of 1048576 bytes"},
        {"ok 99999999999999999999999", "reply length \"99999999999999999999999\" is not a number"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseReplyHeader(c.line, error)) << c.line;
        EXPECT_EQ(error, c.said) << c.line;
    }
}

}  // namespace
}  // namespace cvhost
