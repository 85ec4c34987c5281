// A recording of one of the card's outputs into a 24-bit stereo WAV file, for an exact number of frames of
// sample time. The card hands it each half ring's frames under its lock; those only join a queue, and a thread
// of the capture's own writes them to the file, so a slow disk never holds the card up. Every failure (the
// file cannot be written, the writer falls too far behind, the capture is cancelled or its board goes) ends the
// capture with a message in its status; the file then holds the frames written so far.
#pragma once

#include "board/audio_frames.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace cvboard {

// The longest capture, in seconds of sample time.
constexpr double kMaxCaptureSeconds = 3600.0;
// Frames the queue may hold before the capture gives up on its writer (about 87 s at 96 kHz; 64 MiB).
constexpr std::size_t kMaxQueuedCaptureFrames = std::size_t{8} << 20;

struct CaptureStatus {
    enum class State { Running, Done, Failed };
    State state = State::Running;
    int output = 0;
    std::filesystem::path path;
    std::uint32_t rate = 0;
    std::uint64_t wanted = 0;   // frames asked for
    std::uint64_t taken = 0;    // frames the card has handed over
    std::uint64_t written = 0;  // frames in the file
    std::string error;          // Failed: why
};

const char* CaptureStateName(CaptureStatus::State state);

class OutputCapture {
public:
    // Creates `path` (replacing a file there) as a 24-bit stereo WAV at `rate` Hz and starts the writer.
    // nullptr and `error` when `frames` is 0 or the file cannot be created.
    static std::shared_ptr<OutputCapture> Start(int output, const std::filesystem::path& path, std::uint64_t frames,
                                                std::uint32_t rate, std::string& error);
    // Abandons a capture that is still running, then waits for the writer.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    int Output() const { return output_; }

    // The card's side: the output's next frames, of which the capture keeps what it still wants. True once it
    // has all it wants or has ended; the card then stops handing it frames.
    bool Take(std::span<const StereoFrame> frames);

    // Ends a running capture as failed with `why`; the file is closed with what it has. Nothing for one that
    // has ended.
    void Abandon(const std::string& why);

    CaptureStatus Status() const;
    // Waits until the capture is done or has failed, and its file is closed.
    CaptureStatus Wait() const;

private:
    struct Sink;
    OutputCapture(int output, std::unique_ptr<Sink> sink, const std::filesystem::path& path, std::uint64_t frames,
                  std::uint32_t rate);
    void Write();
    // Ends taking; mutex_ held.
    void FailLocked(const std::string& why);

    const int output_;
    std::unique_ptr<Sink> sink_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    CaptureStatus status_;
    StereoBlock queue_;
    bool taking_ = true;  // the card may still hand frames over
    bool closed_ = false; // the writer has closed the file; status_ is final
    std::thread writer_;
};

}  // namespace cvboard
