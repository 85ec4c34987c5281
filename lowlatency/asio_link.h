// The way the client reaches the Asio device: requests, pending reads and the memory the driver maps into the
// process. The library's own link is the device transport (DeviceLink); a test may give the library a link into
// a machine in its own process (tests/kernel_link.h), where the application pumps the switches itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tvdevio {
class DeviceFile;
}

namespace cvasio {

// Statuses a link gives when no driver answered.
inline constexpr std::uint32_t kStatusLinkLost = 0xC000020C;
inline constexpr std::uint32_t kStatusNoDevice = 0xC000000E;

struct LinkReply {
    std::uint32_t status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> output;
};

struct LinkMemory {
    std::uint64_t own = 0;    // where it starts in this process
    std::uint64_t token = 0;  // the driver's address of its start
    std::size_t length = 0;
};

class AsioLink {
public:
    virtual ~AsioLink() = default;
    // One device-control request, waited for. nullopt and `error` when it cannot be sent.
    virtual std::optional<LinkReply> Control(std::uint32_t code, std::span<const std::uint8_t> input,
                                             std::uint32_t outputLength, std::span<const std::uint8_t> directOutput,
                                             std::string& error) = 0;
    virtual std::optional<std::uint32_t> SubmitRead(std::uint32_t length, std::string& error) = 0;
    // Whether the read's reply can be taken without waiting for the driver.
    virtual bool ReadDone(std::uint32_t id) = 0;
    virtual LinkReply TakeRead(std::uint32_t id) = 0;
    // The memory the driver mapped into this process that holds `address`, mapped here.
    virtual std::optional<LinkMemory> ShareMemory(std::uint64_t address, std::string& error) = 0;
    virtual void ReleaseMemory(std::uint64_t own) = 0;
    // A descriptor that becomes readable when a reply arrives; -1 when the link has none (switches are pumped).
    virtual int WaitHandle() const = 0;
};

// The device transport: "\\DosDevices\\corvelmkAsio000" in the machine of `runtimeDir`. nullptr with the status
// and `error` when it cannot be opened.
std::unique_ptr<AsioLink> OpenDeviceLink(const std::filesystem::path& runtimeDir, const std::string& devicePath,
                                         std::uint32_t& status, std::string& error);

}  // namespace cvasio
