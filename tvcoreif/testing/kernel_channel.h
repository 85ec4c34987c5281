// Device channels for tests: a card's control device reached inside this process through the kernel of a
// machine the test runs (virtual time included: a request's wait drives the clock), a channel that answers as
// the test says, and a channel that records what passes through another.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "tvcoreif/device_channel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tcif::testing {

// Opens `path` on the current kernel; nullptr when the open fails.
std::unique_ptr<DeviceChannel> OpenKernelChannel(const std::string& path);

// One request as it left the client.
struct SentRequest {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    std::size_t outputLength = 0;
};

// Passes every request on to `inner` (which may be null: every request then fails) and keeps a copy of it.
class RecordingChannel final : public DeviceChannel {
public:
    explicit RecordingChannel(DeviceChannel* inner) : inner_(inner) {}
    bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                 std::uint32_t& bytesReturned, std::uint32_t& status) override;
    void Disconnect() override { gone_ = true; }

    std::vector<SentRequest> sent;

private:
    DeviceChannel* inner_;
    bool gone_ = false;
};

// Answers each request with what `answer` writes into the output buffer; it returns the status.
class ScriptedChannel final : public DeviceChannel {
public:
    using Answer = std::function<std::uint32_t(std::uint32_t code, std::span<const std::uint8_t> input,
                                               std::span<std::uint8_t> output, std::uint32_t& bytesReturned)>;
    explicit ScriptedChannel(Answer answer) : answer_(std::move(answer)) {}
    bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                 std::uint32_t& bytesReturned, std::uint32_t& status) override {
        bytesReturned = 0;
        status = answer_(code, input, output, bytesReturned);
        return (status >> 30) != 3;
    }
    void Disconnect() override {}

private:
    Answer answer_;
};

}  // namespace tcif::testing
