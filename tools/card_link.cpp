/*
 * Opens one card's control device in the prefix's runtime folder and sends control requests on it.
 * Each failure becomes a message through the CommandContext, so callers only return an exit code.
 * Control forwards to DeviceIoControl and trims buffered outputs.
 */
#include "tools/card_link.h"

#include "host/device_wire.h"
#include "tools/device_arguments.h"

namespace cvtools {

std::unique_ptr<CardLink> CardLink::Open(CommandContext& context, std::uint32_t card) {
    cvprefix::Prefix* prefix = context.prefix();
    if (prefix == nullptr) return nullptr;
    std::uint32_t status = 0;
    std::string error;
    std::unique_ptr<tvdevio::DeviceFile> file =
        tvdevio::DeviceFile::Open(prefix->runtimeDir(), CardControlDevicePath(card), status, error);
    if (!file) {
        // A refused open names its status already; a device that cannot be reached gets the transport's.
        std::string message = "card " + std::to_string(card) + ": " + error;
        // Only a missing device gets the hint about the machine; a lost connection gets the bare
        // status, and other statuses add nothing.
        if (status == tvdevio::kStatusNoSuchDevice) {
            message += " (status=" + Hex32(status) + "; is the machine running with card " + std::to_string(card) + "?)";
        } else if (status == tvdevio::kStatusConnectionLost) {
            message += " (status=" + Hex32(status) + ")";
        }
        context.fail(message);
        return nullptr;
    }
    return std::unique_ptr<CardLink>(new CardLink(context, card, std::move(file)));
}

bool CardLink::Control(std::uint32_t code, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                       const std::string& what) {
    std::uint32_t bytes = 0;
    std::uint32_t status = 0;
    const bool ok = tvdevio::DeviceIoControl(file_.get(), code, input, output, bytes, status);
    if (!ok) {
        context_.fail(what + " failed: status=" + Hex32(status));
        return false;
    }
    // Out-direct outputs keep their full size. A buffered one is only ever shortened: 8 bytes
    // returned into a 16-byte buffer leaves 8.
    if (!cvhost::CarriesOutputBuffer(code)) output.resize(std::min<std::size_t>(bytes, output.size()));
    return true;
}

}  // namespace cvtools
