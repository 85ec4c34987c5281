// How often a pin overtook its client, counted once per episode: from the moment the pin passes the client until
// the client is ahead again. Playback: the pin took frames the client had not committed (they went out as a gap).
// Capture: the pin recorded over frames the client had not read (they are lost). A client that stays behind is
// one xrun however long it stays; one that catches up and falls behind again is a second.
#pragma once

#include "host/audio/audio_format.h"

#include <cstdint>

namespace cvaudio {

class XrunCount {
public:
    // The pin has moved `position` frames since the last stop; the client has committed (playback) or read
    // (capture) `client` frames of a buffer of `bufferFrames`. True when this begins a new xrun.
    bool Observe(Direction direction, std::uint64_t position, std::uint64_t client, std::uint32_t bufferFrames) {
        // Capture: frame f is recorded over once the pin reaches f plus a buffer.
        const std::uint64_t limit = direction == Direction::Playback ? client : client + bufferFrames;
        if (position > limit && !behind_) {
            behind_ = true;
            ++count_;
            return true;
        }
        // Level with the pin is not yet ahead of it: the next frame it moves is still the client's gap.
        if (position < limit) behind_ = false;
        return false;
    }
    // The pin stopped: position and client both start again at 0, level.
    void Restart() { behind_ = false; }
    std::uint64_t Count() const { return count_; }

private:
    bool behind_ = false;
    std::uint64_t count_ = 0;
};

}  // namespace cvaudio
