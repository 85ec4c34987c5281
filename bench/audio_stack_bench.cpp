// The audio stack's costs on a machine with the real driver and one board, on the real clock, with the client in
// this process as the ALSA plugin would be in its program:
// - the wake-up latency from the port's notification (stamped where the driver's port calls the stack) to the
//   client's poll on its connection returning, beside a thread woken through an eventfd in the same run;
// - the machine's CPU time per second of a stereo 48 kHz stream (the process's time while one stream plays,
//   less the time of the same machine idle for as long), beside copying the same bytes into shared memory.
// Each case reports its figures as counters; the iteration times of the latency cases are the latencies.
#include "driver/core/entry/driver_entry.h"
#include "host/audio/audio_stack.h"
#include "host/audio/client/audio_client.h"
#include "host/audio/ks_wave_backend.h"
#include "host/machine.h"
#include "os/registry/registry.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cvaudio {
namespace {

using SteadyNanos = std::int64_t;

SteadyNanos Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The driver's backend with each pin's notification stamped before the stack hears of it.
class StampingBackend final : public AudioBackend {
public:
    std::vector<DeviceInfo> Devices() override { return inner_.Devices(); }
    std::optional<PcmFormat> Intersect(const DeviceInfo& device, const PcmFormat& wanted) override {
        return inner_.Intersect(device, wanted);
    }
    std::unique_ptr<AudioPin> Open(const DeviceInfo& device, const PcmFormat& format, const BufferRequest& buffer,
                                   PinNotify notify, std::string& error) override {
        return inner_.Open(device, format, buffer, [this, notify] {
            lastNotify.store(Now(), std::memory_order_release);
            notify();
        }, error);
    }
    std::atomic<SteadyNanos> lastNotify{0};

private:
    KsWaveBackend inner_;
};

// One real-time machine with one started board and the audio stack over its wave filters, for the whole run.
class RunningMachine {
public:
    RunningMachine() {
        char pattern[] = "/tmp/corvelmk-audio-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        std::string error;
        registry_ = cvreg::Registry::open(dir_ / "registry.db", error, cvreg::Registry::Mode::Scratch);
        if (!registry_) Fail("registry: " + error);
        cvhost::MachineOptions options;
        options.registry = registry_.get();
        options.driverEntry = DriverEntry;
        machine_ = std::make_unique<cvhost::Machine>(options);
        if (machine_->Load() != STATUS_SUCCESS) Fail("the driver did not load");
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        if (!plugged.ok) Fail(plugged.message);
        backend = std::make_shared<StampingBackend>();
        stack_ = AudioStack::Start(AudioSocketPath(dir_), ::geteuid(), backend, [](const std::string&) {}, error);
        if (!stack_) Fail("audio stack: " + error);
    }
    ~RunningMachine() {
        stack_.reset();
        machine_->Stop();
        machine_.reset();
        registry_.reset();
        std::filesystem::remove_all(dir_);
    }
    static RunningMachine& Get() {
        static RunningMachine machine;
        return machine;
    }
    const std::filesystem::path& RuntimeDir() const { return dir_; }

    // A client playing silence on "Corvel MK 1-2" at 48 kHz, 16 bits, stereo, with 10 ms periods, started.
    std::unique_ptr<AudioClient> StartStream() {
        ClientError error;
        std::unique_ptr<AudioClient> client = AudioClient::Connect(dir_, error);
        if (!client || !client->Claim({0, Direction::Playback, "Corvel MK 1-2"}, error) ||
            !client->Open({2, 16, 48000}, {2400, 480}, error) || !client->Start(error)) {
            Fail("stream: " + error.message);
        }
        return client;
    }

    std::shared_ptr<StampingBackend> backend;

private:
    [[noreturn]] static void Fail(const std::string& why) {
        std::cerr << "audio_stack_bench: " << why << "\n";
        std::abort();
    }
    std::filesystem::path dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
    std::unique_ptr<AudioStack> stack_;
};

void ReportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_us"] = at(0.50) / 1e3;
    state.counters["p99_us"] = at(0.99) / 1e3;
    state.counters["max_us"] = samples.back() / 1e3;
}

