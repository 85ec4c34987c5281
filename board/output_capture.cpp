/*
 * Records one card output into a 24-bit stereo WAV: the card thread's Take appends frames to
 * queue_ under mutex_, and the writer thread started by Start drains it into the file through
 * libsndfile. The condition variable changed_ wakes the writer on new frames or when taking ends,
 * and wakes Wait once closed_ is set. Taking ends when every wanted frame is taken or FailLocked
 * runs; the writer then empties the queue, closes the file and settles the state. FailLocked
 * changes the state only while it is Running, so the first reason given is the one kept.
 */
#include "board/output_capture.h"

#include "board/user_file.h"

#include <sndfile.h>

#include <algorithm>
#include <vector>

namespace cvboard {

struct OutputCapture::Sink {
    SNDFILE* file = nullptr;
};

const char* CaptureStateName(CaptureStatus::State state) {
    switch (state) {
    case CaptureStatus::State::Running:
        return "running";
    case CaptureStatus::State::Done:
        return "done";
    case CaptureStatus::State::Failed:
        return "failed";
    }
    return "?";
}

// The writer gets a raw pointer; it stays valid because the destructor joins the thread before any
// member is destroyed. With SF_TRUE, sf_close also closes the descriptor from OpenUserFile.
std::shared_ptr<OutputCapture> OutputCapture::Start(int output, const std::filesystem::path& path,
                                                    std::uint64_t frames, std::uint32_t rate, std::string& error) {
    if (frames == 0) {
        error = "a capture needs at least one frame";
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    const int fd = OpenUserFile(path, UserFileMode::Write, error);
    if (fd < 0) return nullptr;
    auto sink = std::make_unique<Sink>();
    sink->file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sink->file == nullptr) {
        error = "cannot create " + path.string() + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    std::shared_ptr<OutputCapture> capture(new OutputCapture(output, std::move(sink), path, frames, rate));
    capture->writer_ = std::thread([raw = capture.get()] { raw->Write(); });
    return capture;
}

OutputCapture::OutputCapture(int output, std::unique_ptr<Sink> sink, const std::filesystem::path& path,
                             std::uint64_t frames, std::uint32_t rate)
    : output_(output), sink_(std::move(sink)) {
    status_.output = output;
    status_.path = path;
    status_.rate = rate;
    status_.wanted = frames;
}

OutputCapture::~OutputCapture() {
    Abandon("the capture was dropped before it was complete");
    if (writer_.joinable()) writer_.join();
}

// The card gets true back whenever it should stop, including after a failure. Only what is still
// wanted is kept: with 1000 wanted, 900 taken and a block of 256, 100 frames join the queue,
// taking_ turns false and the call returns true. A full queue fails the capture instead of making
// the card wait for the disk.
bool OutputCapture::Take(std::span<const StereoFrame> frames) {
    std::lock_guard lock(mutex_);
    if (!taking_) return true;
    const std::uint64_t missing = status_.wanted - status_.taken;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(missing, frames.size()));
    if (queue_.size() + count > kMaxQueuedCaptureFrames) {
        FailLocked("the file is written more slowly than the output plays; " + std::to_string(queue_.size()) +
                   " frames were waiting");
        return true;
    }
    queue_.insert(queue_.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(count));
    status_.taken += count;
    if (status_.taken == status_.wanted) taking_ = false;
    changed_.notify_all();
    return !taking_;
}

// Once taking has ended, whether complete or failed, this does nothing; so the destructor leaves a
// complete capture's Done alone.
void OutputCapture::Abandon(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (taking_) FailLocked(why);
}

// Clearing taking_ is what lets the writer leave its loop once the queue is empty.
void OutputCapture::FailLocked(const std::string& why) {
    taking_ = false;
    if (status_.state == CaptureStatus::State::Running) {
        status_.state = CaptureStatus::State::Failed;
        status_.error = why;
    }
    changed_.notify_all();
}

CaptureStatus OutputCapture::Status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

// The wait is on closed_, not on the state, so the returned status is final and the file is
// closed.
CaptureStatus OutputCapture::Wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
    return status_;
}

void OutputCapture::Write() {
    std::vector<int> words;
    StereoBlock batch;
    bool writeFailed = false;
    std::unique_lock lock(mutex_);
    while (true) {
        // The loop ends only when taking has ended and the queue is empty, so frames queued before
        // a failure or the end are still written.
        changed_.wait(lock, [this] { return !queue_.empty() || !taking_; });
        if (queue_.empty()) break;  // not taking and nothing left
        // Swapping lets the file be written without mutex_ held, so Take never waits on the disk.
        batch.swap(queue_);
        queue_.clear();
        lock.unlock();
        // Frames taken before the capture ended still go to the file; after a write error nothing does.
        sf_count_t put = 0;
        std::string trouble;
        if (!writeFailed) {
            words.resize(batch.size() * 2);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                // The file's 24-bit samples are the top bits of the 32-bit values it is given.
                words[2 * i] = static_cast<int>(static_cast<std::uint32_t>(batch[i].left) << 8);
                words[2 * i + 1] = static_cast<int>(static_cast<std::uint32_t>(batch[i].right) << 8);
            }
            put = sf_writef_int(sink_->file, words.data(), static_cast<sf_count_t>(batch.size()));
            if (put != static_cast<sf_count_t>(batch.size())) {
                trouble = sf_strerror(sink_->file);
                writeFailed = true;
            }
        }
        lock.lock();
        // written counts the frames libsndfile accepted, including those of a batch it only partly
        // wrote.
        status_.written += static_cast<std::uint64_t>(std::max<sf_count_t>(put, 0));
        if (!trouble.empty()) FailLocked("cannot write " + status_.path.string() + ": " + trouble);
        batch.clear();
    }
    lock.unlock();
    // The file is closed without the lock held; closed_ is set only after the state is settled, so
    // Wait never returns Running.
    const int closeError = sf_close(sink_->file);
    sink_->file = nullptr;
    lock.lock();
    if (closeError != 0 && status_.state == CaptureStatus::State::Running) {
        status_.state = CaptureStatus::State::Failed;
        status_.error = "cannot finish " + status_.path.string() + ": " + sf_error_number(closeError);
    }
    // A capture still Running here took every wanted frame and wrote and closed its file without
    // error.
    if (status_.state == CaptureStatus::State::Running) status_.state = CaptureStatus::State::Done;
    closed_ = true;
    changed_.notify_all();
}

}  // namespace cvboard
