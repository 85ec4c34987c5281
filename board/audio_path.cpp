/*
 * Moves one finished half ring of audio per MoveHalf call. It reads the enabled play channels from
 * bus memory, then renders the hardware inputs, with cables copying an output's previous half. The
 * mixer runs over planar copies of the inputs and playback, the inputs are written to the enabled
 * record areas, and the halves are counted. Last, it swaps the output buffers so previous_ holds
 * this half, and feeds that half to the captures. RenderInputs must run before the swap and
 * FeedCaptures after it.
 */
#include "board/audio_path.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace cvboard {
namespace {

constexpr std::uint64_t kWordBytes = 4;

// A bit test on the enable register; channels are below 32 here.
bool Enabled(std::uint32_t enableRegister, int channel) { return ((enableRegister >> channel) & 1u) != 0; }

}  // namespace

AudioPath::AudioPath(AudioState& state, Mixer& mixer, BusMemory* memory)
    : state_(state), mixer_(mixer), memory_(memory) {
    // Every pair starts with a signal, so inputs_[p] is never null where Spec() is called.
    for (std::unique_ptr<InputSignal>& input : inputs_) {
        std::string unused;
        input = InputSignal::Load(InputSourceSpec{}, unused);  // silence cannot fail
    }
}

std::unique_ptr<InputSignal> AudioPath::SetInput(int pair, std::unique_ptr<InputSignal> signal) {
    std::swap(inputs_[static_cast<std::size_t>(pair)], signal);
    return signal;
}

void AudioPath::AbandonCaptures(const std::string& why) {
    for (const Listener& listener : captures_) listener.capture->Abandon(why);
    captures_.clear();
}

std::uint64_t AudioPath::AreaAddress(const HalfRing& ring, std::uint32_t area) {
    // For example, area 33 (play channel 1) with L = 256 in half 1 starts at frame 33 * 256 + 128
    // = 8576, which is byte 34304 past busAddress.
    const std::uint64_t frame = std::uint64_t{area} * ring.ringFrames + std::uint64_t{ring.half} * (ring.ringFrames / 2);
    return ring.busAddress + frame * kWordBytes;
}

void AudioPath::MoveHalf(const HalfRing& ring) {
    const std::uint32_t frames = ring.ringFrames / 2;
    // A ring under 2 frames has no half to move; no buffer or counter is touched.
    if (frames == 0) return;
    // One scratch buffer of exactly one half's words, shared by the read and write of each
    // channel.
    words_.resize(frames);
    ReadPlayback(ring);
    RenderInputs(ring);  // cables hear the outputs' previous half
    Mix(frames);
    WriteRecord(ring);
    if (ring.idle) {
        ++state_.idleChunks;
    } else {
        ++state_.halves;
        if (!ring.run) ++state_.silentHalves;
    }
    // Captures and cables hear this half from now on.
    std::swap(previous_, outputs_);
    FeedCaptures();
}

void AudioPath::ReadPlayback(const HalfRing& ring) {
    const std::uint32_t frames = ring.ringFrames / 2;
    for (int c = 0; c < kPlaybackChannels; ++c) {
        std::vector<std::int32_t>& samples = playback_[static_cast<std::size_t>(c)];
        // Zeroed first, so a channel that is disabled or whose read fails plays silence.
        samples.assign(frames, 0);
        if (!ring.run || !Enabled(ring.playEnable, c)) continue;
        const std::uint64_t address = AreaAddress(ring, kPlayAreaBase + static_cast<std::uint32_t>(c));
        if (memory_ == nullptr || !memory_->Read(address, std::as_writable_bytes(std::span(words_)))) {
            ++state_.busErrors;
            state_.lastBusErrorAddress = address;
            continue;
        }
        ++state_.playReads;
        // Sign-extends each word's low 24 bits into a sample.
        std::transform(words_.begin(), words_.end(), samples.begin(), SampleFromWord);
    }
}

