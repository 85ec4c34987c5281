#include "lowlatency/asio_driver.h"

#include "shared/asio_wire.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvasio {
namespace {

namespace wire = cvwire::asio;

constexpr std::uint32_t kStatusCancelled = 0xC0000120;
// What the client asks the driver to raise its notification thread to (the driver's scale, below 32).
constexpr std::uint32_t kDriverThreadPriority = 15;
// Echoed in every notification: tells this library's notifications from anything else in a read.
constexpr std::uint32_t kClientValue = 0xC0A510;
// Pending reads kept at the driver, so a block that comes while a callback runs still finds one.
constexpr std::size_t kPendingReads = 4;
constexpr std::uint32_t kMaxClockRecords = 64;
constexpr std::uint32_t kMaxMapWords = 1024;
constexpr std::uint32_t kDriverNameBytes = 4 + 8 * 64;

constexpr bool Succeeded(std::uint32_t status) { return (status & 0x80000000u) == 0; }

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(bytes.data() + at, 4), value);
}
void Put64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    if (bytes.size() < at + 8) bytes.resize(at + 8, 0);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(bytes.data() + at, 8), value);
}
std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return cvwire::LoadU32(std::span<const std::uint8_t, 4>(bytes.data() + at, 4));
}

std::uint32_t CodeOf(std::uint32_t command) {
    // Command 14's output carries the question: the driver must see the caller's buffer as it stands.
    if (command == wire::kGetChannelInfo) {
        return cvwire::CtlCode(cvwire::kDeviceTypeAsio, cvwire::kAsioFunctionBase + command, cvwire::kMethodOutDirect,
                               cvwire::kFileReadWriteAccess);
    }
    return cvwire::AsioCode(command);
}

std::string CommandName(std::uint32_t command) {
    const wire::CommandInfo* info = wire::FindCommand(command);
    return info != nullptr ? std::string(info->name) : "command " + std::to_string(command);
}

AsioError Failure(std::uint32_t result, std::string message, std::uint32_t status = 0) {
    return AsioError{result, status, std::move(message)};
}

}  // namespace

AsioDriver::~AsioDriver() { Release(); }

std::unique_ptr<AsioDriver> AsioDriver::Open(const std::filesystem::path& runtimeDir, AsioError& error) {
    std::uint32_t status = 0;
    std::string text;
    auto link = OpenDeviceLink(runtimeDir, kAsioDevicePath, status, text);
    if (!link) {
        const bool unreachable = status == kStatusNoDevice || status == kStatusLinkLost;
        error = Failure(unreachable ? kResultUnreachable : ResultOf(wire::kOpen, status),
                        unreachable ? "the low-latency device cannot be reached (is the machine running?): " + text
                                    : text,
                        status);
        return nullptr;
    }
    return Open(std::move(link), error);
}

std::unique_ptr<AsioDriver> AsioDriver::Open(std::unique_ptr<AsioLink> link, AsioError& error) {
    std::unique_ptr<AsioDriver> driver(new AsioDriver(std::move(link)));
    const auto opened = driver->Command(wire::kOpen, {}, 8, error);
    if (!opened) return nullptr;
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
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    return output;
}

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
        result.output.resize(static_cast<std::size_t>(result.information));
    }
    return std::move(result.output);
}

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
        std::lock_guard lock(io_);
        shared = link_->ShareMemory(address, text);
    }
    if (!shared) {
        error = Failure(kResultNotMapped, "memory the driver named at its address " + std::to_string(address) +
                                              ": " + text);
        return nullptr;
    }
    mapped_.push_back({shared->own, shared->token, shared->length});
    if (!inside(mapped_.back())) {
        error = Failure(kResultBadAnswer, "the driver named " + std::to_string(bytes) + " bytes at " +
                                              std::to_string(address) + ", beyond the memory it mapped");
        return nullptr;
    }
    return reinterpret_cast<std::uint8_t*>(mapped_.back().own + (address - mapped_.back().token));
}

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
    pairs_ = std::move(*decoded);
    return true;
}

