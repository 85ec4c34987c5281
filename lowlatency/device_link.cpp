// The device transport as the client's link: one DeviceFile, whose memory shares are this process's mappings.
#include "lowlatency/asio_link.h"

#include "tvcoreif/device_io.h"
#include "tvcoreif/local_mappings.h"

#include <poll.h>

namespace cvasio {
namespace {

// Adapts one owned DeviceFile to AsioLink; each request goes to that file, and the link lives
// exactly as long as the file does.
class DeviceLink final : public AsioLink {
public:
    explicit DeviceLink(std::unique_ptr<tvdevio::DeviceFile> file) : file_(std::move(file)) {}

    // Blocks until the reply arrives: the request is submitted, then its id is waited on. A failed
    // submission returns nullopt with `error` filled by the file, and nothing is waited for.
    std::optional<LinkReply> Control(std::uint32_t code, std::span<const std::uint8_t> input,
                                     std::uint32_t outputLength, std::span<const std::uint8_t> directOutput,
                                     std::string& error) override {
        const auto id = file_->SubmitControl(code, input, outputLength, directOutput, error);
        if (!id) return std::nullopt;
        tvdevio::IoResult result = file_->Wait(*id);
        return LinkReply{result.status, result.information, std::move(result.output)};
    }
    std::optional<std::uint32_t> SubmitRead(std::uint32_t length, std::string& error) override {
        return file_->SubmitRead(length, error);
    }
    // Never blocks. It first asks the file whether the reply is already held, then polls the
    // connection with a zero timeout.
    bool ReadDone(std::uint32_t id) override {
        if (file_->HasReply(id)) return true;
        // Bytes waiting on the connection while no other request is out can only be a read's reply.
        pollfd socket{file_->NativeHandle(), POLLIN, 0};
        return ::poll(&socket, 1, 0) > 0;
    }
    // Waits on the id like Control does, so it is meant to be called once ReadDone has said true.
    LinkReply TakeRead(std::uint32_t id) override {
        tvdevio::IoResult result = file_->Wait(id);
        return LinkReply{result.status, result.information, std::move(result.output)};
    }
    std::optional<LinkMemory> ShareMemory(std::uint64_t address, std::string& error) override {
        const auto shared = file_->ShareMemory(address, error);
        if (!shared) return std::nullopt;
        return LinkMemory{shared->own, shared->token, shared->length};
    }
    // The share is dropped from the process-wide LocalMappings table by its own value; no request
    // goes to the device.
    void ReleaseMemory(std::uint64_t own) override { tvdevio::LocalMappings::OfProcess().Release(own); }
    // The same descriptor ReadDone polls, so a caller can wait on it alongside other handles.
    int WaitHandle() const override { return file_->NativeHandle(); }

private:
    std::unique_ptr<tvdevio::DeviceFile> file_;
};

}  // namespace

// Returns nullptr when the open fails, leaving `status` and `error` as DeviceFile::Open set them.
std::unique_ptr<AsioLink> OpenDeviceLink(const std::filesystem::path& runtimeDir, const std::string& devicePath,
                                         std::uint32_t& status, std::string& error) {
    auto file = tvdevio::DeviceFile::Open(runtimeDir, devicePath, status, error);
    if (!file) return nullptr;
    return std::make_unique<DeviceLink>(std::move(file));
}

}  // namespace cvasio
