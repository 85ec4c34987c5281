// `corvelmk cmd read|write CARD N [WORD...] [--len BYTES]`: one numbered command to a card's control device,
// sent as the panel sends it (the command-read or command-write code, a command frame, a response buffer of
// the payload capacity plus the 8-byte header), printed as "result=R length=L" and the payload words.
#include "shared/command_frame.h"
#include "shared/ioctl_codes.h"
#include "tools/card_link.h"
#include "tools/commands.h"
#include "tools/device_arguments.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace cvtools {

namespace {

// After every fourth word the line breaks, so a 20-byte payload prints offsets 0, 4, 8 and 12 on
// one line and 16 alone on the next, as the real-driver test expects.
constexpr std::size_t kWordsPerLine = 4;
// Parameters travel as whole 32-bit words; the test's "at most 67 WORDs (268 bytes)" is this
// division.
constexpr std::size_t kMaxParamWords = cvwire::kCommandParamLimit / 4;

// Every field keeps its command-line text; Cmd parses and checks each one. Without --len, capacity
// is the largest payload, so the response buffer is as big as allowed.
struct CmdOptions {
    std::string group;
    std::string card;
    std::string command;
    std::vector<std::string> words;
    std::string capacity = std::to_string(cvwire::kResponsePayloadLimit);
};

// Four words a line, each as hex and as int32, the line led by its payload offset; the bytes of a trailing
// partial word follow on their own line.
void PrintPayload(std::ostream& out, std::span<const std::uint8_t> payload) {
    // A remainder of one to three bytes is printed apart, below: a 6-byte payload gives one word,
    // then "    4: bytes ab 0c".
    const std::size_t words = payload.size() / 4;
    char text[40];
    for (std::size_t w = 0; w < words; ++w) {
        if (w % kWordsPerLine == 0) {
            std::snprintf(text, sizeof text, "%5zu:", 4 * w);
            out << text;
        }
        const std::uint32_t value = cvwire::LoadU32(payload.subspan(4 * w).first<4>());
        // The same bits are shown unsigned in hex and as int32, so 0xFFFFFFFF also reads (-1).
        std::snprintf(text, sizeof text, " 0x%08X (%d)", value, static_cast<std::int32_t>(value));
        // A line also ends after the last word, so a short final line still gets its newline.
        out << text << ((w + 1) % kWordsPerLine == 0 || w + 1 == words ? "\n" : "");
    }
    if (payload.size() % 4 != 0) {
        std::snprintf(text, sizeof text, "%5zu: bytes", 4 * words);
        out << text;
        for (std::size_t i = 4 * words; i < payload.size(); ++i) {
            std::snprintf(text, sizeof text, " %02x", payload[i]);
            out << text;
        }
        out << "\n";
    }
}

// Every argument is checked before the card is opened, so a wrong argument exits 2 with nothing
// sent and nothing on stdout.
int Cmd(CommandContext& context, const CmdOptions& options) {
    const bool readGroup = options.group == "read";
    if (!readGroup && options.group != "write") {
        return context.fail("the command group must be read or write, not " + options.group, kExitWrongArguments);
    }
    const auto card = CardNumber(options.card);
    if (!card) return context.fail("CARD must be a card number from 0 to 7", kExitWrongArguments);
    const auto command = Word(options.command);
    if (!command) return context.fail("N must be a command number such as 32", kExitWrongArguments);
    // The count is checked before any WORD is parsed, so too long a list is refused whatever its
    // words hold.
    if (options.words.size() > kMaxParamWords) {
        return context.fail("at most " + std::to_string(kMaxParamWords) + " WORDs (" +
                                std::to_string(cvwire::kCommandParamLimit) + " bytes) follow the command",
                            kExitWrongArguments);
    }
    std::vector<std::uint8_t> params(4 * options.words.size());
    for (std::size_t i = 0; i < options.words.size(); ++i) {
        const auto word = Word(options.words[i]);
        if (!word) {
            return context.fail("WORD " + options.words[i] + " is not a 32-bit number (decimal or 0x hex)",
                                kExitWrongArguments);
        }
        cvwire::StoreU32(std::span<std::uint8_t>(params).subspan(4 * i).first<4>(), *word);
    }
    // A capacity of 0 passes: then only the header fits, and any length above 0 is refused after
    // the reply.
    const auto capacity = Number(options.capacity);
    if (!capacity || *capacity > cvwire::kResponsePayloadLimit) {
        return context.fail("--len must be a number of payload bytes up to " +
                                std::to_string(cvwire::kResponsePayloadLimit),
                            kExitWrongArguments);
    }

    // The frame is the command header plus the parameter bytes, with no padding beyond them.
    std::vector<std::uint8_t> frame(cvwire::kCommandHeaderBytes + params.size());
    cvwire::EncodeCommandFrame(static_cast<std::int32_t>(*command), params, frame);
    std::unique_ptr<CardLink> link = CardLink::Open(context, *card);
    // Open has already printed why, so only the exit code is left to return.
    if (!link) return kExitFailed;
    // Zero-filled, so bytes the driver leaves unwritten read as 0.
    std::vector<std::uint8_t> response(cvwire::kResponseHeaderBytes + *capacity, 0);
    const std::uint32_t code = readGroup ? cvwire::kIoctlCommandRead : cvwire::kIoctlCommandWrite;
    // Control prints the failing status itself; the label names the command in that message.
    if (!link->Control(code, frame, response, "command " + options.command)) return kExitFailed;

    const std::optional<cvwire::ResponseHeader> header = cvwire::ReadResponseHeader(response);
    // The length word comes from the driver: it must name bytes that the buffer really holds.
    if (!header || header->length < 0 || static_cast<std::uint32_t>(header->length) > *capacity) {
        // With no readable header the message says 0 bytes claimed.
        return context.fail("command " + options.command + ": the response claims " +
                            std::to_string(header ? header->length : 0) + " payload bytes, the buffer holds " +
                            std::to_string(*capacity));
    }
    // The card's result word is printed whatever it is (1, -10, -11 ...), and the exit is still 0.
    context.out() << "result=" << header->result << " length=" << header->length << "\n";
    // Only the claimed length is printed; the buffer's bytes past it are ignored.
    PrintPayload(context.out(),
                 std::span<const std::uint8_t>(response).subspan(cvwire::kResponseHeaderBytes,
                                                                 static_cast<std::size_t>(header->length)));
    return kExitOk;
}

}  // namespace

