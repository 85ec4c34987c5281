// The stream requests of the control protocol: every form reads back as itself through the request line, and
// what is not a stream request says what is wrong.
#include "host/control_protocol.h"

#include <gtest/gtest.h>

namespace cvhost {
namespace {

// Each request is formatted, stripped of its trailing newline, parsed again and compared whole
// with what was formatted.
TEST(StreamProtocol, RequestsReadBackAsThemselves) {
    StreamRequest play;
    play.card = 3;
    play.pair = "Corvel MK 1-2";
    // The space and the percent sign in the path check that both get percent-encoded and come back
    // unchanged.
    play.path = "/tmp/a file%.wav";
    StreamRequest record = play;
    record.action = StreamRequest::Action::Record;
    record.card = 7;
    record.seconds = 2.5;
    record.bits = 24;
    StreamRequest status;
    status.action = StreamRequest::Action::Status;
    // The largest 64-bit id checks that stream ids are read without overflow.
    status.id = 18446744073709551615ull;
    StreamRequest cancel;
    cancel.action = StreamRequest::Action::Cancel;
    cancel.id = 4;
    for (const StreamRequest& stream : {play, record, status, cancel}) {
        Request request;
        request.verb = Request::Verb::Stream;
        request.stream = stream;
        const std::string line = FormatRequest(request);
        SCOPED_TRACE(line);
        ASSERT_EQ(line.back(), '\n');
        const ParsedRequest parsed = ParseRequest(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(parsed.request) << parsed.error;
        EXPECT_EQ(*parsed.request, request);
    }
    Request request;
    request.verb = Request::Verb::Stream;
    request.stream = play;
    // Spaces become %20 and the percent sign becomes %25, while hyphens, slashes and dots stay as
    // they are.
    EXPECT_EQ(FormatRequest(request), "stream play 3 Corvel%20MK%201-2 /tmp/a%20file%25.wav\n");
}

TEST(StreamProtocol, WrongWordsSayWhatIsWrong) {
    // Any wrong word count gets the play usage line, whatever the action. Each other case has
    // exactly one bad word: a card outside 0 to 7, a cut-off escape, a relative path, zero
    // seconds, a width of 12 or a non-numeric id.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"stream", "usage: stream play CARD PAIR PATH"},
        {"stream play 0 Corvel%20MK%201-2", "usage: stream play CARD PAIR PATH"},
        {"stream record 0 Corvel%20MK%201-2 /x.wav 1", "usage: stream play CARD PAIR PATH"},
        {"stream play 8 Corvel%20MK%201-2 /x.wav", "card \"8\" is not a number from 0 to 7"},
        {"stream play -1 Corvel%20MK%201-2 /x.wav", "card \"-1\" is not a number from 0 to 7"},
        {"stream play 0 Corvel%2 /x.wav", "pair \"Corvel%2\" is not a percent-encoded name"},
        {"stream play 0 Corvel%20MK%201-2 x.wav", "file \"x.wav\" is not an absolute, percent-encoded path"},
        {"stream record 0 P /x.wav 0 16", "recording length \"0\" is not a number of seconds above 0"},
        {"stream record 0 P /x.wav 1 12", "sample width \"12\" is not 8, 16, 24 or 32"},
        {"stream status x1", "stream id \"x1\" is not a number"},
        {"stream cancel", "usage: stream play CARD PAIR PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedRequest parsed = ParseRequest(c.line);
        // No request may come back alongside an error.
        EXPECT_FALSE(parsed.request);
        // rfind at position 0 only tests that the error begins with the expected text, so more may
        // follow it.
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

}  // namespace
}  // namespace cvhost
