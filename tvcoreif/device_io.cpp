/*
 * Reaches one device of the machine over a Unix socket through device-file style calls.
 * DeviceFile::Open connects and waits for the create's answer (frame id 0). The Submit calls send
 * requests under fresh ids, and Wait reads replies in whatever order they come, parking those for
 * other ids in early_. Every reply passes through SettleMappings, which swaps driver tokens for
 * this process's LocalMappings addresses and releases them after a successful free or unmap.
 * SubmitControl makes the reverse swap on the way out.
 */
#include "tvcoreif/device_io.h"

#include "host/socket_io.h"
#include "shared/le.h"
#include "tvcoreif/local_mappings.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvdevio {

namespace {

// Loops until the whole frame is sent. An interrupted send is retried, and a zero or failed send
// returns false with errno left for the caller's message. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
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

// Only the top bit decides here, so a status such as 0x80000005 counts as failed.
constexpr bool Succeeded(std::uint32_t status) { return (status & 0x80000000u) == 0; }

// There is no bounds check: callers must make sure offset + 8 lies inside bytes.
std::uint64_t U64At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return cvwire::LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + offset, 8));
}

void PutU64At(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
    cvwire::StoreU64(std::span<std::uint8_t, 8>(bytes.data() + offset, 8), value);
}

// Where a request that names a mapping carries its address, and which kind it must be.
struct Naming {
    std::size_t offset;
    LocalKind kind;
};
// A buffer free names its buffer at kBufferAddressOffset and a window unmap names it at offset 0.
// Input too short to hold the eight-byte address is sent untranslated.
std::optional<Naming> NamedMapping(std::uint32_t code, std::size_t inputLength) {
    if (code == cvhost::kCodeBufferFree && inputLength >= cvhost::kBufferAddressOffset + 8) {
        return Naming{cvhost::kBufferAddressOffset, LocalKind::Memory};
    }
    if (code == cvhost::kCodeWindowUnmap && inputLength >= 8) return Naming{0, LocalKind::Window};
    return std::nullopt;
}

}  // namespace