const PairEntry* AsioDriver::FindPair(std::uint32_t card, const std::string& name, bool input) const {
    for (const PairEntry& pair : input ? pairs_.inputs : pairs_.outputs) {
        const auto place = DecodeChannelWord(pair.channelId);
        if (place && place->card == card && pair.name == name) return &pair;
    }
    return nullptr;
}

bool AsioDriver::CreateUnit(const std::vector<const PairEntry*>& pairs, std::uint32_t bufferSize, AsioError& error) {
    namespace unit = wire::create_unit;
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
    Put32(input, unit::kChannelHandles - 8, 0);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i] == nullptr || pairs[i]->handle > 0xFFFFFFFFu) {
            error = Failure(kResultUnusable, "create unit: a channel pair without a 32-bit handle");
            return false;
        }
        Put32(input, unit::kChannelHandles - 8 + unit::kChannelHandleStride * i, static_cast<std::uint32_t>(pairs[i]->handle));
    }
    if (!Command(wire::kCreateUnit, input, 0, error)) return false;
    unit_ = true;
    attached_ = pairs;
    return true;
}

std::optional<Description> AsioDriver::Describe(AsioError& error) {
    Description d;
    std::string text;
    const std::vector<std::uint8_t> combination(4, 0);
    const auto bad = [&](const std::string& what) {
        error = Failure(kResultBadAnswer, what + ": " + text);
        return std::nullopt;
    };

    auto name = Command(wire::kGetDriverName, combination, kDriverNameBytes, error);
    if (!name) return std::nullopt;
    auto decodedName = DecodeDriverName(*name, text);
    if (!decodedName) return bad("driver name");
    d.driverName = *decodedName;

    auto channels = Command(wire::kGetChannels, {}, 8, error);
    if (!channels) return std::nullopt;
    auto words = DecodeWords(*channels, 2, text);
    if (!words) return bad("channels");
    d.outputChannels = (*words)[0];
    d.inputChannels = (*words)[1];

    auto sizes = Command(wire::kGetBufferSize, {}, 16, error);
    if (!sizes) return std::nullopt;
    words = DecodeWords(*sizes, 4, text);
    if (!words) return bad("buffer sizes");
    d.minimumSize = (*words)[0];
    d.maximumSize = (*words)[1];
    d.preferredSize = (*words)[2];
    d.granularity = (*words)[3];

    auto latencies = Command(wire::kGetLatencies, {}, 8, error);
    if (!latencies) return std::nullopt;
    words = DecodeWords(*latencies, 2, text);
    if (!words) return bad("latencies");
    d.inputLatency = (*words)[0];
    d.outputLatency = (*words)[1];

    auto rate = Command(wire::kGetSampleRate, {}, 4, error);
    if (!rate) return std::nullopt;
    words = DecodeWords(*rate, 1, text);
    if (!words) return bad("sample rate");
    d.sampleRate = static_cast<std::uint32_t>((*words)[0]);

    auto clocks = Command(wire::kGetClockSources, combination, wire::clock_record::kSize * kMaxClockRecords, error);
    if (!clocks) return std::nullopt;
    auto sources = DecodeClockSources(*clocks, text);
    if (!sources) return bad("clock sources");
    d.clocks = std::move(*sources);

    auto map = Command(wire::kGetChannelMap, combination, 4 * kMaxMapWords, error);
    if (!map) return std::nullopt;
    d.channelMap = DecodeChannelMap(*map);

    auto table = Command(wire::kGetBlockSizeTable, {}, wire::block_table::kSize, error);
    if (!table) return std::nullopt;
    const auto reply = DecodeBlockTableReply(*table, text);
    if (!reply) return bad("block-size table");
    const std::uint8_t* entries = Resolve(reply->address, wire::block_table::kTableBytes, error);
    if (entries == nullptr) return std::nullopt;
    auto blockSizes = DecodeBlockSizeTable(std::span<const std::uint8_t>(entries, wire::block_table::kTableBytes), text);
    if (!blockSizes) return bad("block-size table");
    d.blockSizes = std::move(*blockSizes);

    for (bool input : {true, false}) {
        const std::size_t count = 2 * (input ? pairs_.inputs.size() : pairs_.outputs.size());
        for (std::size_t c = 0; c < count; ++c) {
            std::vector<std::uint8_t> question(wire::channel_info::kSize, 0);
            Put32(question, wire::channel_info::kChannel, static_cast<std::uint32_t>(c));
            Put32(question, wire::channel_info::kIsInput, input ? 1 : 0);
            auto info = Command(wire::kGetChannelInfo, {}, wire::channel_info::kSize, error, question);
            if (!info) return std::nullopt;
            if (info->size() < wire::channel_info::kSize) {
                text = std::to_string(info->size()) + " bytes";
                return bad("channel info");
            }
            const auto field = std::span<const std::uint8_t>(*info).subspan(wire::channel_info::kName, 32);
            std::string channelName(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
            d.channels.push_back({static_cast<std::int32_t>(c), input, Get32(*info, wire::channel_info::kActive) != 0,
                                  Get32(*info, wire::channel_info::kSampleType), std::move(channelName)});
        }
    }
    return d;
}

std::optional<bool> AsioDriver::CanSampleRate(std::uint32_t rate, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, rate);
    const auto answer = Command(wire::kCanSampleRate, input, 4, error);
    if (!answer) return std::nullopt;
    if (answer->size() != 4) {
        error = Failure(kResultBadAnswer, "can sample rate: no answer word");
        return std::nullopt;
    }
    return Get32(*answer, 0) != 0;
}

