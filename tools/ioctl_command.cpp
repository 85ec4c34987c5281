// `corvelmk ioctl DEVICE CODE [--in HEX] [--out-len N]`: one raw device control request to a running machine's
// device, printed as "status=0xXXXXXXXX bytes=N" and the returned bytes in hex.
#include "tools/commands.h"
#include "tools/device_arguments.h"
#include "tvcoreif/device_io.h"

#include <memory>
#include <optional>
#include <vector>

namespace cvtools {

namespace {

// Raw strings bound by CLI11 and checked only when the action runs. outputLength defaults to "0",
// so no output buffer is passed unless one is asked for.
struct IoctlOptions {
    std::string device;
    std::string code;
    std::string input;
    std::string outputLength = "0";
};

// Every argument is judged before the prefix or a device is touched. A wrong command line
// therefore exits 2 with nothing on stdout, even when no machine runs.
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
    // The --in bytes and the --out-len size are both capped by kMaxDeviceBufferBytes.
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
    // No message is written here when the prefix is null.
    if (prefix == nullptr) return kExitFailed;

    std::uint32_t status = 0;
    std::string error;
    std::unique_ptr<tvdevio::DeviceFile> file = tvdevio::DeviceFile::Open(prefix->runtimeDir(), *path, status, error);
    // The open error goes out with fail's default code. The tests expect 1 and a "cannot reach"
    // message when no machine runs.
    if (!file) return context.fail(error);
    std::vector<std::uint8_t> output(*outputLength, 0);
    std::uint32_t bytes = 0;
    // The call's own result is not used; the outcome is read from status.
    tvdevio::DeviceIoControl(file.get(), *code, *input, output, bytes, status);
    // A direct code returns its whole buffer; a buffered one what the byte count says.
    if (!cvhost::CarriesOutputBuffer(*code)) output.resize(bytes);
    context.out() << "status=" << Hex32(status) << " bytes=" << bytes << "\n";
    PrintHex(context.out(), output);
    // The top bit of the status marks failure: 0x00000000 exits 0, while a refusal such as 0xC...
    // exits 1. It is the same bit for any status from 0x80000000 up.
    return (status & 0x80000000u) == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// The options live in a shared_ptr owned by the callback, so they outlive this function. The
// callback only stores the action in context, which runs it after parsing, and context must
// outlive the app.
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
