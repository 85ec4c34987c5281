// The soak run: a real-time machine with the real driver and N boards, each playing a numbered signal through
// M play pairs at rate R with a ring of L frames for T seconds, every board output that carries a pair captured
// and checked frame by frame. Every frame carries its own number (the left sample its low 15 bits, the right
// one the next 15), so a repeated frame is a stale half heard again and a jump is audio lost. At the end it
// prints, per card and in total: the missed blocks the machine counted, the discontinuities the outputs show,
// the interrupt-to-DPC latency and the machine's CPU per stream. Exit 0 when every output ran without a
// discontinuity and nothing was counted missed, 1 otherwise, 2 for wrong arguments.
//
//   corvelmk_soak [--boards N] [--pairs M] [--rate R] [--ring L] [--seconds T] [--dir FOLDER]
#include "driver/core/entry/driver_entry.h"
#include "driver/core/context/card_context.h"
#include "host/machine.h"
#include "host/streams/card_stats.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "os/realtime/realtime_thread.h"
#include "os/registry/registry.h"

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int boards = 1;
    int pairs = 1;
    std::uint32_t rate = 48000;
    std::uint32_t ring = 256;
    double seconds = 10;
    std::filesystem::path dir;
};

// Frame numbers start here, so no frame of the signal is silence.
constexpr std::uint64_t kFirstFrame = 1;

// A play pair's signal: numbered 16-bit stereo frames, as many as the run needs.
class NumberedFrames final : public cvstream::FrameSource {
public:
    NumberedFrames(std::uint32_t rate, std::uint64_t frames)
        : format_{corvelmk::kFormatTagPcm, 2, rate, 2, 4, 0, 0}, frames_(frames) {}
    const corvelmk::StreamFormat& Format() const override { return format_; }
    std::int64_t Read(std::uint8_t* bytes, std::uint32_t frames, std::string&) override {
        std::uint32_t given = 0;
        for (; given < frames && next_ < frames_; ++given, ++next_) {
            const std::uint64_t number = kFirstFrame + next_;
            const auto left = static_cast<std::uint16_t>(number & 0x7FFF);
            const auto right = static_cast<std::uint16_t>((number >> 15) & 0x7FFF);
            bytes[4 * given] = static_cast<std::uint8_t>(left);
            bytes[4 * given + 1] = static_cast<std::uint8_t>(left >> 8);
            bytes[4 * given + 2] = static_cast<std::uint8_t>(right);
            bytes[4 * given + 3] = static_cast<std::uint8_t>(right >> 8);
        }
        return given;
    }

private:
    corvelmk::StreamFormat format_;
    std::uint64_t frames_;
    std::uint64_t next_ = 0;
};

struct OutputCheck {
    std::uint64_t heard = 0;            // numbered frames in the capture
    std::uint64_t stale = 0;            // frames heard again
    std::uint64_t lost = 0;             // frames jumped over
    std::uint64_t discontinuities = 0;  // places where the numbers do not go on by one
    std::string error;
};

// Reads a capture and follows the frame numbers through it.
OutputCheck CheckCapture(const std::filesystem::path& path) {
    OutputCheck check;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        check.error = std::string("cannot read ") + path.string() + ": " + sf_strerror(nullptr);
        return check;
    }
    std::vector<int> block(static_cast<std::size_t>(8192) * 2);
    std::uint64_t highest = 0, previous = 0;
    sf_count_t got = 0;
    while ((got = sf_readf_int(file, block.data(), 8192)) > 0) {
        for (sf_count_t i = 0; i < got; ++i) {
            const auto low = static_cast<std::uint64_t>(block[2 * i] >> 16) & 0x7FFF;
            const auto high = static_cast<std::uint64_t>(block[2 * i + 1] >> 16) & 0x7FFF;
            const std::uint64_t number = low | (high << 15);
            if (number < kFirstFrame) continue;  // silence before the stream reached the output
            ++check.heard;
            if (previous != 0 && number != previous + 1) ++check.discontinuities;
            previous = number;
            if (highest != 0 && number <= highest) {
                ++check.stale;
                continue;
            }
            if (highest != 0 && number > highest + 1) check.lost += number - highest - 1;
            highest = number;
        }
    }
    sf_close(file);
    return check;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        const bool numeric = end != value.c_str() && *end == 0;
        if (name == "--boards" && numeric) options.boards = static_cast<int>(number);
        else if (name == "--pairs" && numeric) options.pairs = static_cast<int>(number);
        else if (name == "--rate" && numeric) options.rate = static_cast<std::uint32_t>(number);
        else if (name == "--ring" && numeric) options.ring = static_cast<std::uint32_t>(number);
        else if (name == "--seconds" && numeric) options.seconds = number;
        else if (name == "--dir") options.dir = value;
        else return false;
    }
    return options.boards >= 1 && options.boards <= 8 && options.pairs >= 1 && options.pairs <= 8 &&
           options.rate >= 8000 && options.rate <= 192000 && options.ring >= 32 && options.ring <= 8176 &&
           options.ring % 32 == 0 && options.seconds > 0 && options.seconds <= 3600;
}

