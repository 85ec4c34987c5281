// libasound_module_pcm_corvelmk.so: the ALSA PCM type "corvelmk", an ioplug over the machine's audio stack.
// Opening claims the device (the playback or capture side of one pair of one card, see pcm_target.h); hw_params
// creates its pin with the format and buffer ALSA settled on; the samples go straight into (or come straight out
// of) the pin's cyclic buffer; the pin's position, pushed every period, is ALSA's hardware pointer and wakes its
// poll. 8-bit samples are unsigned on the device; S8 is offered too and turned over on the way.
//
// An xrun is what the program sees (-EPIPE from the pointer and transfer callbacks, POLLERR from poll) when the
// pin has overtaken it, or when the xruns the stack counts for the pin (the times it overtook the program, and the
// blocks the machine missed on its pair) have grown since the last prepare; prepare starts counting from there.
#include "alsa/pcm_target.h"
#include "host/audio/client/audio_client.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace cvalsa {
namespace {

using cvaudio::AudioClient;
using cvaudio::ClientError;
using cvaudio::Direction;

// A drain waits at most this long beyond the time the frames still to play take.
constexpr std::chrono::milliseconds kDrainSlack{10000};
// What ALSA may ask of a buffer, in bytes: periods of at least 16 frames of the widest frame, two per buffer.
constexpr unsigned kMinPeriodBytes = cvaudio::kMinPeriodFrames * cvaudio::kMaxChannels * 4;
// ALSA programs that leave the buffer to the device (speaker-test) get the largest it offers: a few seconds of
// stereo, not the stack's whole limit.
constexpr unsigned kMaxAlsaBufferBytes = std::min(512u << 10, cvaudio::kMaxBufferBytes);

struct CorvelPcm {
    snd_pcm_ioplug_t io{};
    std::unique_ptr<AudioClient> client;
    cvaudio::DeviceKey key;
    Direction direction = Direction::Playback;
    bool signed8 = false;             // ALSA's S8 on the device's unsigned 8 bits
    std::uint64_t clientFrames = 0;   // written (playback) or read (capture) since the last prepare
    std::uint64_t xrunsSeen = 0;      // the pin's xruns when the program last recovered (or the pin opened)
    std::vector<std::uint8_t> flipped;

    std::string Name() const { return cvaudio::DescribeDevice(key); }
};

CorvelPcm& Of(snd_pcm_ioplug_t* io) { return *static_cast<CorvelPcm*>(io->private_data); }

int Failed(const CorvelPcm& pcm, const char* what, const ClientError& error) {
    SNDERR("corvelmk: %s %s: %s", what, pcm.Name().c_str(), error.message.c_str());
    return error.code < 0 ? error.code : -EIO;
}

std::uint32_t BitsOf(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_U8:
    case SND_PCM_FORMAT_S8: return 8;
    case SND_PCM_FORMAT_S16_LE: return 16;
    case SND_PCM_FORMAT_S24_3LE: return 24;
    case SND_PCM_FORMAT_S32_LE: return 32;
    default: return 0;
    }
}

// Whether the program must hear of an xrun: the pin overtook it, or the stack counted more xruns on the pin.
bool InXrun(const CorvelPcm& pcm) {
    return pcm.client->Xrun(pcm.direction, pcm.clientFrames) || pcm.client->Xruns() != pcm.xrunsSeen;
}

int HwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    CorvelPcm& pcm = Of(io);
    const cvaudio::PcmFormat format{io->channels, BitsOf(io->format), io->rate};
    if (format.bits == 0) {
        SNDERR("corvelmk: %s takes no %s samples", pcm.Name().c_str(), snd_pcm_format_name(io->format));
        return -EINVAL;
    }
    pcm.signed8 = io->format == SND_PCM_FORMAT_S8;
    ClientError error;
    if (!pcm.client->Open(format, {static_cast<std::uint32_t>(io->buffer_size), static_cast<std::uint32_t>(io->period_size)},
                          error)) {
        return Failed(pcm, "cannot open", error);
    }
    if (pcm.client->BufferFrames() < io->buffer_size) {
        SNDERR("corvelmk: %s gave a buffer of %u frames for %lu", pcm.Name().c_str(), pcm.client->BufferFrames(),
               static_cast<unsigned long>(io->buffer_size));
        return -EINVAL;
    }
    pcm.xrunsSeen = pcm.client->Xruns();  // a new pin counts from 0
    return 0;
}

