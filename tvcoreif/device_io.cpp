#include "tvcoreif/device_io.h"

#include "host/socket_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvdevio {

namespace {

bool SendFull(int fd, const std::vector<std::uint8_t>& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t put = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

constexpr bool Succeeded(std::uint32_t status) { return (status & 0x80000000u) == 0; }

}  // namespace

std::unique_ptr<DeviceFile> DeviceFile::Open(const std::filesystem::path& runtimeDir, std::string_view devicePath,
                                             std::uint32_t& status, std::string& error) {
    const auto socketPath = cvhost::DeviceSocketPath(runtimeDir, devicePath);
    int errorNumber = 0;
    cvhost::UniqueFd fd = cvhost::ConnectUnix(socketPath, error, &errorNumber);
    if (!fd) {
        status = kStatusNoSuchDevice;
        error = "cannot reach " + std::string(devicePath) + ": " + error;
        return nullptr;
    }
    std::unique_ptr<DeviceFile> file(new DeviceFile(std::move(fd)));
    // The server's first frame is the create's answer.
    const auto created = file->ReceiveReply();
    if (!created || created->id != 0) {
        status = kStatusConnectionLost;
        error = "no answer to the open of " + std::string(devicePath);
        return nullptr;
    }
    status = created->status;
    if (!Succeeded(status)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", status);
        error = "open of " + std::string(devicePath) + " refused with status " + text;
        return nullptr;
    }
    return file;
}

std::optional<std::uint32_t> DeviceFile::Submit(cvhost::DeviceRequest request, std::string& error) {
    if (lost_) {
        error = "the connection to the device is gone";
        return std::nullopt;
    }
    // Id 0 is the create's answer; the ids of requests go round past it.
    request.id = nextId_;
    nextId_ = nextId_ == 0xFFFFFFFF ? 1 : nextId_ + 1;
    const auto frame = cvhost::EncodeRequest(request, error);
    if (frame.empty()) return std::nullopt;
    if (!SendFull(fd_.get(), frame)) {
        lost_ = true;
        error = std::string("cannot send the request: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::uint32_t id = request.id;
    request.input.clear();
    request.output.clear();
    outstanding_[id] = std::move(request);
    return id;
}

std::optional<std::uint32_t> DeviceFile::SubmitControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                                       std::uint32_t outputLength,
                                                       std::span<const std::uint8_t> output, std::string& error) {
    cvhost::DeviceRequest request;
    request.major = cvhost::kWireDeviceControl;
    request.controlCode = code;
    request.input.assign(input.begin(), input.end());
    request.outputLength = outputLength;
    request.output.assign(output.begin(), output.end());
    return Submit(std::move(request), error);
}

std::optional<std::uint32_t> DeviceFile::SubmitRead(std::uint32_t length, std::string& error) {
    cvhost::DeviceRequest request;
    request.major = cvhost::kWireRead;
    request.outputLength = length;
    return Submit(std::move(request), error);
}

std::optional<std::uint32_t> DeviceFile::SubmitWrite(std::span<const std::uint8_t> data, std::string& error) {
    cvhost::DeviceRequest request;
    request.major = cvhost::kWireWrite;
    request.input.assign(data.begin(), data.end());
    return Submit(std::move(request), error);
}

std::optional<cvhost::DeviceReply> DeviceFile::ReceiveReply() {
    std::array<std::uint8_t, cvhost::kReplyHeaderBytes> head;
    if (!reader_.Read(head.data(), head.size())) return std::nullopt;
    std::string error;
    auto header = cvhost::ParseReplyHeader(head, error);
    if (!header) return std::nullopt;
    header->reply.output.resize(header->carriedOutput);
    if (!reader_.Read(header->reply.output.data(), header->reply.output.size())) return std::nullopt;
    return std::move(header->reply);
}

IoResult DeviceFile::Wait(std::uint32_t id) {
    const IoResult lostResult{kStatusConnectionLost, 0, {}};
    if (auto early = early_.find(id); early != early_.end()) {
        IoResult result = std::move(early->second);
        early_.erase(early);
        return result;
    }
    if (outstanding_.count(id) == 0) return {kStatusInvalidParameter, 0, {}};
    while (!lost_) {
        auto reply = ReceiveReply();
        auto request = reply ? outstanding_.find(reply->id) : outstanding_.end();
        // A reply to nothing asked, or longer than its request's buffer, means the stream cannot be trusted.
        if (request == outstanding_.end() || reply->output.size() > request->second.outputLength) {
            lost_ = true;
            break;
        }
        outstanding_.erase(request);
        IoResult result{reply->status, reply->information, std::move(reply->output)};
        if (reply->id == id) return result;
        early_[reply->id] = std::move(result);
    }
    outstanding_.erase(id);
    return lostResult;
}

HANDLE CreateFile(const std::filesystem::path& runtimeDir, std::string_view devicePath, std::uint32_t& status,
                  std::string& error) {
    return DeviceFile::Open(runtimeDir, devicePath, status, error).release();
}

bool DeviceIoControl(HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, std::uint32_t& bytesReturned, std::uint32_t& status) {
    bytesReturned = 0;
    if (handle == nullptr || output.size() > cvhost::kMaxDeviceBufferBytes) {
        status = kStatusInvalidParameter;
        return false;
    }
    const auto length = static_cast<std::uint32_t>(output.size());
    const bool direct = cvhost::CarriesOutputBuffer(code);
    std::string error;
    const auto id = handle->SubmitControl(code, input, length,
                                          direct ? std::span<const std::uint8_t>(output) : std::span<const std::uint8_t>(),
                                          error);
    if (!id) {
        status = kStatusInvalidParameter;
        return false;
    }
    const IoResult result = handle->Wait(*id);
    std::copy(result.output.begin(), result.output.end(), output.begin());
    status = result.status;
    bytesReturned = static_cast<std::uint32_t>(std::min<std::uint64_t>(result.information, length));
    return Succeeded(status);
}

bool ReadFile(HANDLE handle, std::span<std::uint8_t> buffer, std::uint32_t& bytesRead, std::uint32_t& status) {
    bytesRead = 0;
    std::string error;
    const auto id = handle == nullptr || buffer.size() > cvhost::kMaxDeviceBufferBytes
                        ? std::nullopt
                        : handle->SubmitRead(static_cast<std::uint32_t>(buffer.size()), error);
    if (!id) {
        status = kStatusInvalidParameter;
        return false;
    }
    const IoResult result = handle->Wait(*id);
    std::copy(result.output.begin(), result.output.end(), buffer.begin());
    status = result.status;
    bytesRead = static_cast<std::uint32_t>(result.output.size());
    return Succeeded(status);
}

void CloseHandle(HANDLE handle) { delete handle; }

}  // namespace tvdevio
