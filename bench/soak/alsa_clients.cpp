// The ALSA path: one PCM of the corvelmk plugin per pair, opened through libasound with a configuration of the
// plugin's own kind, each played or recorded by a thread of its own with blocking reads and writes, as an ALSA
// program does. An xrun (-EPIPE) is counted and recovered from with snd_pcm_prepare.
#include "alsa/config_text.h"
#include "bench/soak/daemon_machine.h"
#include "bench/soak/soak_clients.h"

#ifdef CVMK_SOAK_ALSA_PLUGIN
#include <alsa/asoundlib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace cvsoak {
namespace {

// Periods of 1024 frames, four to the buffer: a common setting of ALSA programs.
constexpr snd_pcm_uframes_t kPeriod = 1024;
// Together with kPeriod this is the size Report prints. Open asks for it with the _near calls, so
// ALSA may settle on other sizes, and those are never read back. At 4 bytes per S16_LE stereo
// frame, a buffer of 4096 frames is 16384 bytes.
constexpr snd_pcm_uframes_t kBuffer = 4 * kPeriod;

// Each pair gets one Pcm. The calls must come in order: Start writes and loads the configuration,
// opens every PCM and starts the play threads; StartRecording later starts the record threads;
// Stop raises stop_, joins every thread and only then drops and closes each handle.
class AlsaClients final : public SoakClients {
public:
    AlsaClients(DaemonMachine& machine, const SoakOptions& options) : machine_(machine), options_(options) {}
    // Stop runs first so that every thread is joined and every handle closed before config_ is
    // freed, since the PCMs were opened against config_.
    ~AlsaClients() override {
        Stop();
        if (config_ != nullptr) snd_config_delete(config_);
    }

    bool Start(const std::vector<PairRef>& plays, const std::vector<PairRef>& records, double seconds,
               std::string& error) override {
        // The text names the plugin library once and then adds one pcm.soak_N entry per pair. With
        // two plays and one record, for example, the plays get soak_0 and soak_1 and the record
        // gets soak_2, because index runs across both lists in order.
        std::string text = "pcm_type.corvelmk {\n\tlib " + cvalsa::ConfigQuoted(CVMK_SOAK_ALSA_PLUGIN) + "\n}\n";
        int index = 0;
        for (const auto& [list, capture] : {std::pair{&plays, false}, std::pair{&records, true}}) {
            for (const PairRef& ref : *list) {
                auto pcm = std::make_unique<Pcm>();
                pcm->ref = ref;
                pcm->capture = capture;
                // Each Pcm gets a checker, but only the record PCMs' checkers are read, by
                // RecordChecks.
                pcm->checker = FrameChecker(ref.numbers);
                pcm->name = "soak_" + std::to_string(index++);
                text += "pcm." + pcm->name + " {\n\ttype corvelmk\n\tcard " + std::to_string(ref.card) + "\n\tpair " +
                        cvalsa::ConfigQuoted(ref.name) + "\n\tprefix " +
                        cvalsa::ConfigQuoted(machine_.Prefix().string()) + "\n}\n";
                (capture ? records_ : plays_).push_back(std::move(pcm));
            }
        }
        snd_input_t* input = nullptr;
        // snd_config_top makes an empty top node, and the text is fed from memory rather than from
        // a file.
        if (snd_config_top(&config_) < 0 || snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0) {
            error = "cannot make the ALSA configuration";
            return false;
        }
        const int loaded = snd_config_load(config_, input);
        // The input is closed whether or not the load worked.
        snd_input_close(input);
        if (loaded < 0) {
            error = std::string("the ALSA configuration does not load: ") + snd_strerror(loaded);
            return false;
        }
        // Each record thread checks this many frames and then stops. For example, 10 s at 48000 Hz
        // gives 480000.
        recordFrames_ = static_cast<std::uint64_t>(seconds * options_.rate);
        // Every PCM is opened before any thread starts. A failed open therefore returns with no
        // thread running, and Stop later closes the handles that did open.
        for (auto& list : {&plays_, &records_}) {
            for (auto& pcm : *list) {
                if (!Open(*pcm, error)) return false;
            }
        }
        // Only the play threads start here, so playback is already running when StartRecording
        // lets the captures listen.
        for (auto& pcm : plays_) pcm->thread = std::thread([this, p = pcm.get()] { Play(*p); });
        return true;
    }

    bool StartRecording(std::string&) override {
        for (auto& pcm : records_) pcm->thread = std::thread([this, p = pcm.get()] { Record(*p); });
        return true;
    }

    void Stop() override {
        // The flag is raised before joining so that each loop exits after its current read or
        // write. The join comes before the close, so no thread is left using a closed handle.
        stop_.store(true);
        for (auto& list : {&plays_, &records_}) {
            for (auto& pcm : *list) {
                if (pcm->thread.joinable()) pcm->thread.join();
                if (pcm->handle != nullptr) {
                    snd_pcm_drop(pcm->handle);
                    snd_pcm_close(pcm->handle);
                    pcm->handle = nullptr;
                }
            }
        }
    }

    std::vector<FrameCheck> RecordChecks() const override {
        std::vector<FrameCheck> checks;
        for (const auto& pcm : records_) checks.push_back(pcm->checker.Result());
        return checks;
    }

