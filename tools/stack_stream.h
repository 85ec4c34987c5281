// `stream play` and `stream record` through the machine's audio stack, as an application of the operating system
// plays and records: the device of the pair's name and card, a pin with the file's format, the samples through its
// cyclic buffer. The stream commands take this way whenever the stack offers the device, and the channel pairs'
// direct way (the machine's stream jobs) otherwise.
#pragma once

#include "host/audio/client/audio_client.h"
#include "tools/command_context.h"

#include <memory>
#include <optional>
#include <string>

namespace cvtools {

// The device `pair` of `card` in `direction` as the machine's stack offers it, claimed.
struct StackDevice {
    std::unique_ptr<cvaudio::AudioClient> client;  // null: the stack does not offer it (or no machine answers)
    cvaudio::DeviceInfo device;
    std::optional<int> failed;                     // the exit code when the stack offers it but refused the claim
};
StackDevice ClaimStackDevice(CommandContext& context, int card, const std::string& pair, cvaudio::Direction direction);

// Plays the WAV file `file` (integer PCM, 8-32 bit, 1-8 channels) to its end through `client`'s device; prints
// `what` with the frames played, then the pin's xruns ("xruns: N (client C, machine M)"); with `strict` any xrun
// fails the command. The exit code.
int PlayThroughStack(CommandContext& context, cvaudio::AudioClient& client, const std::string& file,
                     const std::string& what, bool strict);
// Records `seconds` of stereo `bits`-bit samples from `client`'s device into the WAV file `file`, at 48000 Hz or
// the nearest rate of the device's window; prints `what` with the frames recorded and the pin's xruns as a play
// does. The exit code.
int RecordThroughStack(CommandContext& context, StackDevice& device, const std::string& file, double seconds, int bits,
                       const std::string& what, bool strict);

}  // namespace cvtools
