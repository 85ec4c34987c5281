/*
 * Converts between libsndfile's left-justified 32-bit integer samples and packed little-endian
 * client bytes of 1 to 4 bytes each, and wraps libsndfile files as a WAV source to play and a WAV
 * sink to record. WavFileSource::Open accepts only integer PCM WAV or WAVEX files with a supported
 * channel count and some audio, and describes them by a StreamFormat; Read then fills the caller's
 * buffer in that format. WavFileSink::Create checks the format can be written before opening the
 * file, Write decodes client bytes back to integers, and Finish closes the file once, after which
 * Write fails. Each File owns its SNDFILE handle and closes it on destruction unless Finish
 * already did.
 */
#include "host/streams/wav_frames.h"

#include "board/sound_file_text.h"
#include "board/user_file.h"

#include <sndfile.h>

#include <algorithm>

namespace cvstream {
namespace {

// These split libsndfile's format word into its container type and its sample subtype.
constexpr int kMajorMask = SF_FORMAT_TYPEMASK;
constexpr int kSubMask = SF_FORMAT_SUBMASK;

// Bytes per sample of an integer PCM subtype; 0 for anything else (floats, compressed audio).
std::uint32_t BytesOfSubtype(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
        return 4;
    default:
        return 0;
    }
}

// Every other count, including 0 or 5, maps to 32-bit, so Create checks the range itself.
int SubtypeOfBytes(std::uint32_t bytes) {
    switch (bytes) {
    case 1:
        return SF_FORMAT_PCM_U8;  // WAV's 8-bit samples are unsigned
    case 2:
        return SF_FORMAT_PCM_16;
    case 3:
        return SF_FORMAT_PCM_24;
    default:
        return SF_FORMAT_PCM_32;
    }
}

}  // namespace

// Destruction closes the handle unless it is null; the sink's Finish nulls it so it is never
// closed twice.
struct WavFileSource::File {
    SNDFILE* handle = nullptr;
    ~File() {
        if (handle != nullptr) sf_close(handle);
    }
};

struct WavFileSink::File {
    SNDFILE* handle = nullptr;
    ~File() {
        if (handle != nullptr) sf_close(handle);
    }
};

// Bits are truncated to whole bytes: 24 bits on 2 channels give 3 bytes per sample and 6 per
// frame.
corvelmk::StreamFormat PcmFormat(std::uint32_t channels, std::uint32_t bits, std::uint32_t rate) {
    const std::uint32_t bytes = bits / 8;
    return {corvelmk::kFormatTagPcm, channels, rate, bytes, channels * bytes, 0, 0};
}

// Keeps the top bytesPerSample bytes of each value, low byte first: 0x12345678 at 2 bytes becomes
// 0x34, 0x12. One byte is the top byte XOR 0x80, the unsigned WAV form, so 0 becomes 0x80. Any
// width other than 1 to 3 writes 4 bytes, and `out` must hold them all.
void EncodeSamples(const int* values, std::size_t count, std::uint32_t bytesPerSample, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto word = static_cast<std::uint32_t>(values[i]);
        switch (bytesPerSample) {
        case 1:
            *out++ = static_cast<std::uint8_t>((word >> 24) ^ 0x80u);
            break;
        case 2:
            *out++ = static_cast<std::uint8_t>(word >> 16);
            *out++ = static_cast<std::uint8_t>(word >> 24);
            break;
        case 3:
            *out++ = static_cast<std::uint8_t>(word >> 8);
            *out++ = static_cast<std::uint8_t>(word >> 16);
            *out++ = static_cast<std::uint8_t>(word >> 24);
            break;
        default:
            for (int b = 0; b < 4; ++b) *out++ = static_cast<std::uint8_t>(word >> (8 * b));
            break;
        }
    }
}

// Inverse of EncodeSamples: bytes go back to the top of the word and the low bits are zero, so
// 0x34, 0x12 decode to 0x12340000, the original masked to its top two bytes.
void DecodeSamples(const std::uint8_t* bytes, std::size_t count, std::uint32_t bytesPerSample, int* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word = 0;
        switch (bytesPerSample) {
        case 1:
            word = static_cast<std::uint32_t>(*bytes++ ^ 0x80u) << 24;
            break;
        case 2:
            word = (static_cast<std::uint32_t>(bytes[0]) << 16) | (static_cast<std::uint32_t>(bytes[1]) << 24);
            bytes += 2;
            break;
        case 3:
            word = (static_cast<std::uint32_t>(bytes[0]) << 8) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
                   (static_cast<std::uint32_t>(bytes[2]) << 24);
            bytes += 3;
            break;
        default:
            for (int b = 0; b < 4; ++b) word |= static_cast<std::uint32_t>(*bytes++) << (8 * b);
            break;
        }
        out[i] = static_cast<int>(word);
    }
}