    ClientReport Report() const override {
        ClientReport report;
        std::uint64_t playXruns = 0, recordXruns = 0;
        for (const auto& list : {&plays_, &records_}) {
            for (const auto& pcm : *list) {
                (pcm->capture ? recordXruns : playXruns) += pcm->xruns;
                if (!pcm->error.empty()) {
                    ++report.faults;
                    report.text += "card " + std::to_string(pcm->ref.card) + ": " + pcm->ref.name +
                                   (pcm->capture ? " (capture)" : " (playback)") + ": " + pcm->error + "\n";
                }
            }
        }
        // Each xrun counts as a fault, as does each PCM whose thread ended with an error.
        report.faults += playXruns + recordXruns;
        report.text += "ALSA clients: periods of " + std::to_string(kPeriod) + " frames, buffers of " +
                       std::to_string(kBuffer) + "; xruns (-EPIPE) playback " + std::to_string(playXruns) +
                       ", capture " + std::to_string(recordXruns) + "\n";
        return report;
    }

private:
    struct Pcm {
        PairRef ref;
        bool capture = false;
        std::string name;
        snd_pcm_t* handle = nullptr;
        std::thread thread;
        std::uint64_t xruns = 0;
        std::string error;  // what ended its thread early
        FrameChecker checker;
    };

    bool Open(Pcm& pcm, std::string& error) {
        // The name is looked up in config_, not in the global configuration, so the soak_N entries
        // only exist here.
        int err = snd_pcm_open_lconf(&pcm.handle, pcm.name.c_str(),
                                     pcm.capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0, config_);
        if (err < 0) {
            pcm.handle = nullptr;
            error = pcm.ref.name + " of card " + std::to_string(pcm.ref.card) + ": " + snd_strerror(err);
            return false;
        }
        snd_pcm_hw_params_t* params = nullptr;
        // The parameters live on this function's stack and are freed when it returns.
        snd_pcm_hw_params_alloca(&params);
        snd_pcm_uframes_t buffer = kBuffer, period = kPeriod;
        err = snd_pcm_hw_params_any(pcm.handle, params);
        if (err >= 0) err = snd_pcm_hw_params_set_access(pcm.handle, params, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (err >= 0) err = snd_pcm_hw_params_set_format(pcm.handle, params, SND_PCM_FORMAT_S16_LE);
        if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm.handle, params, 2);
        if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm.handle, params, options_.rate, 0);
        if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(pcm.handle, params, &period, nullptr);
        if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm.handle, params, &buffer);
        if (err >= 0) err = snd_pcm_hw_params(pcm.handle, params);
        if (err < 0) {
            error = pcm.ref.name + " of card " + std::to_string(pcm.ref.card) + ": the hardware parameters: " +
                    snd_strerror(err);
            return false;
        }
        return true;
    }

    // An xrun is counted and the PCM prepared again; any other error ends the thread with its reason.
    bool Recover(Pcm& pcm, int err) {
        if (err == -EPIPE) {
            ++pcm.xruns;
            // After an xrun the PCM is prepared again, and the caller retries. If the prepare
            // itself fails, its error is stored instead.
            err = snd_pcm_prepare(pcm.handle);
            if (err >= 0) return true;
        }
        pcm.error = snd_strerror(err);
        return false;
    }

    void Play(Pcm& pcm) {
        std::vector<std::uint8_t> period(kPeriod * 4);
        std::uint64_t next = 0;
        while (!stop_.load() && next < pcm.ref.numbers.count) {
            // Period k carries the numbers that follow first by k times 1024. For example, when
            // next is 2048 the period starts at NumberAfter(first, 2048).
            WriteNumberedFrames(period.data(), NumberAfter(pcm.ref.numbers.first, next), kPeriod);
            std::size_t done = 0;
            // snd_pcm_writei may take part of a period. done tracks how much was written, so a
            // retry after recovery resumes from the first unwritten frame of the same period.
            while (done < kPeriod && !stop_.load()) {
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm.handle, period.data() + 4 * done, kPeriod - done);
                if (n < 0) {
                    if (!Recover(pcm, static_cast<int>(n))) return;
                    continue;
                }
                done += static_cast<std::size_t>(n);
            }
            next += kPeriod;
        }
    }

    void Record(Pcm& pcm) {
        std::vector<std::uint8_t> period(kPeriod * 4);
        std::uint64_t heard = 0;
        while (!stop_.load() && heard < recordFrames_) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm.handle, period.data(), kPeriod);
            if (n < 0) {
                if (!Recover(pcm, static_cast<int>(n))) return;
                continue;
            }
            // The last read is clipped so that exactly recordFrames_ frames are checked. For
            // example, 480000 frames is 468 full periods (479232 frames), so the final read of
            // 1024 frames contributes only 768.
            const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), recordFrames_ - heard));
            pcm.checker.HearBytes(period.data(), take);
            heard += take;
        }
    }

    DaemonMachine& machine_;
    SoakOptions options_;
    snd_config_t* config_ = nullptr;
    // The Pcms are held by unique_ptr, so the raw pointers handed to the threads keep pointing at
    // the same objects.
    std::vector<std::unique_ptr<Pcm>> plays_, records_;
    std::uint64_t recordFrames_ = 0;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<SoakClients> MakeAlsaClients(DaemonMachine& machine, const SoakOptions& options) {
    return std::make_unique<AlsaClients>(machine, options);
}

}  // namespace cvsoak

#else

namespace cvsoak {

// Without the plugin path this build has no ALSA path, and the factory returns nullptr.
std::unique_ptr<SoakClients> MakeAlsaClients(DaemonMachine&, const SoakOptions&) { return nullptr; }

}  // namespace cvsoak

#endif