void AudioPath::RenderInputs(const HalfRing& ring) {
    const std::uint32_t frames = ring.ringFrames / 2;
    for (std::size_t p = 0; p < inputFrames_.size(); ++p) {
        StereoBlock& block = inputFrames_[p];
        block.assign(frames, StereoFrame{});
        const InputSourceSpec& spec = inputs_[p]->Spec();
        if (spec.kind == InputKind::Cable) {
            // The cable carries the output's previous half; after a change of ring length only what overlaps.
            const StereoBlock& played = previous_[static_cast<std::size_t>(spec.output)];
            // Until a half has been moved, previous_ is empty and the cable gives silence. A
            // shorter previous half leaves the tail silent.
            std::copy_n(played.begin(), std::min<std::size_t>(played.size(), frames), block.begin());
        } else {
            inputs_[p]->Render(block, ring.rate);
        }
    }
}

void AudioPath::Mix(std::uint32_t frames) {
    MixerBlock block;
    block.frames = frames;
    // Even channels take the left of input pair c / 2, odd ones the right. Playback is indexed the
    // same way, since both sets have 16 channels.
    for (std::size_t c = 0; c < inputChannels_.size(); ++c) {
        const StereoBlock& pair = inputFrames_[c / 2];
        std::vector<std::int32_t>& samples = inputChannels_[c];
        samples.resize(frames);
        if (c % 2 == 0) {
            std::transform(pair.begin(), pair.end(), samples.begin(), [](const StereoFrame& f) { return f.left; });
        } else {
            std::transform(pair.begin(), pair.end(), samples.begin(), [](const StereoFrame& f) { return f.right; });
        }
        block.inputs[c] = samples.data();
        block.playback[c] = playback_[c].data();
    }
    for (std::size_t side = 0; side < outputSides_.size(); ++side) {
        outputSides_[side].resize(frames);
        block.outputs[side] = outputSides_[side].data();
    }
    mixer_.Run(block);
    for (std::size_t o = 0; o < outputs_.size(); ++o) {
        const std::vector<std::int32_t>& left = outputSides_[2 * o];
        const std::vector<std::int32_t>& right = outputSides_[2 * o + 1];
        StereoBlock& out = outputs_[o];
        out.resize(frames);
        // Output o is put back together from mixer channels 2o (left) and 2o + 1 (right).
        for (std::size_t f = 0; f < frames; ++f) out[f] = {left[f], right[f]};
    }
}

bool AudioPath::InputsSound() const {
    return std::any_of(inputs_.begin(), inputs_.end(), [this](const std::unique_ptr<InputSignal>& input) {
        // Non-cable inputs sound unless they play only silence; a cable sounds if any frame of its
        // output's last half is not zero.
        if (input->Spec().kind != InputKind::Cable) return !input->PlaysOnlySilence();
        const StereoBlock& played = previous_[static_cast<std::size_t>(input->Spec().output)];
        return std::any_of(played.begin(), played.end(), [](const StereoFrame& f) { return f != StereoFrame{}; });
    });
}

void AudioPath::WriteRecord(const HalfRing& ring) {
    if (!ring.run) return;
    for (int c = 0; c < kInputChannels; ++c) {
        if (!Enabled(ring.recordEnable, c)) continue;
        const StereoBlock& block = inputFrames_[static_cast<std::size_t>(c / 2)];
        const bool left = c % 2 == 0;
        // Reuses words_, which holds exactly one half, for each enabled record channel in turn.
        std::transform(block.begin(), block.end(), words_.begin(),
                       [left](const StereoFrame& frame) { return WordFromSample(left ? frame.left : frame.right); });
        const std::uint64_t address = AreaAddress(ring, static_cast<std::uint32_t>(c));
        if (memory_ == nullptr || !memory_->Write(address, std::as_bytes(std::span(words_)))) {
            ++state_.busErrors;
            state_.lastBusErrorAddress = address;
            continue;
        }
        ++state_.recordWrites;
    }
}

void AudioPath::FeedCaptures() {
    // Returning true removes the listener. The skip is used up first. For example, with skip 300
    // and halves of 256, the first half is passed over entirely and the next gives Take its frames
    // from 44 on. A capture stays listed while Take returns false.
    std::erase_if(captures_, [this](Listener& listener) {
        const std::span<const StereoFrame> frames = previous_[static_cast<std::size_t>(listener.capture->Output())];
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(listener.skip, frames.size()));
        listener.skip -= skipped;
        if (skipped == frames.size()) return false;
        return listener.capture->Take(frames.subspan(skipped));
    });
}

}  // namespace cvboard