bool AsioDriver::SetSampleRate(std::uint32_t rate, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, rate);
    return Command(wire::kSetSampleRate, input, 0, error).has_value();
}

bool AsioDriver::SetClockSource(std::uint32_t index, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, index);
    return Command(wire::kSetClockSource, input, 8, error).has_value();
}

bool AsioDriver::CreateBuffers(std::uint32_t size, AsioError& error) {
    if (!unit_ || attached_.empty() || running_) {
        error = Failure(kResultUnusable, "create buffers: the client needs a unit with channels and must be stopped");
        return false;
    }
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
        if (static_cast<std::size_t>(record.channel) >= 2 * list.size()) {
            error = Failure(kResultBadAnswer, "create buffers: a record for channel " + std::to_string(record.channel) +
                                                  ", which the unit does not have");
            return false;
        }
        ChannelBuffer buffer;
        buffer.isInput = record.isInput;
        buffer.channel = record.channel;
        buffer.name = list[static_cast<std::size_t>(record.channel) / 2].name + ((record.channel & 1) != 0 ? " R" : " L");
        for (int half = 0; half < 2; ++half) {
            std::uint8_t* at = Resolve(record.buffer[half], std::uint64_t{4} * size, error);
            if (at == nullptr) return false;
            buffer.half[half] = reinterpret_cast<std::int32_t*>(at);
        }
        (record.isInput ? inputs : outputs).push_back(std::move(buffer));
    }
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    bufferSize_ = size;
    return true;
}

bool AsioDriver::SubmitReadLocked(AsioError& error) {
    std::string text;
    const auto id = link_->SubmitRead(wire::notify::kSize, text);
    if (!id) {
        error = Failure(kResultUnreachable, "pending read: " + text);
        return false;
    }
    reads_.push_back(*id);
    return true;
}

bool AsioDriver::Start(SwitchCallback callback, AsioError& error, bool ownThread) {
    if (inputs_.empty() && outputs_.empty()) {
        error = Failure(kResultUnusable, "start: no buffers were created");
        return false;
    }
    if (running_) return true;
    if (ownThread && link_->WaitHandle() < 0) {
        error = Failure(kResultUnusable, "start: this link has nothing to wait on; the switches must be pumped");
        return false;
    }
    if (ownThread) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            error = Failure(kResultUnusable, std::string("start: no eventfd: ") + std::strerror(errno));
            return false;
        }
    }
    {
        std::lock_guard lock(io_);
        while (reads_.size() < kPendingReads) {
            if (!SubmitReadLocked(error)) return false;
        }
    }
    {
        std::lock_guard lock(stats_);
        counter_ = SwitchCounter();
        threadError_.clear();
    }
    callback_ = std::move(callback);
    stopping_ = false;
    running_ = true;
    if (ownThread) {
        thread_ = std::thread([this] { RunSwitches(); });
        scheduling_ = RequestRealtime(thread_.native_handle());
    } else {
        scheduling_ = {false, "the application pumps the buffer switches on its own thread"};
    }
    if (!Command(wire::kStart, {}, 0, error)) {
        StopThread();
        return false;
    }
    return true;
}

