/*
 * Implements the test link over the in-process kernel by opening the Asio device file as the given
 * user-mode process. Device controls are sent and waited for at once. Reads are left pending in a
 * map under ids counting up from 1 until TakeRead waits for one and drops it. Shared memory is
 * found as the process's mapping that holds an address, and its memory file is mapped locally.
 */
#include "lowlatency/tests/kernel_link.h"

#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/user_mapping.h"
#include "host/device_wire.h"
#include "tvcoreif/local_mappings.h"

#include <unistd.h>

namespace cvasio::testing {

std::unique_ptr<KernelLink> KernelLink::Open(ULONG process, NTSTATUS& status) {
    PFILE_OBJECT file = nullptr;
    status = cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{process, UserMode}, &file);
    // Null only when no file object came back; `status` keeps whatever OpenFile returned in either
    // case.
    if (file == nullptr) return nullptr;
    return std::unique_ptr<KernelLink>(new KernelLink(process, file));
}

KernelLink::~KernelLink() {
    // Pending reads are released before the file they were submitted on is closed.
    reads_.clear();
    cvkernel::CloseFile(file_);
}

std::optional<LinkReply> KernelLink::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                                             std::uint32_t outputLength, std::span<const std::uint8_t> directOutput,
                                             std::string&) {
    const std::vector<UCHAR> in(input.begin(), input.end());
    cvkernel::RequestResult result;
    // Output-buffer codes get the caller's direct output copied in and zero-padded to
    // `outputLength`: 8 bytes given with a length of 16 send those 8 bytes and then 8 zeros.
    if (cvhost::CarriesOutputBuffer(code)) {
        std::vector<UCHAR> output(directOutput.begin(), directOutput.end());
        output.resize(outputLength, 0);
        result = cvkernel::SubmitDeviceControl(file_, code, in, std::move(output))->wait();
    } else {
        result = cvkernel::DeviceControl(file_, code, in, outputLength);
        // Only the `information` bytes count: a 64-byte output with information 12 is cut to 12.
        result.output.resize(std::min<std::size_t>(result.output.size(), result.information));
    }
    return LinkReply{static_cast<std::uint32_t>(result.status), result.information, std::move(result.output)};
}

std::optional<std::uint32_t> KernelLink::SubmitRead(std::uint32_t length, std::string&) {
    const std::uint32_t id = nextRead_++;
    reads_[id] = cvkernel::SubmitRead(file_, length);
    return id;
}

bool KernelLink::ReadDone(std::uint32_t id) {
    const auto it = reads_.find(id);
    // An unknown or already-taken id reads as not done rather than failing; TakeRead answers the
    // same id with kStatusLinkLost.
    return it != reads_.end() && it->second->done();
}

LinkReply KernelLink::TakeRead(std::uint32_t id) {
    const auto it = reads_.find(id);
    if (it == reads_.end()) return {kStatusLinkLost, 0, {}};
    // Blocks until the read completes; the id is then forgotten.
    cvkernel::RequestResult result = it->second->wait();
    reads_.erase(it);
    result.output.resize(std::min<std::size_t>(result.output.size(), result.information));
    return LinkReply{static_cast<std::uint32_t>(result.status), result.information, std::move(result.output)};
}

std::optional<LinkMemory> KernelLink::ShareMemory(std::uint64_t address, std::string& error) {
    const auto mapping = cvkernel::Kernel::current().io().userMappings().findMemoryHolding(process_, address);
    // A mapping without a memory file (negative fd) cannot be mapped here.
    if (!mapping || mapping->fd < 0) {
        error = "no memory of the process there";
        return std::nullopt;
    }
    const auto own = tvdevio::LocalMappings::OfProcess().MapMemory(mapping->fd, mapping->length, mapping->userAddress, error);
    ::close(mapping->fd);
    if (!own) return std::nullopt;
    // Describes the whole mapping from its user address, which may start below the `address` asked
    // for.
    return LinkMemory{*own, mapping->userAddress, mapping->length};
}

void KernelLink::ReleaseMemory(std::uint64_t own) { tvdevio::LocalMappings::OfProcess().Release(own); }

}  // namespace cvasio::testing
