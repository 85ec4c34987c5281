/*
 * Adapts device channels for tests. A channel can reach a file opened on the current kernel, or
 * record requests for another channel. Each control request carries the caller's output bytes in
 * and copies back at most as many bytes as the caller's span holds. After Disconnect, the kernel
 * channel and the recording channel fail every request without passing it on.
 */
#include "tvcoreif/testing/kernel_channel.h"

#include "driver/platform/io/io_requests.h"

#include <algorithm>

namespace tcif::testing {

namespace {

class KernelChannel final : public DeviceChannel {
public:
    // The channel owns the file object from here on, and its destructor closes it.
    explicit KernelChannel(PFILE_OBJECT file) : file_(file) {}
    ~KernelChannel() override { cvkernel::CloseFile(file_); }

    bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                 std::uint32_t& bytesReturned, std::uint32_t& status) override {
        bytesReturned = 0;
        // Once Disconnect has been called, no request reaches the kernel.
        if (gone_) {
            status = kStatusDeviceRemoved;
            return false;
        }
        const cvkernel::RequestResult result =
            cvkernel::SubmitDeviceControl(file_, code, input, std::vector<UCHAR>(output.begin(), output.end()))->wait();
        // Replies are clamped to the caller's span, so a longer reply never writes past it.
        std::copy_n(result.output.begin(), std::min(result.output.size(), output.size()), output.begin());
        status = static_cast<std::uint32_t>(result.status);
        bytesReturned = static_cast<std::uint32_t>(std::min<std::size_t>(result.information, output.size()));
        return NT_SUCCESS(result.status);
    }
    void Disconnect() override { gone_ = true; }

private:
    PFILE_OBJECT file_;
    bool gone_ = false;
};

}  // namespace

std::unique_ptr<DeviceChannel> OpenKernelChannel(const std::string& path) {
    PFILE_OBJECT file = nullptr;
    if (!NT_SUCCESS(cvkernel::OpenFile(path, cvkernel::Requestor{}, &file))) return nullptr;
    return std::make_unique<KernelChannel>(file);
}

bool RecordingChannel::Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                               std::uint32_t& bytesReturned, std::uint32_t& status) {
    // The request is recorded before the checks, so failed requests still show up in sent.
    sent.push_back({code, {input.begin(), input.end()}, output.size()});
    bytesReturned = 0;
    if (gone_ || inner_ == nullptr) {
        status = kStatusDeviceRemoved;
        return false;
    }
    return inner_->Control(code, input, output, bytesReturned, status);
}

}  // namespace tcif::testing