void AsioDriver::Fail(const std::string& why) {
    std::lock_guard lock(stats_);
    threadError_ = why;
}

bool AsioDriver::HandleRead(const LinkReply& result) {
    const std::int64_t began = MonotonicNanos();
    if (result.status == kStatusCancelled || result.status == kStatusLinkLost) {
        Fail(result.status == kStatusCancelled ? "the driver cancelled the pending reads" : "the machine went away");
        return false;
    }
    if (!Succeeded(result.status)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", result.status);
        Fail(std::string("a notification failed with status ") + code);
        return false;
    }
    std::string text;
    const auto note = DecodeNotification(result.output, text);
    if (!note || note->clientHandle != handle_ || note->clientValue != kClientValue) {
        Fail("a broken notification: " + (note ? std::string("not this client's") : text));
        return false;
    }
    BufferSwitch change{note->bufferIndex, note->samplePosition, bufferSize_, note->sampleRate,
                        note->rateChanged, note->timeStamp, inputs_, outputs_};
    callback_(change);
    AsioError error;
    // The read taken is replaced after the callback, so the callback starts a send sooner; the others still
    // pending catch the next blocks meanwhile.
    bool submitted = false;
    {
        std::lock_guard lock(io_);
        submitted = SubmitReadLocked(error);
    }
    if (!submitted || !Command(wire::kOutputReady, {}, 0, error)) {
        Fail(error.message);
        return false;
    }
    const std::int64_t returned = MonotonicNanos();
    std::lock_guard lock(stats_);
    counter_.Count(note->samplePosition, note->timeStamp, bufferSize_, note->sampleRate, began, returned);
    return true;
}

std::size_t AsioDriver::Pump() {
    std::size_t handled = 0;
    while (running_ && ThreadError().empty()) {
        LinkReply reply;
        {
            std::lock_guard lock(io_);
            if (reads_.empty() || !link_->ReadDone(reads_.front())) break;
            reply = link_->TakeRead(reads_.front());
            reads_.erase(reads_.begin());
        }
        if (!HandleRead(reply)) break;
        ++handled;
    }
    return handled;
}

void AsioDriver::RunSwitches() {
    while (!stopping_) {
        bool ready = false;
        {
            std::lock_guard lock(io_);
            ready = !reads_.empty() && link_->ReadDone(reads_.front());
        }
        if (!ready) {
            pollfd fds[2] = {{link_->WaitHandle(), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                Fail(std::string("waiting for the driver: ") + std::strerror(errno));
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t drained = 0;
                (void)!::read(wake_, &drained, sizeof drained);
            }
            if (stopping_) break;
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        }
        LinkReply reply;
        {
            std::lock_guard lock(io_);
            if (reads_.empty()) break;
            // Another request may have taken the bytes that woke this thread; a read's reply is waited for only
            // once it has arrived, so the connection stays free for commands.
            if (!link_->ReadDone(reads_.front())) continue;
            reply = link_->TakeRead(reads_.front());
            reads_.erase(reads_.begin());
        }
        if (!HandleRead(reply)) break;
    }
}

void AsioDriver::StopThread() {
    stopping_ = true;
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    running_ = false;
}

bool AsioDriver::Stop(AsioError& error) {
    if (!running_) return true;
    const bool stopped = Command(wire::kStop, {}, 0, error).has_value();
    StopThread();
    return stopped;
}

void AsioDriver::ReleaseMappings() {
    for (const Mapped& m : mapped_) link_->ReleaseMemory(m.own);
    mapped_.clear();
}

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
    std::lock_guard lock(stats_);
    return counter_.Summary();
}

std::string AsioDriver::ThreadError() const {
    std::lock_guard lock(stats_);
    return threadError_;
}

}  // namespace cvasio
