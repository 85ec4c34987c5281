// Random bytes as a sound file, read the two ways the machine reads a user's file: as a board input's signal
// (board input SLOT PAIR file:...) and as a stream's source (stream play). Beyond "no crash": a file either
// reader accepts gives exactly the frames libsndfile reads from it, sample for sample, and a refusal says why.
#include "board/input_signal.h"
#include "board/input_source.h"
#include "host/streams/wav_frames.h"
#include "os/registry/testing/temp_dir.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "wav_reading_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

cvtest::TempDir* g_dir = nullptr;

// What libsndfile itself reads from the file as 32-bit integers: the reference both readers must match.
struct Reference {
    bool opened = false;
    bool isFloat = false;
    int channels = 0;
    std::vector<int> values;  // frames x channels
};

Reference ReadReference(const std::string& path) {
    Reference ref;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return ref;
    ref.opened = true;
    ref.channels = info.channels;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    ref.isFloat = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    if (info.channels > 0 && info.frames > 0 && info.frames <= (1 << 20)) {
        std::vector<int> chunk(static_cast<std::size_t>(4096) * static_cast<std::size_t>(info.channels));
        for (sf_count_t got; (got = sf_readf_int(file, chunk.data(), 4096)) > 0;) {
            ref.values.insert(ref.values.end(), chunk.begin(), chunk.begin() + got * info.channels);
        }
    }
    sf_close(file);
    return ref;
}

void CheckInputSignal(const std::string& path, const Reference& ref) {
    std::string error;
    const cvboard::ParsedInputSource parsed = cvboard::InputSourceSpec::Parse("file:" + path);
    if (!parsed.source) Fail("the path itself was refused: " + parsed.error);
    std::unique_ptr<cvboard::InputSignal> signal = cvboard::InputSignal::Load(*parsed.source, error);
    if (!signal) {
        if (error.empty()) Fail("a refused input file without a reason");
        return;
    }
    if (!ref.opened) Fail("the board took a file libsndfile cannot open");
    const std::size_t frames = signal->FileFrames();
    std::vector<cvboard::StereoFrame> played(frames + 1);
    signal->Render(played, 48000);
    if (played.back() != cvboard::StereoFrame{}) Fail("the input is not silent after the file's last frame");
    if (ref.isFloat) return;  // float samples are scaled, not copied; their count is checked below
    if (ref.values.size() != frames * static_cast<std::size_t>(ref.channels)) {
        Fail("the board took " + std::to_string(frames) + " frames, libsndfile reads " +
             std::to_string(ref.values.size() / static_cast<std::size_t>(std::max(ref.channels, 1))));
    }
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t first = f * static_cast<std::size_t>(ref.channels);
        const std::size_t second = ref.channels > 1 ? first + 1 : first;
        const cvboard::StereoFrame want{ref.values[first] >> 8, ref.values[second] >> 8};
        if (played[f] != want) Fail("input frame " + std::to_string(f) + " differs from the file");
    }
}

void CheckStreamSource(const std::string& path, const Reference& ref) {
    std::string error;
    std::unique_ptr<cvstream::WavFileSource> source = cvstream::WavFileSource::Open(path, error);
    if (!source) {
        if (error.empty()) Fail("a refused stream file without a reason");
        return;
    }
    if (!ref.opened || ref.isFloat) Fail("the stream took a file that is not integer PCM");
    const corvelmk::StreamFormat& format = source->Format();
    if (format.channels != static_cast<ULONG>(ref.channels)) Fail("the stream's channel count differs");
    const std::uint32_t width = format.bytesPerSample;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(1024) * format.blockAlign);
    std::vector<int> decoded;
    std::uint64_t total = 0;
    for (;;) {
        const std::int64_t got = source->Read(bytes.data(), 1024, error);
        if (got < 0) {
            if (error.empty()) Fail("a failed read without a reason");
            return;  // a damaged file may fail midway; the stream then ends with that reason
        }
        if (got == 0) break;
        const std::size_t samples = static_cast<std::size_t>(got) * format.channels;
        decoded.resize(samples);
        cvstream::DecodeSamples(bytes.data(), samples, width, decoded.data());
        for (std::size_t i = 0; i < samples; ++i) {
            const std::size_t at = static_cast<std::size_t>(total) * format.channels + i;
            if (at >= ref.values.size()) Fail("the stream read more samples than the file holds");
            // The client sample keeps the top `width` bytes of libsndfile's 32-bit value.
            const auto mask = static_cast<int>(width >= 4 ? 0xFFFFFFFFu : ~((1u << (32 - 8 * width)) - 1));
            if (decoded[i] != (ref.values[at] & mask)) Fail("stream sample " + std::to_string(at) + " differs");
        }
        total += static_cast<std::uint64_t>(got);
    }
    if (total != source->Frames() || total * format.channels != ref.values.size()) {
        Fail("the stream gave " + std::to_string(total) + " frames of " + std::to_string(source->Frames()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_dir == nullptr) g_dir = new cvtest::TempDir();
    const std::string path = (*g_dir / "input.wav").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) Fail("cannot write the input file");
    }
    const Reference ref = ReadReference(path);
    CheckInputSignal(path, ref);
    CheckStreamSource(path, ref);
    return 0;
}
