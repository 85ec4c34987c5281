// A client's cyclic buffer of the length it asked for, in front of a pin whose own buffer is another length (the
// driver's is fixed): the stack moves the samples between the two as the pin's position goes on.
//
// Both buffers are indexed by the stream's frame count since the last stop, each modulo its own length.
// Playback: the client writes its frames into the ring and commits how far it has written; the stack copies
// committed frames into the pin's buffer as soon as the pin has room for them (never over a frame the pin has
// not yet taken), and silence where nothing is committed yet, so a client that falls behind is heard as a gap,
// never as stale samples. Capture: the stack copies what the pin recorded into the ring as its position passes;
// the client commits how far it has read, so that the stack knows when the ring went over frames not yet read.
#pragma once

#include "host/audio/audio_format.h"
#include "host/unique_fd.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cvaudio {

// Why a client's commit of `frames` is refused ("" when it is taken): it goes back from `committed`; a playback
// commit reaches more than `bufferFrames` beyond `position` (frames the pin has moved), where it would have
// written over frames not yet played; a capture commit (how far the client has read) reaches beyond `position`,
// where nothing is recorded yet.
std::string CommitProblem(Direction direction, std::uint64_t frames, std::uint64_t committed, std::uint64_t position,
                          std::uint32_t bufferFrames);

class StagingRing {
public:
    // A ring of `ringFrames` frames of `format` in a memory file, in front of the pin buffer of `pinFrames`
    // frames in the memory file `pinFd`. The ring maps that file itself, so a pin whose card went away (and
    // whose own view of the buffer went with it) leaves the ring writing into memory that is still its own.
    // nullptr and `error` when no memory is had.
    static std::unique_ptr<StagingRing> Create(Direction direction, const PcmFormat& format, std::uint32_t ringFrames,
                                               int pinFd, std::uint32_t pinFrames, std::string& error);
    ~StagingRing();
    StagingRing(const StagingRing&) = delete;
    StagingRing& operator=(const StagingRing&) = delete;

    int Fd() const { return fd_.get(); }
    std::uint32_t Frames() const { return ringFrames_; }

    // The client has written (playback) or read (capture) up to `frames`; why not ("" when taken) as
    // CommitProblem says.
    std::string Commit(std::uint64_t frames, std::uint64_t position);
    std::uint64_t Committed() const { return committed_; }
    // Moves samples for a pin that has moved `position` frames since the last stop.
    void Move(std::uint64_t position);
    // The pin stopped: its count starts again at 0.
    void Reset();

private:
    StagingRing(Direction direction, const PcmFormat& format, std::uint32_t ringFrames, std::uint32_t pinFrames);
    static std::uint8_t* Map(int fd, std::size_t bytes, std::string& what);
    // Copies frames [from, to) of the stream between the ring and the pin, wrapping both.
    void Copy(std::uint64_t from, std::uint64_t to, bool intoPin);
    void Silence(std::uint64_t from, std::uint64_t to);

    const Direction direction_;
    const std::uint32_t frameBytes_;
    const std::uint8_t silence_;
    const std::uint32_t ringFrames_;
    const std::uint32_t pinFrames_;
    cvhost::UniqueFd fd_;
    std::uint8_t* ring_ = nullptr;
    std::uint8_t* pin_ = nullptr;

    std::uint64_t committed_ = 0;  // frames the client has written (playback) or read (capture)
    std::uint64_t copied_ = 0;     // playback: frames copied into the pin; capture: out of it
    std::uint64_t filled_ = 0;     // playback: frames of the pin's buffer written, samples or silence
};

}  // namespace cvaudio