int Prepare(snd_pcm_ioplug_t* io) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    if (!pcm.client->Stop(error)) return Failed(pcm, "cannot prepare", error);
    pcm.clientFrames = 0;
    pcm.xrunsSeen = pcm.client->Xruns();
    return 0;
}

int Start(snd_pcm_ioplug_t* io) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    return pcm.client->Start(error) ? 0 : Failed(pcm, "cannot start", error);
}

int Stop(snd_pcm_ioplug_t* io) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    return pcm.client->Stop(error) ? 0 : Failed(pcm, "cannot stop", error);
}

int Pause(snd_pcm_ioplug_t* io, int enable) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    const bool done = enable ? pcm.client->Pause(error) : pcm.client->Start(error);
    return done ? 0 : Failed(pcm, enable ? "cannot pause" : "cannot resume", error);
}

snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    if (!pcm.client->Pump(error)) return Failed(pcm, "lost", error);
    if (InXrun(pcm)) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(pcm.client->Frames() % io->buffer_size);
}

snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                           snd_pcm_uframes_t size) {
    CorvelPcm& pcm = Of(io);
    if (InXrun(pcm)) return -EPIPE;
    const std::uint32_t frameBytes = pcm.client->Format().FrameBytes();
    ClientError error;
    auto* frames = static_cast<std::uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
    const std::size_t bytes = size * frameBytes;
    if (pcm.direction == Direction::Playback) {
        const std::uint8_t* from = frames;
        if (pcm.signed8) {
            pcm.flipped.assign(frames, frames + bytes);
            for (std::uint8_t& b : pcm.flipped) b ^= 0x80;
            from = pcm.flipped.data();
        }
        pcm.client->CopyIn(pcm.clientFrames, from, static_cast<std::uint32_t>(size));
    } else {
        pcm.client->CopyOut(pcm.clientFrames, frames, static_cast<std::uint32_t>(size));
        if (pcm.signed8) std::for_each(frames, frames + bytes, [](std::uint8_t& b) { b ^= 0x80; });
    }
    // Written frames are played, read ones may be recorded over: the stack hears how far the program has come.
    if (!pcm.client->Commit(pcm.clientFrames + size, error)) return Failed(pcm, "lost", error);
    pcm.clientFrames += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

// Plays what was written to its end (silence behind it, see AudioClient::Drain), then lets ALSA stop the pin.
int Drain(snd_pcm_ioplug_t* io) {
    CorvelPcm& pcm = Of(io);
    if (pcm.direction == Direction::Capture) return 0;
    ClientError error;
    if (pcm.client->State() != cvaudio::PinState::Run && pcm.clientFrames > 0 && !pcm.client->Start(error)) {
        return Failed(pcm, "cannot start", error);
    }
    return pcm.client->Drain(pcm.clientFrames, kDrainSlack, error) ? 0 : Failed(pcm, "cannot drain", error);
}

int Close(snd_pcm_ioplug_t* io) {
    delete &Of(io);  // the connection's end closes the pin and gives the device back
    return 0;
}

int PollCount(snd_pcm_ioplug_t*) { return 1; }

int PollDescriptors(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int space) {
    if (space < 1) return -EINVAL;
    fds[0] = {Of(io).client->PollFd(), POLLIN, 0};
    return 1;
}

int PollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents) {
    CorvelPcm& pcm = Of(io);
    ClientError error;
    const unsigned short ready = pcm.direction == Direction::Playback ? POLLOUT : POLLIN;
    if (!pcm.client->Pump(error)) {
        Failed(pcm, "lost", error);
        *revents = POLLERR | ready;
        return 0;
    }
    const std::uint64_t heard = pcm.client->Frames();
    if (InXrun(pcm)) {
        // ALSA reads the error poll gives from the state: an xrun, not an I/O error.
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLERR | ready;
        return 0;
    }
    const std::uint64_t avail = pcm.direction == Direction::Playback ? heard + io->buffer_size - pcm.clientFrames
                                                                     : heard - pcm.clientFrames;
    *revents = avail >= io->period_size ? ready : 0;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = Start;
    callbacks.stop = Stop;
    callbacks.pointer = Pointer;
    callbacks.transfer = Transfer;
    callbacks.close = Close;
    callbacks.hw_params = HwParams;
    callbacks.prepare = Prepare;
    callbacks.drain = Drain;
    callbacks.pause = Pause;
    callbacks.poll_descriptors_count = PollCount;
    callbacks.poll_descriptors = PollDescriptors;
    callbacks.poll_revents = PollRevents;
    return callbacks;
}();