// A thread asleep in poll on an eventfd, woken by a write stamped just before it.
void BM_EventfdWakeup(benchmark::State& state) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<SteadyNanos> stamp{0};
    std::atomic<SteadyNanos> woke{0};
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        pollfd p{fd, POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&p, 1, 100) <= 0) continue;
            const SteadyNanos now = Now();
            std::uint64_t value = 0;
            if (::read(fd, &value, sizeof value) != sizeof value) continue;
            woke.store(now - stamp.load());
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sleeper is asleep again
        woke.store(0);
        stamp.store(Now());
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) != sizeof one) std::abort();
        while (woke.load() == 0) std::this_thread::yield();
        samples.push_back(static_cast<double>(woke.load()));
        state.SetIterationTime(static_cast<double>(woke.load()) / 1e9);
    }
    stop.store(true);
    sleeper.join();
    ::close(fd);
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_EventfdWakeup)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The client's poll on its connection, returning after a period's notification of the pin it plays.
void BM_NotificationToClientPoll(benchmark::State& state) {
    RunningMachine& machine = RunningMachine::Get();
    std::unique_ptr<AudioClient> client = machine.StartStream();
    std::vector<double> samples;
    ClientError error;
    SteadyNanos seen = machine.backend->lastNotify.load();
    for (auto _ : state) {
        SteadyNanos latency = 0;
        while (latency == 0) {
            pollfd p{client->PollFd(), POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) {
                state.SkipWithError("no position from the stack within a second");
                return;
            }
            const SteadyNanos now = Now();
            if (!client->Pump(error)) {
                state.SkipWithError(error.message.c_str());
                return;
            }
            const SteadyNanos stamped = machine.backend->lastNotify.load(std::memory_order_acquire);
            if (stamped != seen && stamped <= now) latency = now - stamped;
            seen = stamped;
        }
        samples.push_back(static_cast<double>(latency));
        state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    ReportPercentiles(state, samples);
}
BENCHMARK(BM_NotificationToClientPoll)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

constexpr double kStreamSeconds = 3.0;
constexpr std::uint32_t kBytesPerSecond = 48000 * 2 * 2;

// The machine's CPU share for one stereo 48 kHz stream: this process's CPU time while the stream plays, less the
// time of the idle machine over as long, in percent of one core.
void BM_MachineCpuPerStream(benchmark::State& state) {
    RunningMachine& machine = RunningMachine::Get();
    const auto span = std::chrono::duration<double>(kStreamSeconds);
    double idle = 0;
    double playing = 0;
    for (auto _ : state) {
        double before = CpuSeconds();
        std::this_thread::sleep_for(span);
        idle = CpuSeconds() - before;

        std::unique_ptr<AudioClient> client = machine.StartStream();
        ClientError error;
        std::vector<std::uint8_t> chunk(client->PeriodFrames() * 4, 0);
        std::uint64_t written = client->BufferFrames();
        before = CpuSeconds();
        const auto end = std::chrono::steady_clock::now() + span;
        // The client's part is what the plugin does: wait for a position, write the period freed.
        while (std::chrono::steady_clock::now() < end) {
            if (!client->WaitPosition(std::chrono::milliseconds(1000), error)) {
                state.SkipWithError(error.message.c_str());
                return;
            }
            while (written < client->Frames() + client->BufferFrames()) {
                client->CopyIn(written, chunk.data(), client->PeriodFrames());
                written += client->PeriodFrames();
            }
        }
        playing = CpuSeconds() - before;
    }
    state.counters["idle_machine_pct"] = 100.0 * idle / kStreamSeconds;
    state.counters["with_stream_pct"] = 100.0 * playing / kStreamSeconds;
    state.counters["per_stream_pct"] = 100.0 * (playing - idle) / kStreamSeconds;
}
BENCHMARK(BM_MachineCpuPerStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same second of bytes copied into a shared-memory mapping in 10 ms periods: the floor any path has to pay.
void BM_SharedMemoryCopyPerStreamSecond(benchmark::State& state) {
    const int fd = ::memfd_create("bench-ring", MFD_CLOEXEC);
    constexpr std::size_t kRing = kBytesPerSecond / 100 * 6;  // 60 ms
    if (fd < 0 || ::ftruncate(fd, kRing) != 0) std::abort();
    auto* ring = static_cast<std::uint8_t*>(::mmap(nullptr, kRing, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    std::vector<std::uint8_t> period(kBytesPerSecond / 100, 0x5A);
    for (auto _ : state) {
        std::size_t at = 0;
        for (int p = 0; p < 100; ++p) {
            std::memcpy(ring + at, period.data(), period.size());
            at = (at + period.size()) % kRing;
        }
        benchmark::DoNotOptimize(ring);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytesPerSecond);
    ::munmap(ring, kRing);
    ::close(fd);
}
BENCHMARK(BM_SharedMemoryCopyPerStreamSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cvaudio
