#include "tools/stack_stream.h"

#include "board/user_file.h"
#include "os/realtime/realtime_thread.h"
#include "tools/interrupt_watch.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

namespace cvtools {
namespace {

// The pin's buffer and period, in time: long enough that a busy tool does not run dry.
constexpr std::uint32_t kBufferMs = 200;
constexpr std::uint32_t kPeriodsPerBuffer = 4;
// How long a position may be late before the stream is given up.
constexpr std::chrono::seconds kPositionWait{10};
constexpr std::uint32_t kRecordRate = 48000;

cvaudio::BufferRequest BufferFor(std::uint32_t rate) {
    const std::uint32_t period = std::max(cvaudio::kMinPeriodFrames, rate * kBufferMs / 1000 / kPeriodsPerBuffer);
    return {period * kPeriodsPerBuffer, period};
}

struct SoundFile {
    SNDFILE* handle = nullptr;
    ~SoundFile() {
        if (handle != nullptr) sf_close(handle);
    }
};

// Worded as a stream of the channel pairs that the command cancelled.
// The stream's thread waits on the device's positions and refills or drains in time: it asks for real-time
// scheduling, and says once why when it is refused (the stream then runs at normal priority).
void AskForRealtime(CommandContext& context) {
    const cvrealtime::Outcome outcome = cvrealtime::RequestRealtimeForThisThread(cvrealtime::kClientPriority);
    if (!outcome.granted && !cvrealtime::RealtimeDisabled()) context.err() << "corvelmk: " << outcome.message << "\n";
    if (!outcome.granted) return;
    // A real-time thread whose buffer is swapped out misses its period all the same.
    const cvrealtime::Outcome memory = cvrealtime::LockProcessMemory();
    if (!memory.granted) context.err() << "corvelmk: " << memory.message << "\n";
}

int Interrupted(CommandContext& context, int signal) {
    return context.fail("interrupted: the stream was cancelled", ExitCodeForSignal(signal));
}


int Done(CommandContext& context, const std::string& what, std::uint64_t frames) {
    context.out() << what << ": " << frames << " frames\n";
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

// The stream has moved what it was to: its pin is stopped before the client goes, so the machine sees an ended
// stream, not a client that went away from a running one. Then the xruns the stack counted on the pin (the stop's
// position carries the last of them); with `strict` any fails the command.
int Finish(CommandContext& context, cvaudio::AudioClient& client, const std::string& what, std::uint64_t frames,
           bool strict) {
    cvaudio::ClientError error;
    if (!client.Stop(error)) return context.fail("the stream did not stop: " + error.message);
    if (const int code = Done(context, what, frames); code != kExitOk) return code;
    const std::uint64_t xruns = client.Xruns();
    context.out() << "xruns: " << xruns << " (client " << client.ClientXruns() << ", machine "
                  << client.MachineXruns() << ")\n";
    context.out().flush();
    if (strict && xruns != 0) {
        return context.fail("the stream had " + std::to_string(xruns) + (xruns == 1 ? " xrun" : " xruns") +
                            " (--strict)");
    }
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

// Silence in `client`'s buffer for the stream's frames [from, to): the last buffer of them, which is all it holds.
void WriteSilence(cvaudio::AudioClient& client, std::uint64_t from, std::uint64_t to) {
    const std::vector<std::uint8_t> silence(std::size_t{client.PeriodFrames()} * client.Format().FrameBytes(),
                                            client.Format().bits == 8 ? 0x80 : 0);
    for (std::uint64_t at = std::max(from, to > client.BufferFrames() ? to - client.BufferFrames() : 0); at < to;) {
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(to - at, client.PeriodFrames()));
        client.CopyIn(at, silence.data(), frames);
        at += frames;
    }
}

// The sample width of a WAV file's integer PCM subtype, or 0.
std::uint32_t BitsOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

// Why filling the buffer failed: the file's reading, or the stack's connection.
std::string FillProblem(const std::string& file, SNDFILE* sound, const cvaudio::ClientError& error) {
    if (error.code != 0) return "the stream stopped: " + error.message;
    return "cannot read " + file + ": " + sf_strerror(sound);
}

}  // namespace

StackDevice ClaimStackDevice(CommandContext& context, int card, const std::string& pair, cvaudio::Direction direction) {
    StackDevice claimed;
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) return claimed;
    cvaudio::ClientError error;
    std::unique_ptr<cvaudio::AudioClient> client = cvaudio::AudioClient::Connect(prefix->runtimeDir(), error);
    const std::optional<std::vector<cvaudio::DeviceInfo>> devices =
        client ? client->Devices(error) : std::nullopt;
    if (!devices) return claimed;
    const auto device = std::find_if(devices->begin(), devices->end(), [&](const cvaudio::DeviceInfo& d) {
        return d.card == card && d.name == pair && d.direction == direction;
    });
    if (device == devices->end()) return claimed;
    if (!client->Claim({card, direction, pair}, error)) {
        claimed.failed = context.fail(error.message);
        return claimed;
    }
    claimed.client = std::move(client);
    claimed.device = *device;
    return claimed;
}

int PlayThroughStack(CommandContext& context, cvaudio::AudioClient& client, const std::string& file,
                     const std::string& what, bool strict) {
    // The file's checks and their words are those of a stream of the channel pairs.
    std::string problem;
    const int fd = cvboard::OpenUserFile(file, cvboard::UserFileMode::Read, problem);
    if (fd < 0) return context.fail(problem);
    SF_INFO info{};
    // libsndfile owns the descriptor from here, also when it cannot read the file.
    SoundFile sound{sf_open_fd(fd, SFM_READ, &info, SF_TRUE)};
    if (sound.handle == nullptr) return context.fail("cannot read " + file + ": " + sf_strerror(nullptr));
    const cvaudio::PcmFormat format{static_cast<std::uint32_t>(info.channels), BitsOf(info.format),
                                    static_cast<std::uint32_t>(info.samplerate)};
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || format.bits == 0) {
        return context.fail(file + " is not an integer PCM WAV file of 8, 16, 24 or 32 bits");
    }
    if (format.channels < 1 || format.channels > cvaudio::kMaxChannels) {
        return context.fail(file + " has " + std::to_string(info.channels) + " channels; streams carry 1 to " +
                            std::to_string(cvaudio::kMaxChannels));
    }
    if (info.frames <= 0) return context.fail(file + " holds no audio");
    cvaudio::ClientError error;
    if (!client.Open(format, BufferFor(format.rate), error)) return context.fail(error.message);
    const std::uint32_t frameBytes = format.FrameBytes();
    std::vector<std::uint8_t> chunk(std::size_t{client.PeriodFrames()} * frameBytes);
    std::uint64_t written = 0;  // the stream's frames: the file's and the gaps the device played
    std::uint64_t skipped = 0;  // the gaps'
    bool ended = false;
    // The raw bytes of a WAV file are the device's samples: little-endian, 8-bit unsigned.
    auto fill = [&]() -> bool {
        const std::uint64_t before = written;
        while (!ended && written < client.Frames() + client.BufferFrames()) {
            const auto room = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(client.PeriodFrames(), client.Frames() + client.BufferFrames() - written));
            const sf_count_t got = sf_read_raw(sound.handle, chunk.data(), sf_count_t{room} * frameBytes);
            if (got < 0) return false;
            const auto frames = static_cast<std::uint32_t>(got / frameBytes);
            client.CopyIn(written, chunk.data(), frames);
            written += frames;
            ended = frames < room;
        }
        return written == before || client.Commit(written, error);
    };
    if (!fill()) return context.fail(FillProblem(file, sound.handle, error));
    AskForRealtime(context);
    if (!client.Start(error)) return context.fail(error.message);
    // From here a signal cancels the running stream (its pin goes with the client).
    const InterruptWatch interrupt;
    while (!ended) {
        if (const int signal = interrupt.signal(); signal != 0) return Interrupted(context, signal);
        if (!client.WaitPosition(kPositionWait, error)) {
            if (const int signal = interrupt.signal(); signal != 0) return Interrupted(context, signal);
            return context.fail("the stream stopped: " + error.message);
        }
        // The device played past what was written: a gap, which the stack counts as an xrun. The file goes on
        // after it, nothing of it skipped: a period beyond the newest position, which the device may have passed
        // by the time the frames are committed.
        if (client.Xrun(cvaudio::Direction::Playback, written)) {
            if (!client.Pump(error)) return context.fail("the stream stopped: " + error.message);
            const std::uint64_t resume = client.Frames() + client.PeriodFrames();
            // The gap's frames up to there are committed with the rest: silence, not what the buffer held a lap
            // before.
            WriteSilence(client, written, resume);
            skipped += resume - written;
            written = resume;
        }
        if (!fill()) return context.fail(FillProblem(file, sound.handle, error));
    }
    if (!client.Drain(written, kPositionWait, error, [&] { return interrupt.signal() != 0; })) {
        if (const int signal = interrupt.signal(); signal != 0) return Interrupted(context, signal);
        return context.fail("the stream stopped: " + error.message);
    }
    return Finish(context, client, what, written - skipped, strict);
}

