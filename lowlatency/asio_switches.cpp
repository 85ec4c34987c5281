// The buffer switches: the pending reads, the switch thread or the application's pump, the callback with its
// halves, output ready and the count; start and stop.
#include "lowlatency/asio_driver.h"

#include "lowlatency/asio_driver_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvasio {

using namespace detail;

// The caller holds io_. Ids are appended, so reads_ lists pending reads oldest first, and Pump and
// RunSwitches only ever take the front.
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

// Needs created buffers, and a second call while running returns true and keeps the first
// callback. With ownThread the link must have a wait handle, and the eventfd lets StopThread wake
// the thread out of poll.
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
        // Only the shortfall is submitted. Stopping leaves reads_ as it is, so ids from an earlier
        // run still count toward kPendingReads.
        while (reads_.size() < kPendingReads) {
            if (!SubmitReadLocked(error)) return false;
        }
    }
    {
        std::lock_guard lock(stats_);
        counter_ = SwitchCounter();
        threadError_.clear();
    }
    // The callback and the flags are set before the thread is created, and the thread reads them
    // from the start.
    callback_ = std::move(callback);
    stopping_ = false;
    running_ = true;
    if (ownThread) {
        thread_ = std::thread([this] { RunSwitches(); });
        scheduling_ = cvrealtime::RequestRealtime(thread_.native_handle(), cvrealtime::kClientPriority);
    } else {
        scheduling_ = {false, "the application pumps the buffer switches on its own thread"};
    }
    // The reads are already pending when the driver starts. If start fails, StopThread joins the
    // thread and clears running_.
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
    // Each failure records its text with Fail and returns false, which ends the loop of Pump or
    // RunSwitches.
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
    // The handle and the client value tell this client's notifications from any other bytes a read
    // returns.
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
    // Output ready is sent after every callback. A failure of either the replacement read or this
    // command ends the switches.
    if (!submitted || !Command(wire::kOutputReady, {}, 0, error)) {
        Fail(error.message);
        return false;
    }
    const std::int64_t returned = MonotonicNanos();
    std::lock_guard lock(stats_);
    // Only switches that went through are counted, timed from taking the reply to the reply of
    // output ready.
    counter_.Count(note->samplePosition, note->timeStamp, bufferSize_, note->sampleRate, began, returned);
    return true;
}

// Never waits. It handles the completed reads in submission order, stops at the first that is
// still pending and returns how many it handled. HandleRead replaces each one, so three done reads
// give 3 and leave the number pending as it was.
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
            // The bytes may already be there, so the front read is checked before poll would
            // block.
            ready = !reads_.empty() && link_->ReadDone(reads_.front());
        }
        if (!ready) {
            pollfd fds[2] = {{link_->WaitHandle(), POLLIN, 0}, {wake_, POLLIN, 0}};
            // An interrupted poll just goes round the loop again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                Fail(std::string("waiting for the driver: ") + std::strerror(errno));
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                // Draining the eventfd resets its counter, so a later poll does not return at
                // once.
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
    // stopping_ is set before the wake so that the thread sees it on waking. Without a thread
    // (switches pumped by the application), only running_ is cleared.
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
    // The thread is stopped even when the stop command fails; the return value says whether the
    // driver took it.
    const bool stopped = Command(wire::kStop, {}, 0, error).has_value();
    StopThread();
    return stopped;
}

}  // namespace cvasio
