/*
 * Puts a client's ring of its own length in front of a pin buffer of another length, both mapped
 * from memory files. Create makes the ring as a memory file, maps it and the pin's file, and fills
 * the ring with silence. Commit advances the client's mark only when CommitProblem finds nothing
 * wrong. Move is called with each new pin position and copies samples (capture: pin to ring;
 * playback: ring to pin, with silence ahead). Reset sets all three counters back when the pin's
 * count restarts.
 */
#include "host/audio/staging_ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvaudio {

// Appends the system's error text to `what`, so the caller puts its own prefix there first.
std::uint8_t* StagingRing::Map(int fd, std::size_t bytes, std::string& what) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) return static_cast<std::uint8_t*>(mapped);
    what += std::strerror(errno);
    return nullptr;
}

std::unique_ptr<StagingRing> StagingRing::Create(Direction direction, const PcmFormat& format,
                                                 std::uint32_t ringFrames, int pinFd, std::uint32_t pinFrames,
                                                 std::string& error) {
    // A buffer of no frames would make the modulo in Copy and Silence divide by zero.
    if (ringFrames == 0 || pinFrames == 0 || pinFd < 0) {
        error = "a ring or pin buffer of no frames";
        return nullptr;
    }
    std::unique_ptr<StagingRing> ring(new StagingRing(direction, format, ringFrames, pinFrames));
    const std::size_t bytes = std::size_t{ringFrames} * ring->frameBytes_;
    ring->fd_ = cvhost::UniqueFd(::memfd_create("corvelmk-stream-ring", MFD_CLOEXEC));
    if (!ring->fd_ || ::ftruncate(ring->fd_.get(), static_cast<off_t>(bytes)) != 0) {
        error = std::string("no memory for the stream's ring: ") + std::strerror(errno);
        return nullptr;
    }
    // Each failed return leaves the destructor to unmap whatever was already mapped, since it only
    // unmaps pointers that are set.
    error = "cannot map the stream's ring: ";
    if ((ring->ring_ = Map(ring->fd_.get(), bytes, error)) == nullptr) return nullptr;
    error = "cannot map the pin's buffer: ";
    if ((ring->pin_ = Map(pinFd, std::size_t{pinFrames} * ring->frameBytes_, error)) == nullptr) return nullptr;
    error.clear();
    // Unsigned 8-bit samples are silent at 0x80, every other width at 0.
    std::memset(ring->ring_, ring->silence_, bytes);
    return ring;
}

StagingRing::StagingRing(Direction direction, const PcmFormat& format, std::uint32_t ringFrames,
                         std::uint32_t pinFrames)
    : direction_(direction), frameBytes_(format.FrameBytes()), silence_(format.bits == 8 ? 0x80 : 0),
      ringFrames_(ringFrames), pinFrames_(pinFrames) {}

StagingRing::~StagingRing() {
    if (ring_ != nullptr) ::munmap(ring_, std::size_t{ringFrames_} * frameBytes_);
    if (pin_ != nullptr) ::munmap(pin_, std::size_t{pinFrames_} * frameBytes_);
}

std::string CommitProblem(Direction direction, std::uint64_t frames, std::uint64_t committed, std::uint64_t position,
                          std::uint32_t bufferFrames) {
    if (frames < committed) {
        return "a commit of " + std::to_string(frames) + " frames after one of " + std::to_string(committed);
    }
    if (direction == Direction::Capture && frames > position) {
        return "a capture commit of " + std::to_string(frames) + " frames is beyond the position " +
               std::to_string(position) + ": those frames are not recorded yet";
    }
    // Commit passes the ring's length here, so a playback client may write up to one whole ring
    // beyond the pin's position.
    if (direction == Direction::Playback && frames > position + bufferFrames) {
        return "a commit of " + std::to_string(frames) + " frames is more than the buffer's " +
               std::to_string(bufferFrames) + " beyond the position " + std::to_string(position);
    }
    return "";
}

std::string StagingRing::Commit(std::uint64_t frames, std::uint64_t position) {
    std::string problem = CommitProblem(direction_, frames, committed_, position, ringFrames_);
    if (problem.empty()) committed_ = frames;
    return problem;
}

void StagingRing::Move(std::uint64_t position) {
    if (direction_ == Direction::Capture) {
        // What the pin recorded over since it was last read is gone: at most its buffer is still there.
        const std::uint64_t from = std::max(copied_, position > pinFrames_ ? position - pinFrames_ : 0);
        if (from < position) Copy(from, position, false);
        copied_ = std::max(copied_, position);
        return;
    }
    // The pin has taken every frame before `position`: the buffer holds room up to a whole buffer beyond it.
    const std::uint64_t room = position + pinFrames_;
    const std::uint64_t from = std::max(copied_, position);
    const std::uint64_t to = std::min(committed_, room);
    if (from < to) {
        Copy(from, to, true);
        copied_ = to;
    }
    // Starting at filled_ keeps silence already written from being written again; a later commit
    // overwrites it with samples through Copy from copied_.
    const std::uint64_t quiet = std::max({filled_, copied_, position});
    if (quiet < room) Silence(quiet, room);
    filled_ = std::max(filled_, room);
}

void StagingRing::Reset() {
    // Only the counters restart; both buffers keep their old bytes until Move writes them again.
    committed_ = copied_ = filled_ = 0;
}

void StagingRing::Copy(std::uint64_t from, std::uint64_t to, bool intoPin) {
    while (from < to) {
        // Ring and pin wrap at different lengths, so each run stops at whichever wraps first.
        const std::uint64_t ringAt = from % ringFrames_, pinAt = from % pinFrames_;
        const std::uint64_t run = std::min({to - from, ringFrames_ - ringAt, pinFrames_ - pinAt});
        std::uint8_t* ring = ring_ + ringAt * frameBytes_;
        std::uint8_t* pin = pin_ + pinAt * frameBytes_;
        std::memcpy(intoPin ? pin : ring, intoPin ? ring : pin, run * frameBytes_);
        from += run;
    }
}

void StagingRing::Silence(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        // Only the pin's buffer gets silence; the ring is untouched.
        const std::uint64_t pinAt = from % pinFrames_;
        const std::uint64_t run = std::min(to - from, pinFrames_ - pinAt);
        std::memset(pin_ + pinAt * frameBytes_, silence_, run * frameBytes_);
        from += run;
    }
}

}  // namespace cvaudio