std::unique_ptr<WavFileSource> WavFileSource::Open(const std::filesystem::path& path, std::string& error) {
    SF_INFO info{};
    auto file = std::make_unique<File>();
    // On a negative descriptor, `error` is left as OpenUserFile set it. SF_TRUE lets sf_close
    // close the descriptor.
    const int fd = cvboard::OpenUserFile(path, cvboard::UserFileMode::Read, error);
    if (fd < 0) return nullptr;
    file->handle = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file->handle == nullptr) {
        // With a null handle, sf_error and sf_strerror report the failed open.
        error = "cannot read " + path.string() + ": " +
                cvboard::SoundFileProblem(sf_error(nullptr), sf_strerror(nullptr));
        return nullptr;
    }
    const int major = info.format & kMajorMask;
    const std::uint32_t bytes = BytesOfSubtype(info.format & kSubMask);
    // Floats, compressed subtypes and other containers such as AIFF all get this one message.
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || bytes == 0) {
        error = path.string() + " is not an integer PCM WAV file of 8, 16, 24 or 32 bits";
        return nullptr;
    }
    if (info.channels < 1 || static_cast<std::uint32_t>(info.channels) > kMaxStreamChannels) {
        error = path.string() + " has " + std::to_string(info.channels) + " channels; streams carry 1 to " +
                std::to_string(kMaxStreamChannels);
        return nullptr;
    }
    // A file with no frames or no rate is refused, so a source always has audio to give.
    if (info.samplerate <= 0 || info.frames <= 0) {
        error = path.string() + " holds no audio";
        return nullptr;
    }
    const corvelmk::StreamFormat format =
        PcmFormat(static_cast<std::uint32_t>(info.channels), 8 * bytes, static_cast<std::uint32_t>(info.samplerate));
    return std::unique_ptr<WavFileSource>(
        new WavFileSource(std::move(file), format, static_cast<std::uint64_t>(info.frames)));
}

WavFileSource::WavFileSource(std::unique_ptr<File> file, const corvelmk::StreamFormat& format, std::uint64_t frames)
    : file_(std::move(file)), format_(format), frames_(frames) {}

WavFileSource::~WavFileSource() = default;

// Returns the frames read, fewer at the end of the file and 0 after it, or -1 with `error` set;
// `bytes` must hold frames × channels × bytesPerSample. values_ is reused between calls.
std::int64_t WavFileSource::Read(std::uint8_t* bytes, std::uint32_t frames, std::string& error) {
    values_.resize(static_cast<std::size_t>(frames) * format_.channels);
    const sf_count_t got = sf_readf_int(file_->handle, values_.data(), frames);
    if (const int code = sf_error(file_->handle); code != SF_ERR_NO_ERROR) {
        error = "cannot read the file: " + cvboard::SoundFileProblem(code, sf_error_number(code));
        return -1;
    }
    // A negative count is treated as none, so nothing is encoded.
    const sf_count_t taken = std::max<sf_count_t>(got, 0);
    EncodeSamples(values_.data(), static_cast<std::size_t>(taken) * format_.channels, format_.bytesPerSample, bytes);
    return taken;
}

std::unique_ptr<WavFileSink> WavFileSink::Create(const std::filesystem::path& path,
                                                 const corvelmk::StreamFormat& format, std::string& error) {
    SF_INFO info{};
    info.channels = static_cast<int>(format.channels);
    info.samplerate = static_cast<int>(format.rate);
    info.format = SF_FORMAT_WAV | SubtypeOfBytes(format.bytesPerSample);
    // The explicit width check is needed because SubtypeOfBytes turns any bad width into 32-bit.
    if (format.bytesPerSample < 1 || format.bytesPerSample > 4 || !sf_format_check(&info)) {
        error = "cannot write " + std::to_string(format.channels) + " channels of " +
                std::to_string(8 * format.bytesPerSample) + "-bit PCM to a WAV file";
        return nullptr;
    }
    auto file = std::make_unique<File>();
    const int fd = cvboard::OpenUserFile(path, cvboard::UserFileMode::Write, error);
    if (fd < 0) return nullptr;
    file->handle = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file->handle == nullptr) {
        error = "cannot create " + path.string() + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavFileSink>(new WavFileSink(std::move(file), format, path));
}

WavFileSink::WavFileSink(std::unique_ptr<File> file, const corvelmk::StreamFormat& format, std::filesystem::path path)
    : file_(std::move(file)), format_(format), path_(std::move(path)) {}

WavFileSink::~WavFileSink() = default;

// A write shorter than `frames` counts as failure; after Finish every call fails.
bool WavFileSink::Write(const std::uint8_t* bytes, std::uint32_t frames, std::string& error) {
    if (!file_->handle) {
        error = path_.string() + " is closed already";
        return false;
    }
    values_.resize(static_cast<std::size_t>(frames) * format_.channels);
    DecodeSamples(bytes, values_.size(), format_.bytesPerSample, values_.data());
    const sf_count_t put = sf_writef_int(file_->handle, values_.data(), frames);
    if (put != static_cast<sf_count_t>(frames)) {
        error = "cannot write " + path_.string() + ": " + sf_strerror(file_->handle);
        return false;
    }
    return true;
}

// The handle is nulled before the result is checked, so a failed close is not retried, later
// Finish calls return true and the File destructor does nothing.
bool WavFileSink::Finish(std::string& error) {
    if (!file_->handle) return true;
    const int code = sf_close(file_->handle);
    file_->handle = nullptr;
    if (code != 0) {
        error = "cannot finish " + path_.string() + ": " + sf_error_number(code);
        return false;
    }
    return true;
}

}  // namespace cvstream