DeviceFile::DeviceFile(cvhost::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {
    // Every DeviceFile counts as an open handle with the process's mappings for its whole life,
    // including files that Open discards.
    LocalMappings::OfProcess().HandleOpened();
}

DeviceFile::~DeviceFile() {
    // The socket is closed before the mappings are told the handle is gone.
    fd_.reset();
    LocalMappings::OfProcess().HandleClosed();
}

std::unique_ptr<DeviceFile> DeviceFile::Open(const std::filesystem::path& runtimeDir, std::string_view devicePath,
                                             std::uint32_t& status, std::string& error) {
    const auto socketPath = cvhost::DeviceSocketPath(runtimeDir, devicePath);
    int errorNumber = 0;
    cvhost::UniqueFd fd = cvhost::ConnectUnix(socketPath, error, &errorNumber);
    if (!fd) {
        // A failed connect is reported as no such device, with the connect's own text appended.
        status = kStatusNoSuchDevice;
        error = "cannot reach " + std::string(devicePath) + ": " + error;
        return nullptr;
    }
    std::unique_ptr<DeviceFile> file(new DeviceFile(std::move(fd)));
    // The server's first frame is the create's answer.
    const auto created = file->ReceiveReply();
    // The first frame must be the create's answer with id 0. No frame, or any other id, counts as
    // a lost connection.
    if (!created || created->reply.id != 0) {
        status = kStatusConnectionLost;
        error = "no answer to the open of " + std::string(devicePath);
        return nullptr;
    }
    status = created->reply.status;
    if (!Succeeded(status)) {
        // "0x%08X" needs ten characters plus the terminator, so sixteen bytes hold any status.
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", status);
        error = "open of " + std::string(devicePath) + " refused with status " + text;
        return nullptr;
    }
    return file;
}

std::optional<std::uint32_t> DeviceFile::Submit(cvhost::DeviceRequest request, std::string& error) {
    // Once the stream is lost, every later submit fails; nothing reconnects.
    if (lost_) {
        error = "the connection to the device is gone";
        return std::nullopt;
    }
    // Id 0 is the create's answer; the ids of requests go round past it.
    request.id = nextId_;
    // Ids wrap from 0xFFFFFFFF back to 1, so 0 is never reused.
    nextId_ = nextId_ == 0xFFFFFFFF ? 1 : nextId_ + 1;
    const auto frame = cvhost::EncodeRequest(request, error);
    if (frame.empty()) return std::nullopt;
    if (!SendFull(fd_.get(), frame)) {
        lost_ = true;
        error = std::string("cannot send the request: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::uint32_t id = request.id;
    // Only the header fields are kept: Wait needs outputLength to bound the reply, and
    // SettleMappings needs the id, major and control code.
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
    // The driver knows a mapping by its own address for it; an address unknown here goes as it is (and is
    // refused there).
    std::uint64_t own = 0;
    // Translation happens only when the address belongs to a local mapping of the expected kind.
    // own then keeps the local address so SettleMappings can release it once the driver agrees.
    if (const auto naming = NamedMapping(code, request.input.size())) {
        own = U64At(request.input, naming->offset);
        const auto mapping = LocalMappings::OfProcess().At(own);
        if (mapping && mapping->kind == naming->kind) {
            PutU64At(request.input, naming->offset, mapping->token);
        } else {
            own = 0;
        }
    }
    const auto id = Submit(std::move(request), error);
    // The address is remembered only when the request was actually sent, so a failed submit leaves
    // no entry.
    if (id && own != 0) unmapping_[*id] = own;
    return id;
}

std::optional<std::uint32_t> DeviceFile::SubmitMapping(std::uint8_t kind, std::span<const std::uint8_t> input,
                                                       std::uint32_t outputLength, std::string& error) {
    cvhost::DeviceRequest request;
    request.major = kind;
    request.input.assign(input.begin(), input.end());
    request.outputLength = outputLength;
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

std::optional<DeviceFile::Received> DeviceFile::ReceiveReply() {
    // The reader's positions bound this frame in the stream, so only a descriptor passed within it
    // is taken.
    const std::uint64_t begin = reader_.Position();
    std::array<std::uint8_t, cvhost::kReplyHeaderBytes> head;
    if (!reader_.Read(head.data(), head.size())) return std::nullopt;
    std::string error;
    auto header = cvhost::ParseReplyHeader(head, error);
    if (!header) return std::nullopt;
    // carriedOutput bytes follow the header, and a short read fails the whole reply.
    header->reply.output.resize(header->carriedOutput);
    if (!reader_.Read(header->reply.output.data(), header->reply.output.size())) return std::nullopt;
    const std::uint64_t end = reader_.Position();
    Received received{std::move(header->reply), reader_.TakeFd(begin, end)};
    // A descriptor of an earlier frame would have been taken with it: anything left before here is stray.
    reader_.DropFdsBefore(end);
    return received;
}

void DeviceFile::GiveBack(std::uint32_t code, std::span<const std::uint8_t> input) {
    std::string error;
    // The free runs synchronously with no output buffer, and the driver's answer is not checked.
    const auto id = SubmitControl(code, input, 0, {}, error);
    if (id) Wait(*id);
}

void DeviceFile::MapBuffer(IoResult& result, cvhost::UniqueFd passed) {
    std::span<std::uint8_t> record(result.output);
    // SettleMappings has already checked that the output holds the eight bytes at
    // kBufferAddressOffset.
    const std::uint64_t token = U64At(record, cvhost::kBufferAddressOffset);
    const std::uint32_t size =
        cvwire::LoadU32(std::span<const std::uint8_t, 4>(record.data() + cvhost::kBufferSizeOffset, 4));
    std::string error;
    // Without a passed descriptor there is nothing to map, and the allocation is undone below.
    const auto own = passed ? LocalMappings::OfProcess().MapMemory(passed.get(), size, token, error) : std::nullopt;
    if (own) {
        PutU64At(record, cvhost::kBufferAddressOffset, *own);
        return;
    }
    // The driver holds a buffer the caller cannot reach: it is freed again and the allocation fails.
    const std::vector<std::uint8_t> handedOut(result.output.begin(), result.output.end());
    GiveBack(cvhost::kCodeBufferFree, handedOut);
    result.status = kStatusNoMemory;
    result.information = 0;
}

void DeviceFile::MapWindow(IoResult& result) {
    std::span<std::uint8_t> reply(result.output);
    const std::uint64_t token = U64At(reply, 0);
    // The window's length is the kernel's to say.
    std::string error;
    // The query carries the driver's token. The same eight bytes serve as the unmap request if the
    // window cannot be reserved.
    std::uint8_t query[8];
    cvwire::StoreU64(std::span<std::uint8_t, 8>(query), token);
    std::optional<std::uint64_t> own;
    if (const auto id = SubmitMapping(cvhost::kWireMappingQuery, query, 8, error)) {
        // This nested Wait settles any replies to other requests that arrive meanwhile and parks
        // them in early_.
        const IoResult length = Wait(*id);
        if (Succeeded(length.status) && length.output.size() == 8) {
            own = LocalMappings::OfProcess().ReserveWindow(static_cast<std::size_t>(U64At(length.output, 0)), token,
                                                           error);
        }
    }
    if (own) {
        PutU64At(reply, 0, *own);
        return;
    }
    GiveBack(cvhost::kCodeWindowUnmap, query);
    result.status = kStatusUnsuccessful;
    result.information = 0;
}

void DeviceFile::MapShared(IoResult& result, cvhost::UniqueFd passed) {
    // SettleMappings calls this only for a reply of kMappingShareReplyBytes, which holds the token
    // at 0 and the length at 8.
    const std::uint64_t token = U64At(result.output, 0);
    const std::uint64_t length = U64At(result.output, 8);
    std::string error;
    // A length of zero, or one above kMaxSharedMemoryBytes, is refused before any mapping is
    // tried.
    const auto own = passed && length > 0 && length <= cvhost::kMaxSharedMemoryBytes
                         ? LocalMappings::OfProcess().MapMemory(passed.get(), static_cast<std::size_t>(length), token, error)
                         : std::nullopt;
    if (!own) {
        result.status = kStatusNoMemory;
        result.information = 0;
        result.output.clear();
        return;
    }
    // The own address follows the machine's 16 bytes.
    result.output.resize(24);
    PutU64At(result.output, 16, *own);
}

std::optional<DeviceFile::SharedMemory> DeviceFile::ShareMemory(std::uint64_t driverAddress, std::string& error) {
    std::uint8_t query[8];
    cvwire::StoreU64(std::span<std::uint8_t, 8>(query), driverAddress);
    const auto id = SubmitMapping(cvhost::kWireMappingShare, query, cvhost::kMappingShareReplyBytes, error);
    if (!id) return std::nullopt;
    const IoResult result = Wait(*id);
    // Anything other than a settled 24-byte reply fails, including a failed MapShared, which
    // clears the output.
    if (!Succeeded(result.status) || result.output.size() != 24) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", result.status);
        error = "the memory the driver named cannot be mapped here (status " + std::string(text) + ")";
        return std::nullopt;
    }
    // The result is built from the local address at offset 16, the driver's token at 0 and the
    // length at 8.
    return SharedMemory{U64At(result.output, 16), U64At(result.output, 0),
                        static_cast<std::size_t>(U64At(result.output, 8))};
}

void DeviceFile::SettleMappings(const cvhost::DeviceRequest& request, IoResult& result, cvhost::UniqueFd passed) {
    std::uint64_t own = 0;
    // The remembered local address is removed whatever the reply. A failed free therefore keeps
    // its mapping and leaves no stale entry.
    if (const auto it = unmapping_.find(request.id); it != unmapping_.end()) {
        own = it->second;
        unmapping_.erase(it);
    }
    if (request.major == cvhost::kWireMappingShare && Succeeded(result.status)) {
        // A successful share reply of the wrong size is turned into a lost-connection status.
        if (result.output.size() == cvhost::kMappingShareReplyBytes) {
            MapShared(result, std::move(passed));
        } else {
            result.status = kStatusConnectionLost;
        }
        return;
    }
    // Other majors and failed requests pass through unchanged. A descriptor passed with them is
    // closed when passed goes out of scope.
    if (request.major != cvhost::kWireDeviceControl || !Succeeded(result.status)) return;
    switch (request.controlCode) {
        case cvhost::kCodeBufferAllocate:
            if (result.output.size() >= cvhost::kBufferAddressOffset + 8) MapBuffer(result, std::move(passed));
            break;
        case cvhost::kCodeWindowMap:
            if (result.output.size() >= 8) MapWindow(result);
            break;
        case cvhost::kCodeBufferFree:
        case cvhost::kCodeWindowUnmap:
            // The local side is released only after the driver reported success.
            if (own != 0) LocalMappings::OfProcess().Release(own);
            break;
        default:
            break;
    }
}

IoResult DeviceFile::Wait(std::uint32_t id) {
    const IoResult lostResult{kStatusConnectionLost, 0, {}};
    // A reply that arrived while another id was being waited for is returned from early_ first.
    if (auto early = early_.find(id); early != early_.end()) {
        IoResult result = std::move(early->second);
        early_.erase(early);
        return result;
    }
    // An id that is neither parked nor outstanding, whether never submitted or already waited for,
    // gets invalid parameter instead of blocking.
    if (outstanding_.count(id) == 0) return {kStatusInvalidParameter, 0, {}};
    while (!lost_) {
        auto received = ReceiveReply();
        auto request = received ? outstanding_.find(received->reply.id) : outstanding_.end();
        // A reply to nothing asked, or longer than its request's buffer, means the stream cannot be trusted.
        if (request == outstanding_.end() || received->reply.output.size() > request->second.outputLength) {
            lost_ = true;
            break;
        }
        const cvhost::DeviceRequest asked = std::move(request->second);
        outstanding_.erase(request);
        IoResult result{received->reply.status, received->reply.information, std::move(received->reply.output)};
        // A descriptor that came with any other reply is closed here.
        SettleMappings(asked, result, std::move(received->passed));
        if (asked.id == id) return result;
        // Replies for other ids are parked already settled, so their mappings are handled exactly
        // once.
        early_[asked.id] = std::move(result);
    }
    // On loss only this id's bookkeeping is dropped. Waits for other requests find lost_ set and
    // return the same status.
    outstanding_.erase(id);
    unmapping_.erase(id);
    return lostResult;
}

HANDLE CreateFile(const std::filesystem::path& runtimeDir, std::string_view devicePath, std::uint32_t& status,
                  std::string& error) {
    // The caller owns the raw pointer, null on failure, and frees it with CloseHandle.
    return DeviceFile::Open(runtimeDir, devicePath, status, error).release();
}

bool DeviceIoControl(HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, std::uint32_t& bytesReturned, std::uint32_t& status) {
    bytesReturned = 0;
    // A null handle, or a buffer over kMaxDeviceBufferBytes, is refused before anything is sent;
    // this also keeps the length within 32 bits.
    if (handle == nullptr || output.size() > cvhost::kMaxDeviceBufferBytes) {
        status = kStatusInvalidParameter;
        return false;
    }
    const auto length = static_cast<std::uint32_t>(output.size());
    // Codes that carry their output buffer send its current contents; all other codes send none.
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
    // The copy fits because Wait rejects any reply longer than length. Bytes past the reply keep
    // their old contents.
    std::copy(result.output.begin(), result.output.end(), output.begin());
    status = result.status;
    // information is clamped to the buffer: 100 reported into a 64-byte buffer gives 64.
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
    // The count read is the number of bytes actually carried back, not the reply's information.
    bytesRead = static_cast<std::uint32_t>(result.output.size());
    return Succeeded(status);
}

// Deleting runs ~DeviceFile, which closes the socket and unregisters the handle; deleting null
// does nothing.
void CloseHandle(HANDLE handle) { delete handle; }

namespace {

// One mapped-register request; the register's value for a read.
bool MappedRegister(HANDLE handle, std::uint8_t kind, std::uint64_t address, std::uint32_t& value,
                    std::uint32_t& status) {
    // Only an address inside a reserved window has a token. An unknown address gives not mapped,
    // and a null handle gives invalid parameter.
    const auto token = handle != nullptr ? LocalMappings::OfProcess().WindowToken(address) : std::nullopt;
    if (!token) {
        status = handle == nullptr ? kStatusInvalidParameter : kStatusNotMapped;
        return false;
    }
    std::vector<std::uint8_t> input(8);
    PutU64At(input, 0, *token);
    if (kind == cvhost::kWireMappedRegisterWrite) {
        // A write sends the token followed by the four-byte value, twelve bytes in all. A read
        // sends the token alone and expects a four-byte reply.
        input.resize(12);
        cvwire::StoreU32(std::span<std::uint8_t, 4>(input.data() + 8, 4), value);
    }
    std::string error;
    const auto id = handle->SubmitMapping(kind, input, kind == cvhost::kWireMappedRegisterRead ? 4 : 0, error);
    if (!id) {
        status = kStatusInvalidParameter;
        return false;
    }
    const IoResult result = handle->Wait(*id);
    status = result.status;
    if (!Succeeded(status)) return false;
    if (kind == cvhost::kWireMappedRegisterRead) {
        // A successful read whose reply is not exactly four bytes is treated as a lost connection.
        if (result.output.size() != 4) {
            status = kStatusConnectionLost;
            return false;
        }
        value = cvwire::LoadU32(std::span<const std::uint8_t, 4>(result.output.data(), 4));
    }
    return true;
}

}  // namespace

bool ReadMappedRegister(HANDLE handle, std::uint64_t address, std::uint32_t& value, std::uint32_t& status) {
    return MappedRegister(handle, cvhost::kWireMappedRegisterRead, address, value, status);
}

bool WriteMappedRegister(HANDLE handle, std::uint64_t address, std::uint32_t value, std::uint32_t& status) {
    return MappedRegister(handle, cvhost::kWireMappedRegisterWrite, address, value, status);
}

}  // namespace tvdevio
