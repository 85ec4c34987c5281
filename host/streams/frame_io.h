// What a stream client moves its frames from or to: client frames exactly as the channel pair's conversion
// routines take them (interleaved, little-endian, 8-bit samples unsigned), so nothing between the file and the
// pair changes a bit.
#pragma once

#include "driver/core/audio_model/stream_format.h"

#include <cstdint>
#include <string>

namespace cvstream {

// Frames to play. Read on the stream's service thread at passive level, never inside the pump.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The format the frames come in: it opens the pair.
    virtual const corvelmk::StreamFormat& Format() const = 0;
    // Fills up to `frames` frames at `bytes`; the frames given, fewer only at the end. -1 and `error` when
    // reading failed.
    virtual std::int64_t Read(std::uint8_t* bytes, std::uint32_t frames, std::string& error) = 0;
};

// Frames recorded. Written on the stream's service thread at passive level.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual bool Write(const std::uint8_t* bytes, std::uint32_t frames, std::string& error) = 0;
    // Every frame is in; whatever the sink still holds goes out now.
    virtual bool Finish(std::string& error) = 0;
};

}  // namespace cvstream
