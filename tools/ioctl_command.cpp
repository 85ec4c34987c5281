// `corvelmk ioctl DEVICE CODE [--in HEX] [--out-len N]`: one raw device control request to a running machine's
// device, printed as "status=0xXXXXXXXX bytes=N" and the returned bytes in hex.
#include "tools/commands.h"
#include "tvcoreif/device_io.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace cvtools {

namespace {

struct IoctlOptions {
    std::string device;
    std::string code;
    std::string input;
    std::string outputLength = "0";
};

// "corvelmkCrd000" is the link of that name, "card:N" the card interface of card N; a path that starts with
// "\" is taken as the kernel names it.
std::optional<std::string> DevicePath(const std::string& word) {
    if (word.empty()) return std::nullopt;
    if (word.rfind("card:", 0) == 0) {
        const std::string slot = word.substr(5);
        if (slot.size() != 1 || slot[0] < '0' || slot[0] > '7') return std::nullopt;
        return word;
    }
    if (word[0] == '\\') return word;
    if (word.find_first_of("\\/:") != std::string::npos) return std::nullopt;
    return "\\DosDevices\\" + word;
}

std::optional<std::uint32_t> Number(const std::string& text) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 0);
        if (used != text.size() || value > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Pairs of hex digits; blanks between bytes are allowed.
std::optional<std::vector<std::uint8_t>> HexBytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void PrintHex(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kPerLine = 16;
    char text[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        out << text << ((i + 1) % kPerLine == 0 || i + 1 == bytes.size() ? "\n" : " ");
    }
}

int Ioctl(CommandContext& context, const IoctlOptions& options) {
    const auto path = DevicePath(options.device);
    if (!path) {
        return context.fail("unknown device " + options.device +
                                " (a link such as corvelmkCrd000, or card:N for card N from 0 to 7)",
                            kExitWrongArguments);
    }
    const auto code = Number(options.code);
    if (!code) return context.fail("CODE must be a 32-bit number such as 0xC211E000", kExitWrongArguments);
    const auto input = HexBytes(options.input);
    if (!input || input->size() > cvhost::kMaxDeviceBufferBytes) {
        return context.fail("--in must be pairs of hex digits, at most " +
                                std::to_string(cvhost::kMaxDeviceBufferBytes) + " bytes",
                            kExitWrongArguments);
    }
    const auto outputLength = Number(options.outputLength);
    if (!outputLength || *outputLength > cvhost::kMaxDeviceBufferBytes) {
        return context.fail("--out-len must be a number of bytes up to " +
                                std::to_string(cvhost::kMaxDeviceBufferBytes),
                            kExitWrongArguments);
    }
    cvprefix::Prefix* prefix = context.prefix();
    if (prefix == nullptr) return kExitFailed;

    std::uint32_t status = 0;
    std::string error;
    std::unique_ptr<tvdevio::DeviceFile> file = tvdevio::DeviceFile::Open(prefix->runtimeDir(), *path, status, error);
    if (!file) return context.fail(error);
    std::vector<std::uint8_t> output(*outputLength, 0);
    std::uint32_t bytes = 0;
    tvdevio::DeviceIoControl(file.get(), *code, *input, output, bytes, status);
    // A direct code returns its whole buffer; a buffered one what the byte count says.
    if (!cvhost::CarriesOutputBuffer(*code)) output.resize(bytes);
    char head[32];
    std::snprintf(head, sizeof head, "status=0x%08X", status);
    context.out() << head << " bytes=" << bytes << "\n";
    PrintHex(context.out(), output);
    return (status & 0x80000000u) == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void addIoctlCommands(CLI::App& app, CommandContext& context) {
    auto options = std::make_shared<IoctlOptions>();
    CLI::App* ioctl = app.add_subcommand("ioctl", "Send one raw device control request to a device of the machine");
    ioctl->add_option("DEVICE", options->device, "corvelmkCrd000, corvelmkSys000, corvelmkAsio000 or card:N")
        ->required();
    ioctl->add_option("CODE", options->code, "The control code, e.g. 0xC211E000")->required();
    ioctl->add_option("--in", options->input, "Input bytes in hex");
    ioctl->add_option("--out-len", options->outputLength, "Output buffer length in bytes (default 0)");
    ioctl->callback([&context, options] {
        context.action = [&context, options] { return Ioctl(context, *options); };
    });
}

}  // namespace cvtools
