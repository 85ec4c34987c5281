// Opening the client, its requests, the memory the driver maps into the process, the unit and the buffers,
// and the release of everything.
#include "lowlatency/asio_driver.h"

#include "lowlatency/asio_driver_internal.h"

namespace cvasio {

using namespace detail;

// Destroying a driver runs the same teardown as Release, so an abandoned client still stops its
// thread and closes in the driver.
AsioDriver::~AsioDriver() { Release(); }

std::unique_ptr<AsioDriver> AsioDriver::Open(const std::filesystem::path& runtimeDir, AsioError& error) {
    std::uint32_t status = 0;
    std::string text;
    auto link = OpenDeviceLink(runtimeDir, kAsioDevicePath, status, text);
    if (!link) {
        // Only a missing device or a lost link counts as unreachable and gets the hint about the
        // machine. Any other status is mapped as a failed open.
        const bool unreachable = status == kStatusNoDevice || status == kStatusLinkLost;
        error = Failure(unreachable ? kResultUnreachable : ResultOf(wire::kOpen, status),
                        unreachable ? "the low-latency device cannot be reached (is the machine running?): " + text
                                    : text,
                        status);
        return nullptr;
    }
    return Open(std::move(link), error);
}

// open_ is set before LoadPairs, so when LoadPairs fails, returning null destroys the driver. Its
// destructor then still sends the close and releases whatever was mapped. A failed open command
// leaves open_ false, so nothing is closed.
std::unique_ptr<AsioDriver> AsioDriver::Open(std::unique_ptr<AsioLink> link, AsioError& error) {
    std::unique_ptr<AsioDriver> driver(new AsioDriver(std::move(link)));
    const auto opened = driver->Command(wire::kOpen, {}, 8, error);
    if (!opened) return nullptr;
    // The client handle must be exactly 8 bytes, since every later command carries it first.
    if (opened->size() != 8) {
        error = Failure(kResultBadAnswer, "open: the driver returned " + std::to_string(opened->size()) +
                                              " bytes for the client handle");
        return nullptr;
    }
    driver->handle_ = cvwire::LoadU64(std::span<const std::uint8_t, 8>(opened->data(), 8));
    driver->open_ = true;
    if (!driver->LoadPairs(error)) return nullptr;
    return driver;
}

// Every command except the open starts with the 8-byte client handle, which the open itself
// returns. io_ is held for the whole request and for the wake check after it.
std::optional<std::vector<std::uint8_t>> AsioDriver::Command(std::uint32_t command,
                                                             std::span<const std::uint8_t> parameters,
                                                             std::uint32_t outputLength, AsioError& error,
                                                             std::span<const std::uint8_t> directOutput) {
    std::vector<std::uint8_t> input;
    if (command != wire::kOpen) {
        Put64(input, 0, handle_);
        input.insert(input.end(), parameters.begin(), parameters.end());
    }
    std::lock_guard lock(io_);
    auto output = CommandLocked(command, std::move(input), outputLength, error, directOutput);
    // A notification taken off the connection while this command waited is the switch thread's to handle.
    if (wake_ >= 0 && !reads_.empty() && link_->ReadDone(reads_.front())) {
        // Writing 1 to the eventfd adds to its counter and ends the switch thread's wait; the
        // write's result is ignored.
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    return output;
}

// There are three kinds of failure. No reply from the link and a reply with the link-lost status
// both count as unreachable. Any other unsuccessful status is mapped per command to a result code
// that keeps the raw status.
std::optional<std::vector<std::uint8_t>> AsioDriver::CommandLocked(std::uint32_t command,
                                                                   std::vector<std::uint8_t> input,
                                                                   std::uint32_t outputLength, AsioError& error,
                                                                   std::span<const std::uint8_t> directOutput) {
    std::string text;
    std::optional<LinkReply> reply = link_->Control(CodeOf(command), input, outputLength, directOutput, text);
    if (!reply) {
        error = Failure(kResultUnreachable, CommandName(command) + ": " + text);
        return std::nullopt;
    }
    LinkReply& result = *reply;
    if (result.status == kStatusLinkLost) {
        error = Failure(kResultUnreachable, CommandName(command) + ": the machine went away", result.status);
        return std::nullopt;
    }
    if (!Succeeded(result.status)) {
        const std::uint32_t code = ResultOf(command, result.status);
        error = Failure(code, DescribeFailure(CommandName(command), code, result.status), result.status);
        return std::nullopt;
    }
    // A direct code's whole buffer comes back; what the driver wrote is the byte count it reported.
    if (!directOutput.empty() && result.output.size() > result.information) {
        // For example, a 64-byte direct buffer on which the driver reported 40 bytes comes back as
        // 40 bytes.
        result.output.resize(static_cast<std::size_t>(result.information));
    }
    return std::move(result.output);
}

// The bounds test subtracts rather than adds, so address plus bytes cannot overflow. With token
// 0x1000 and length 0x100, address 0x10F0 has 16 bytes left, so 16 bytes fit and 17 do not.
std::uint8_t* AsioDriver::Resolve(std::uint64_t address, std::uint64_t bytes, AsioError& error) {
    const auto inside = [&](const Mapped& m) {
        return address >= m.token && address - m.token < m.length && bytes <= m.length - (address - m.token);
    };
    for (const Mapped& m : mapped_) {
        if (inside(m)) return reinterpret_cast<std::uint8_t*>(m.own + (address - m.token));
    }
    std::string text;
    std::optional<LinkMemory> shared;
    {
        // Sharing memory goes over the connection, so it takes io_ like any command.
        std::lock_guard lock(io_);
        shared = link_->ShareMemory(address, text);
    }
    if (!shared) {
        error = Failure(kResultNotMapped, "memory the driver named at its address " + std::to_string(address) +
                                              ": " + text);
        return nullptr;
    }
    // The mapping is kept even when the check below fails, so ReleaseMappings still gives it back.
    mapped_.push_back({shared->own, shared->token, shared->length});
    if (!inside(mapped_.back())) {
        error = Failure(kResultBadAnswer, "the driver named " + std::to_string(bytes) + " bytes at " +
                                              std::to_string(address) + ", beyond the memory it mapped");
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(mapped_.back().own + (address - mapped_.back().token));
}

// Asks the driver to map its shared info block and needs an 8-byte address back. It also needs at
// least the header inside the mapping, then decodes the pair lists from it.
bool AsioDriver::LoadPairs(AsioError& error) {
    std::vector<std::uint8_t> rebuild(4, 0);
    const auto answer = Command(wire::kMapSharedInfo, rebuild, 8, error);
    if (!answer) return false;
    if (answer->size() != 8) {
        error = Failure(kResultBadAnswer, "map shared info: no address in the answer");
        return false;
    }
    infoToken_ = cvwire::LoadU64(std::span<const std::uint8_t, 8>(answer->data(), 8));
    if (Resolve(infoToken_, wire::shared_info::kHeaderSize, error) == nullptr) return false;
    // The block runs from its start to the end of the memory the driver mapped for it.
    const Mapped& block = mapped_.back();
    const std::uint64_t offset = infoToken_ - block.token;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(block.own + offset),
                                              block.length - offset);
    std::string text;
    auto decoded = DecodeInfoBlock(bytes, infoToken_, text);
    if (!decoded) {
        error = Failure(kResultBadAnswer, "the shared info block: " + text);
        return false;
    }
    // pairs_ changes only after a successful decode.
    pairs_ = std::move(*decoded);
    return true;
}

// A linear scan of the chosen direction. Pairs whose channel word does not decode are skipped, and
// the first one with the same card and exact name wins.
const PairEntry* AsioDriver::FindPair(std::uint32_t card, const std::string& name, bool input) const {
    for (const PairEntry& pair : input ? pairs_.inputs : pairs_.outputs) {
        const auto place = DecodeChannelWord(pair.channelId);
        if (place && place->card == card && pair.name == name) return &pair;
    }
    return nullptr;
}

bool AsioDriver::CreateUnit(const std::vector<const PairEntry*>& pairs, std::uint32_t bufferSize, AsioError& error) {
    namespace unit = wire::create_unit;
    // Only one unit per client is allowed; a second call fails before anything is sent.
    if (unit_) {
        error = Failure(kResultUnusable, "create unit: the client has a unit already");
        return false;
    }
    std::vector<std::uint8_t> input;  // without the handle: offsets are the wire's less 8
    Put64(input, unit::kNotificationObject - 8, infoToken_);
    Put32(input, unit::kClientValue - 8, kClientValue);
    Put32(input, unit::kThreadPriority - 8, kDriverThreadPriority);
    Put32(input, unit::kBufferSize - 8, bufferSize);
    Put32(input, unit::kChannelCount - 8, static_cast<std::uint32_t>(pairs.size()));
    // The first handle slot is zeroed here; with pairs attached, the loop overwrites it.
    Put32(input, unit::kChannelHandles - 8, 0);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Each handle must be non-null and fit in 32 bits, since each wire slot is a 32-bit word
        // at kChannelHandleStride steps.
        if (pairs[i] == nullptr || pairs[i]->handle > 0xFFFFFFFFu) {
            error = Failure(kResultUnusable, "create unit: a channel pair without a 32-bit handle");
            return false;
        }
        Put32(input, unit::kChannelHandles - 8 + unit::kChannelHandleStride * i, static_cast<std::uint32_t>(pairs[i]->handle));
    }
    if (!Command(wire::kCreateUnit, input, 0, error)) return false;
    // The unit and its pairs are recorded only after the driver has accepted the unit.
    unit_ = true;
    attached_ = pairs;
    return true;
}

bool AsioDriver::CreateBuffers(std::uint32_t size, AsioError& error) {
    // Buffers need a unit with at least one pair attached and a stopped client.
    if (!unit_ || attached_.empty() || running_) {
        error = Failure(kResultUnusable, "create buffers: the client needs a unit with channels and must be stopped");
        return false;
    }
    // There are two channels per attached pair, and the reply has room for one record each.
    const auto count = static_cast<std::uint32_t>(2 * attached_.size());
    std::vector<std::uint8_t> input;
    Put32(input, wire::create_buffers::kCount - 8, count);
    Put32(input, wire::create_buffers::kBufferSize - 8, size);
    const auto answer = Command(wire::kCreateBuffers, input, wire::buffer_record::kSize * count, error);
    if (!answer) return false;
    std::string text;
    const auto records = DecodeBufferRecords(*answer, count, text);
    if (!records) {
        error = Failure(kResultBadAnswer, "create buffers: " + text);
        return false;
    }
    std::vector<ChannelBuffer> inputs, outputs;
    for (const BufferRecord& record : *records) {
        const auto& list = record.isInput ? pairs_.inputs : pairs_.outputs;
        // A record's channel must lie among its direction's channels, which number twice its pair
        // count.
        if (static_cast<std::size_t>(record.channel) >= 2 * list.size()) {
            error = Failure(kResultBadAnswer, "create buffers: a record for channel " + std::to_string(record.channel) +
                                                  ", which the unit does not have");
            return false;
        }
        ChannelBuffer buffer;
        buffer.isInput = record.isInput;
        buffer.channel = record.channel;
        // The channel picks its pair by half and its side by parity: channel 5 is pair 2, " R".
        buffer.name = list[static_cast<std::size_t>(record.channel) / 2].name + ((record.channel & 1) != 0 ? " R" : " L");
        for (int half = 0; half < 2; ++half) {
            // Each half holds size 32-bit samples, so 128 samples need 512 bytes of mapped memory.
            std::uint8_t* at = Resolve(record.buffer[half], std::uint64_t{4} * size, error);
            if (at == nullptr) return false;
            buffer.half[half] = reinterpret_cast<std::int32_t*>(at);
        }
        (record.isInput ? inputs : outputs).push_back(std::move(buffer));
    }
    // The lists are built in locals, so a failure part way leaves the previous buffers and size as
    // they were.
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    bufferSize_ = size;
    return true;
}

void AsioDriver::ReleaseMappings() {
    // Unmapping invalidates every pointer Resolve returned, which is why Release clears the buffer
    // lists first.
    for (const Mapped& m : mapped_) link_->ReleaseMemory(m.own);
    mapped_.clear();
}

// Teardown runs in order: stop the unit and its thread, drop the buffer views, release buffers and
// unit, close the client, then unmap. Errors are ignored. unit_ and open_ are cleared as their
// steps finish, so a second call does not release the unit or close again.
void AsioDriver::Release() {
    AsioError ignored;
    if (running_) {
        (void)Command(wire::kStop, {}, 0, ignored);
        StopThread();
    }
    inputs_.clear();
    outputs_.clear();
    if (unit_) {
        // Release buffers (4) stops, disposes of the buffers and drops the unit in one step.
        (void)Command(wire::kReleaseBuffers, {}, 0, ignored);
        unit_ = false;
        attached_.clear();
    }
    if (open_) {
        (void)Command(wire::kClose, {}, 0, ignored);
        open_ = false;
    }
    ReleaseMappings();
}

SwitchStats AsioDriver::Stats() const {
    // Both getters copy under stats_, so callers get a snapshot rather than a reference into
    // shared state.
    std::lock_guard lock(stats_);
    return counter_.Summary();
}

std::string AsioDriver::ThreadError() const {
    std::lock_guard lock(stats_);
    return threadError_;
}

}  // namespace cvasio
