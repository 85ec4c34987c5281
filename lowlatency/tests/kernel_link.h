// A link into the machine of this process's kernel, for tests in virtual time: the Asio device opened as process
// `process` would open it, requests sent and waited for on the calling thread (a wait drives the clock), reads
// left pending until the clock completes them, and the memory the driver mapped into that process mapped here
// from its memory file. No wait handle: the test pumps the switches after moving time on.
#pragma once

#include "driver/platform/base/types.h"
#include "driver/platform/io/io_objects.h"
#include "driver/platform/io/io_requests.h"
#include "lowlatency/asio_link.h"

#include <map>
#include <memory>

namespace cvasio::testing {

class KernelLink final : public AsioLink {
public:
    // nullptr when the open fails (its status in `status`).
    static std::unique_ptr<KernelLink> Open(ULONG process, NTSTATUS& status);
    ~KernelLink() override;

    std::optional<LinkReply> Control(std::uint32_t code, std::span<const std::uint8_t> input,
                                     std::uint32_t outputLength, std::span<const std::uint8_t> directOutput,
                                     std::string& error) override;
    std::optional<std::uint32_t> SubmitRead(std::uint32_t length, std::string& error) override;
    bool ReadDone(std::uint32_t id) override;
    LinkReply TakeRead(std::uint32_t id) override;
    std::optional<LinkMemory> ShareMemory(std::uint64_t address, std::string& error) override;
    void ReleaseMemory(std::uint64_t own) override;
    int WaitHandle() const override { return -1; }

private:
    KernelLink(ULONG process, PFILE_OBJECT file) : process_(process), file_(file) {}
    ULONG process_;
    PFILE_OBJECT file_;
    std::uint32_t nextRead_ = 1;
    std::map<std::uint32_t, std::shared_ptr<cvkernel::PendingRequest>> reads_;
};

}  // namespace cvasio::testing