// What ALSA may choose: the device's formats, channels and rates, and buffers the stack takes.
int Constrain(CorvelPcm& pcm, const cvaudio::DeviceInfo& device) {
    std::vector<unsigned> formats;
    unsigned minChannels = cvaudio::kMaxChannels, maxChannels = 1, minRate = cvaudio::kMaxRate, maxRate = 0;
    for (const cvaudio::FormatRange& range : device.ranges) {
        for (const std::uint32_t bits : cvaudio::kSampleBits) {
            if (bits < range.minBits || bits > range.maxBits) continue;
            const std::vector<snd_pcm_format_t> of =
                bits == 8 ? std::vector{SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S8}
                : bits == 16 ? std::vector{SND_PCM_FORMAT_S16_LE}
                : bits == 24 ? std::vector{SND_PCM_FORMAT_S24_3LE} : std::vector{SND_PCM_FORMAT_S32_LE};
            for (const snd_pcm_format_t f : of) {
                if (std::find(formats.begin(), formats.end(), unsigned(f)) == formats.end()) formats.push_back(f);
            }
        }
        minChannels = std::min(minChannels, std::max(1u, range.minChannels));
        maxChannels = std::max(maxChannels, std::min(cvaudio::kMaxChannels, range.maxChannels));
        minRate = std::min(minRate, std::max(cvaudio::kMinRate, range.minRate));
        maxRate = std::max(maxRate, std::min(cvaudio::kMaxRate, range.maxRate));
    }
    if (formats.empty() || minRate > maxRate) {
        SNDERR("corvelmk: %s offers no format ALSA can take", pcm.Name().c_str());
        return -ENODEV;
    }
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    int err = snd_pcm_ioplug_set_param_list(&pcm.io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(&pcm.io, SND_PCM_IOPLUG_HW_FORMAT, unsigned(formats.size()), formats.data());
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&pcm.io, SND_PCM_IOPLUG_HW_CHANNELS, minChannels, maxChannels);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&pcm.io, SND_PCM_IOPLUG_HW_RATE, minRate, maxRate);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(&pcm.io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kMinPeriodBytes,
                                              kMaxAlsaBufferBytes / 2);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(&pcm.io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * kMinPeriodBytes,
                                              kMaxAlsaBufferBytes);
    }
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&pcm.io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    return err;
}

int Open(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
    std::string text;
    const std::optional<PcmTarget> target = ReadPcmTarget(conf, text);
    if (!target) {
        SNDERR("corvelmk: %s", text.c_str());
        return -EINVAL;
    }
    auto pcm = std::make_unique<CorvelPcm>();
    pcm->direction = stream == SND_PCM_STREAM_PLAYBACK ? Direction::Playback : Direction::Capture;
    pcm->key = {target->card, pcm->direction, target->pair};
    ClientError error;
    pcm->client = AudioClient::Connect(target->runtimeDir, error);
    if (!pcm->client) {
        SNDERR("corvelmk: cannot open %s: %s", pcm->Name().c_str(), error.message.c_str());
        return error.code < 0 ? error.code : -ENODEV;
    }
    const std::optional<std::vector<cvaudio::DeviceInfo>> devices = pcm->client->Devices(error);
    if (!devices || !pcm->client->Claim(pcm->key, error)) return Failed(*pcm, "cannot open", error);
    const auto device = std::find_if(devices->begin(), devices->end(), [&](const cvaudio::DeviceInfo& d) {
        return d.card == pcm->key.card && d.direction == pcm->key.direction && d.name == pcm->key.name;
    });
    if (device == devices->end()) return Failed(*pcm, "cannot open", {-ENODEV, "it has gone"});

    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "Corvel MK";
    pcm->io.mmap_rw = 0;
    pcm->io.callback = &kCallbacks;
    pcm->io.private_data = pcm.get();
    pcm->io.poll_fd = pcm->client->PollFd();
    pcm->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (err < 0) return err;
    CorvelPcm* owned = pcm.release();  // the ioplug's close frees it from here on
    if ((err = Constrain(*owned, *device)) < 0) {
        snd_pcm_ioplug_delete(&owned->io);
        return err;
    }
    *pcmp = owned->io.pcm;
    return 0;
}

}  // namespace
}  // namespace cvalsa

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(corvelmk) {
    (void)root;
    try {
        return cvalsa::Open(pcmp, name, conf, stream, mode);
    } catch (const std::exception& e) {
        SNDERR("corvelmk: %s", e.what());
        return -ENOMEM;
    }
}

SND_PCM_PLUGIN_SYMBOL(corvelmk)
}
