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

TEST(ControlProtocol, EveryRequestFormatsAndParsesBack) {
    std::vector<Request> requests = {Make(Request::Verb::Status), Make(Request::Verb::Stop)};
    Request plug = Make(Request::Verb::Plug);
    plug.board = *cvboard::BoardDescription::Parse("4448:0a+no-dma+no-irq").description;
    requests.push_back(plug);
    for (UnplugKind kind : {UnplugKind::Remove, UnplugKind::Stop, UnplugKind::Surprise}) {
        Request unplug = Make(Request::Verb::Unplug);
        unplug.slot = 7;
        unplug.unplugKind = kind;
        requests.push_back(unplug);
    }
    for (BoardView view : {BoardView::Registers, BoardView::Chips}) {
        Request show = Make(Request::Verb::BoardShow);
        show.slot = 3;
        show.view = view;
        requests.push_back(show);
    }
    for (const Request& request : requests) {
        const std::string line = FormatRequest(request);
        ASSERT_EQ(line.back(), '\n');
        ParsedRequest parsed = ParseRequest(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(parsed.request) << line << parsed.error;
        EXPECT_EQ(*parsed.request, request) << line;
    }
    EXPECT_EQ(FormatRequest(plug), "plug 4448:0A+no-dma+no-irq\n");
}

TEST(ControlProtocol, UnplugWithoutAKindRemoves) {
    ParsedRequest parsed = ParseRequest("unplug 2");
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(parsed.request->verb, Request::Verb::Unplug);
    EXPECT_EQ(parsed.request->slot, 2);
    EXPECT_EQ(parsed.request->unplugKind, UnplugKind::Remove);
}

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
        {"board 1 mixer", "regs or chips"},
        {"board x regs", "slot \"x\""},
        {"status\t", "printable"},
        {"plug 4444:09\r", "printable"},
        {std::string(kMaxRequestLine, 'a'), "longer than"},
    };
    for (const auto& c : cases) {
        ParsedRequest parsed = ParseRequest(c.line);
        EXPECT_FALSE(parsed.request) << c.line;
        EXPECT_NE(parsed.error.find(c.expected), std::string::npos) << c.line << " -> " << parsed.error;
    }
}

TEST(ControlProtocol, SlotsAreZeroToSeven) {
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        EXPECT_EQ(ParseSlot(std::to_string(slot)), slot);
    }
    for (const char* bad : {"", "8", "-0", "+1", " 1", "1 ", "0x1", "1000"}) {
        EXPECT_FALSE(ParseSlot(bad)) << bad;
    }
}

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
    EXPECT_EQ(FormatReply({ReplyKind::Ok, ""}), "ok 0\n");
    EXPECT_EQ(FormatReply({ReplyKind::Invalid, "bad\n"}), "invalid 4\nbad\n");
}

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

TEST(ControlProtocol, BadReplyHeadersAreRefused) {
    for (const std::string line :
         {"ok", "ok ", "fine 3", "ok -1", "ok 3x", "ok 1048577", "ok 99999999999999999999999"}) {
        std::string error;
        EXPECT_FALSE(ParseReplyHeader(line, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

}  // namespace
}  // namespace cvhost
