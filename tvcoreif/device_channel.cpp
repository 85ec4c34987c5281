#include "tvcoreif/device_channel.h"

#include "tvcoreif/device_io.h"

#include <sys/socket.h>

#include <atomic>
#include <vector>

namespace tcif {

namespace {

// A control device reached through its socket in the machine's runtime folder.
class SocketChannel final : public DeviceChannel {
public:
    explicit SocketChannel(std::unique_ptr<tvdevio::DeviceFile> file) : file_(std::move(file)) {}

    bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                 std::uint32_t& bytesReturned, std::uint32_t& status) override {
        bytesReturned = 0;
        if (gone_.load()) {
            status = kStatusDeviceRemoved;
            return false;
        }
        return tvdevio::DeviceIoControl(file_.get(), code, input, output, bytesReturned, status);
    }

    void Disconnect() override {
        // Shutting the socket down wakes a request waiting for its reply; the descriptor itself stays open
        // until the channel is destroyed, so no other file can take its number meanwhile.
        if (!gone_.exchange(true)) ::shutdown(file_->NativeHandle(), SHUT_RDWR);
    }

private:
    std::unique_ptr<tvdevio::DeviceFile> file_;
    std::atomic<bool> gone_{false};
};

}  // namespace

bool DeviceIoControl(HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, std::uint32_t& bytesReturned, std::uint32_t& status) {
    bytesReturned = 0;
    if (!IsValidHandle(handle)) {
        status = kStatusInvalidHandle;
        return false;
    }
    return handle->Control(code, input, output, bytesReturned, status);
}

std::unique_ptr<DeviceChannel> OpenSocketChannel(const std::string& runtimeDir, std::string_view devicePath,
                                                 std::string& error) {
    std::uint32_t status = 0;
    std::unique_ptr<tvdevio::DeviceFile> file = tvdevio::DeviceFile::Open(runtimeDir, devicePath, status, error);
    if (!file) return nullptr;
    return std::make_unique<SocketChannel>(std::move(file));
}

}  // namespace tcif