// The options live in a shared_ptr that the callbacks capture, so they outlive this function. The
// callback only stores Cmd in context.action, so the command runs after the whole line has parsed.
void addCmdCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<CmdOptions>();
    CLI::App* cmd = app.add_subcommand("cmd", "Send one numbered command to a card and print its response");
    cmd->footer(
        "Prints \"result=R length=L\", then the payload as 32-bit words (hex and decimal).\n"
        "Exit 0 when the card answered, whatever its result word (1 done, -10 not done, ...);\n"
        "exit 1 when the request itself failed (its status is printed); exit 2 for wrong arguments.");
    cmd->add_option("GROUP", options->group, "read or write: the command group")->required();
    cmd->add_option("CARD", options->card, "The card number, 0-7")->required();
    cmd->add_option("N", options->command, "The command number, e.g. 32")->required();
    // The last positional collects every remaining argument as a WORD.
    cmd->add_option("WORD", options->words, "Parameter words (int32 or uint32, decimal or 0x hex)");
    cmd->add_option("--len", options->capacity,
                    "Response payload capacity in bytes (default and maximum " +
                        std::to_string(cvwire::kResponsePayloadLimit) + ")");
    cmd->callback([&context, options] {
        context.action = [&context, options] { return Cmd(context, *options); };
    });
}

}  // namespace cvtools