int Fail(const std::string& why) {
    std::cerr << "corvelmk_soak: " << why << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: corvelmk_soak [--boards 1-8] [--pairs 1-8] [--rate 8000-192000] [--ring 32-8176, a "
                     "multiple of 32] [--seconds T] [--dir FOLDER]\n";
        return 2;
    }
    const bool ownDir = options.dir.empty();
    if (ownDir) {
        char pattern[] = "/tmp/corvelmk-soak-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return Fail("cannot make a scratch folder");
        options.dir = pattern;
    }
    std::filesystem::create_directories(options.dir);
    std::string error;
    std::unique_ptr<cvreg::Registry> registry =
        cvreg::Registry::open(options.dir / "registry.db", error, cvreg::Registry::Mode::Scratch);
    if (!registry) return Fail("registry: " + error);
    for (int card = 0; card < options.boards; ++card) {
        cvreg::Key key;
        const std::string path =
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card" + std::to_string(card);
        if (registry->createKey(path, cvreg::CreateOptions{}, key) != cvreg::Status::Ok ||
            registry->setDword(key, "DmaNumBlocks", options.ring / 16) != cvreg::Status::Ok ||
            registry->setDword(key, "DefaultRate", options.rate) != cvreg::Status::Ok ||
            // The 192 kHz clock mode for rates above the 96 kHz mode's window.
            registry->setDword(key, "ClockMode", options.rate > 164000 ? 1 : 2) != cvreg::Status::Ok) {
            return Fail("cannot write card " + std::to_string(card) + "'s settings");
        }
    }

    cvhost::MachineOptions machineOptions;
    machineOptions.registry = registry.get();
    machineOptions.driverEntry = DriverEntry;
    auto machine = std::make_unique<cvhost::Machine>(machineOptions);
    std::cout << "clock thread: " << machine->Kernel().raiseClockThread(cvrealtime::kMachinePriority).message << "\n";
    if (machine->Load() != STATUS_SUCCESS) return Fail("the driver did not load");
    for (int board = 0; board < options.boards; ++board) {
        const cvhost::PlugResult plugged = machine->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        if (!plugged.ok) return Fail(plugged.message);
    }

    const std::uint64_t frames = static_cast<std::uint64_t>((options.seconds + 2) * options.rate);
    std::vector<std::unique_ptr<cvstream::StreamClient>> streams;
    // Each card's first M play pairs, and the output each one comes out of (its channels' pair on the board).
    std::vector<std::pair<int, int>> outputs;  // slot, output
    for (int card = 0; card < options.boards; ++card) {
        corvelmk::CardContext* context = cvstream::FindCard(card);
        if (context == nullptr) return Fail("card " + std::to_string(card) + " did not start");
        std::vector<corvelmk::ChannelPair*> plays;
        for (corvelmk::ChannelGroup& group : context->groups) {
            for (LONG i = 0; i < group.playCount; ++i) plays.push_back(group.play[i]);
        }
        if (plays.size() < static_cast<std::size_t>(options.pairs)) {
            return Fail("card " + std::to_string(card) + " has " + std::to_string(plays.size()) + " play pairs");
        }
        for (int pair = 0; pair < options.pairs; ++pair) {
            corvelmk::ChannelPair& play = *plays[static_cast<std::size_t>(pair)];
            cvstream::OpenFailure failure;
            auto stream = cvstream::StreamClient::Play(*context, play,
                                                       std::make_unique<NumberedFrames>(options.rate, frames), failure);
            if (!stream) return Fail(std::string(play.name) + " of card " + std::to_string(card) + ": " + failure.message);
            streams.push_back(std::move(stream));
            outputs.emplace_back(card, (play.dmaChannel - 32) / 2);
        }
    }
    // Let every stream reach its output before the captures listen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The counters count from here: what the streams' start-up cost is not the run's.
    cvhost::MachineStats startUp;
    cvstream::CollectCardStats(*machine, true, startUp);
    std::vector<std::filesystem::path> captures;
    for (const auto& [slot, output] : outputs) {
        captures.push_back(options.dir / ("card" + std::to_string(slot) + "_out" + std::to_string(output) + ".wav"));
        const cvhost::WorldResult started = machine->StartCapture(slot, output, options.seconds, captures.back().string());
        if (!started.ok) return Fail(started.message);
    }
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds + 0.2));
    const double cpu = CpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    cvhost::MachineStats after;
    cvstream::CollectCardStats(*machine, false, after);
    streams.clear();
    machine->Stop();
    machine.reset();

    std::uint64_t missed = 0, discontinuities = 0, stale = 0, lost = 0;
    std::printf("%d boards x %d pairs at %u Hz, ring %u frames, %.1f s\n", options.boards, options.pairs, options.rate,
                options.ring, options.seconds);
    for (const cvhost::CardStats& card : after.cards) {
        std::uint64_t cardMissed = card.missed;
        for (const cvhost::PairStats& pair : after.pairs) {
            if (pair.card == card.card && pair.play) cardMissed += pair.boardMissed;
        }
        std::uint64_t cardBreaks = 0, cardStale = 0, cardLost = 0, heard = 0;
        for (int output = 0; output < options.pairs; ++output) {
            const std::size_t index = static_cast<std::size_t>(card.card * options.pairs + output);
            const OutputCheck check = CheckCapture(captures[index]);
            if (!check.error.empty()) return Fail(check.error);
            // An output that carries little of its pair's frames cannot vouch for it: said, and counted as broken.
            const auto expected = static_cast<std::uint64_t>(options.seconds * options.rate);
            if (check.heard < expected * 9 / 10) {
                std::printf("card %d: output %d heard %llu of %llu numbered frames: its pair does not reach it\n",
                            card.card, outputs[index].second, static_cast<unsigned long long>(check.heard),
                            static_cast<unsigned long long>(expected));
                ++cardBreaks;
            }
            cardBreaks += check.discontinuities;
            cardStale += check.stale;
            cardLost += check.lost;
            heard += check.heard;
        }
        std::printf("card %d: missed blocks %llu, discontinuities %llu (stale frames %llu, lost %llu, heard %llu); "
                    "interrupt to DPC p50 %.1f us, p99 %.1f us, max %.1f us\n",
                    card.card, static_cast<unsigned long long>(cardMissed),
                    static_cast<unsigned long long>(cardBreaks), static_cast<unsigned long long>(cardStale),
                    static_cast<unsigned long long>(cardLost), static_cast<unsigned long long>(heard),
                    static_cast<double>(card.dpcP50) / 1e3, static_cast<double>(card.dpcP99) / 1e3,
                    static_cast<double>(card.dpcMax) / 1e3);
        missed += cardMissed;
        discontinuities += cardBreaks;
        stale += cardStale;
        lost += cardLost;
    }
    const int streamCount = options.boards * options.pairs;
    std::printf("total: missed blocks %llu, discontinuities %llu (stale %llu, lost %llu); machine CPU %.1f %% of a "
                "core, %.2f %% per stream\n",
                static_cast<unsigned long long>(missed), static_cast<unsigned long long>(discontinuities),
                static_cast<unsigned long long>(stale), static_cast<unsigned long long>(lost), 100.0 * cpu / wall,
                100.0 * cpu / wall / streamCount);
    if (ownDir) std::filesystem::remove_all(options.dir);
    return missed == 0 && discontinuities == 0 ? 0 : 1;
}