int RecordThroughStack(CommandContext& context, StackDevice& device, const std::string& file, double seconds, int bits,
                       const std::string& what, bool strict) {
    cvaudio::AudioClient& client = *device.client;
    // The rate nearest 48000 Hz that a data range of the device takes for this width.
    std::optional<cvaudio::PcmFormat> format;
    for (const cvaudio::FormatRange& range : device.device.ranges) {
        const cvaudio::PcmFormat wanted{2, static_cast<std::uint32_t>(bits),
                                        std::clamp(kRecordRate, range.minRate, range.maxRate)};
        const auto distance = [](std::uint32_t rate) { return rate > kRecordRate ? rate - kRecordRate : kRecordRate - rate; };
        if (range.Accepts(wanted) && (!format || distance(wanted.rate) < distance(format->rate))) format = wanted;
    }
    if (!format) return context.fail(cvaudio::DescribeDevice({device.device.card, device.device.direction, device.device.name}) +
                                     " records no stereo " + std::to_string(bits) + "-bit stream");
    cvaudio::ClientError error;
    if (!client.Open(*format, BufferFor(format->rate), error)) return context.fail(error.message);
    const auto wanted = static_cast<std::uint64_t>(std::llround(seconds * format->rate));
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = static_cast<int>(format->rate);
    info.format = SF_FORMAT_WAV | (bits == 8 ? SF_FORMAT_PCM_U8 : bits == 16 ? SF_FORMAT_PCM_16
                                             : bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
    // A FIFO or device named as the file is refused, never waited on.
    std::string problem;
    const int fd = cvboard::OpenUserFile(file, cvboard::UserFileMode::Write, problem);
    if (fd < 0) return context.fail(problem);
    SoundFile sound{sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE)};
    if (sound.handle == nullptr) return context.fail("cannot write " + file + ": " + sf_strerror(nullptr));

    AskForRealtime(context);
    if (!client.Start(error)) return context.fail(error.message);
    const InterruptWatch interrupt;
    std::vector<std::uint8_t> chunk;
    std::uint64_t read = 0;
    while (read < wanted) {
        if (!client.WaitPosition(kPositionWait, error)) {
            if (const int signal = interrupt.signal(); signal != 0) return Interrupted(context, signal);
            return context.fail("the recording stopped: " + error.message);
        }
        if (const int signal = interrupt.signal(); signal != 0) return Interrupted(context, signal);
        // The device recorded over frames not yet read, which the stack counts as an xrun: they are lost.
        // Silence keeps their place in the file, and reading goes on a period after the oldest frame the ring
        // still holds (the stack may be copying that period in).
        if (client.Xrun(cvaudio::Direction::Capture, read)) {
            const std::uint64_t resume =
                std::min(client.Frames() - client.BufferFrames() + client.PeriodFrames(), wanted);
            chunk.assign(static_cast<std::size_t>(resume - read) * format->FrameBytes(), bits == 8 ? 0x80 : 0);
            if (sf_write_raw(sound.handle, chunk.data(), static_cast<sf_count_t>(chunk.size())) !=
                static_cast<sf_count_t>(chunk.size())) {
                return context.fail("cannot write " + file + ": " + sf_strerror(sound.handle));
            }
            read = resume;
        }
        const auto frames = static_cast<std::uint32_t>(std::min(client.Frames(), wanted) - read);
        chunk.resize(std::size_t{frames} * format->FrameBytes());
        client.CopyOut(read, chunk.data(), frames);
        if (sf_write_raw(sound.handle, chunk.data(), static_cast<sf_count_t>(chunk.size())) !=
            static_cast<sf_count_t>(chunk.size())) {
            return context.fail("cannot write " + file + ": " + sf_strerror(sound.handle));
        }
        read += frames;
        // The stack counts the recording's xruns by how far it has read.
        if (!client.Commit(read, error)) return context.fail("the recording stopped: " + error.message);
    }
    if (sf_close(sound.handle) != 0) {
        sound.handle = nullptr;
        return context.fail("cannot finish " + file);
    }
    sound.handle = nullptr;
    return Finish(context, client, what, read, strict);
}

}  // namespace cvtools
