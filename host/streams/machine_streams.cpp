/*
 * Answers the stream requests by checking each play or record request against the named card,
 * pair, file and format, then keeping a StreamClient in a map by id; status and cancel look the id
 * up there. Ids count up from 1 and are never reused, so the map's order is also age order, which
 * MakeRoom relies on. When a card goes, its clients are destroyed but each stream's final progress
 * stays, and its wake latency moves to a per-card histogram. That way status still answers and
 * statistics still count them.
 */
#include "host/streams/machine_streams.h"

#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_section.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

#include <cmath>
#include <memory>

namespace cvstream {
namespace {

using cvhost::Reply;
using cvhost::ReplyKind;

// The rate a recording takes when the card's clock has none yet.
constexpr ULONG kDefaultRecordRate = 48000;

// Both helpers end the text with a newline, the form every reply's text takes in this file.
Reply Invalid(const std::string& why) { return {ReplyKind::Invalid, why + "\n"}; }
Reply Failed(const std::string& why) { return {ReplyKind::Failed, why + "\n"}; }

// The card and pair a play or record request names, or the invalid reply that says why not.
struct Target {
    corvelmk::CardContext* card = nullptr;
    corvelmk::ChannelPair* pair = nullptr;
    std::optional<Reply> refusal;
};

// Any refusal leaves the pair null; a missing card also leaves the card null.
Target FindTarget(const cvhost::StreamRequest& request, LONG direction) {
    Target target;
    target.card = FindCard(request.card);
    if (target.card == nullptr) {
        // No started card of that number is the machine's state (exit 1); a pair name the card does not have is a
        // wrong word of the request (exit 2).
        target.refusal = Failed("card " + std::to_string(request.card) + " is not a started card of this machine");
        return target;
    }
    target.pair = FindPair(*target.card, direction, request.pair);
    if (target.pair == nullptr) {
        // A name the card has in the other direction gets its own message. Only an unknown name
        // lists the pairs the card does have in the asked direction.
        const LONG other = direction == corvelmk::kPairPlay ? corvelmk::kPairRecord : corvelmk::kPairPlay;
        const std::string of = " of card " + std::to_string(request.card);
        target.refusal = FindPair(*target.card, other, request.pair) != nullptr
                             ? Invalid(request.pair + of + " is a " +
                                       (direction == corvelmk::kPairPlay ? "record pair: it does not play"
                                                                         : "play pair: it does not record"))
                             : Invalid("no pair" + of + " is named \"" + request.pair + "\"; its " +
                                       (direction == corvelmk::kPairPlay ? "play" : "record") + " pairs are " +
                                       PairNames(*target.card, direction));
    }
    return target;
}

}  // namespace

// Clearing the map destroys every client, and a client's destructor closes its pair and stops its
// thread.
MachineStreams::~MachineStreams() { CloseAll(); }

Reply MachineStreams::Answer(cvhost::Machine& machine, const cvhost::StreamRequest& request) {
    (void)machine;  // the cards are the loaded driver's
    switch (request.action) {
    case cvhost::StreamRequest::Action::Play:
        return Play(request);
    case cvhost::StreamRequest::Action::Record:
        return Record(request);
    case cvhost::StreamRequest::Action::Status:
        return Status(request.id);
    case cvhost::StreamRequest::Action::Cancel:
        return Cancel(request.id);
    }
    return Invalid("unknown stream request");
}

void MachineStreams::CloseAll() { streams_.clear(); }

void MachineStreams::CloseCard(int card, const std::string& why) {
    for (auto& [id, kept] : streams_) {
        if (kept.card != card || !kept.client) continue;
        kept.client->Close(why);
        // Progress is read after Close, so the kept final is Failed with `why`, unless the stream
        // had already ended, whose state End leaves as it was.
        kept.final = kept.client->Progress();
        Retire(kept);
        kept.client.reset();  // it holds the card's pair, which goes with the card
    }
}

bool MachineStreams::Abandon(std::uint64_t id, const std::string& why) {
    const auto it = streams_.find(id);
    // A stream whose client is gone keeps a final that is never Running, because Close always ends
    // a running stream. So Ended is true for it, and Close below never runs on a null client.
    if (it == streams_.end() || it->second.Ended()) return false;
    it->second.client->Close(why);
    return true;
}

Reply MachineStreams::Play(const cvhost::StreamRequest& request) {
    Target target = FindTarget(request, corvelmk::kPairPlay);
    if (target.refusal) return *target.refusal;
    std::string error;
    // A file that cannot be read or played is a request that failed, as for every command that takes a file.
    std::unique_ptr<WavFileSource> source = WavFileSource::Open(request.path, error);
    // Checks run in this order: target, file, format, ring, room, then opening. MakeRoom comes
    // last before opening, so a client is made only when there is a place to keep it.
    if (!source) return Failed(error);
    if (std::string problem = FormatProblem(*target.pair, source->Format()); !problem.empty()) {
        return Failed(request.path + ": " + problem);
    }
    if (std::string problem = RingProblem(*target.pair, source->Format()); !problem.empty()) {
        return Failed(request.pair + " of card " + std::to_string(request.card) + " cannot open: " + problem);
    }
    if (!MakeRoom()) return Failed(std::to_string(kMaxStreamsKept) + " streams are running already");
    OpenFailure failure;
    std::unique_ptr<StreamClient> client = StreamClient::Play(*target.card, *target.pair, std::move(source), failure);
    if (!client) return Failed(request.pair + " did not open: " + failure.message);
    return Started(request.card, std::move(client));
}

Reply MachineStreams::Record(const cvhost::StreamRequest& request) {
    Target target = FindTarget(request, corvelmk::kPairRecord);
    if (target.refusal) return *target.refusal;
    // A recording runs at the card's rate; a card whose clock has none yet gets the common studio rate.
    ULONG rate = corvelmk::CurrentClockRate(*target.card);
    if (rate == 0) rate = kDefaultRecordRate;
    // A recording is always stereo, at the request's sample width.
    const corvelmk::StreamFormat format = PcmFormat(2, static_cast<std::uint32_t>(request.bits), rate);
    // Unlike Play, a format problem here is Invalid, because the width came from the request's
    // words, not from a file.
    if (std::string problem = FormatProblem(*target.pair, format); !problem.empty()) return Invalid(problem);
    if (std::string problem = RingProblem(*target.pair, format); !problem.empty()) {
        return Failed(request.pair + " of card " + std::to_string(request.card) + " cannot open: " + problem);
    }
    // For example, 0.5 s at 48000 gives 24000 frames, and 0.00001 s gives 0.48, which rounds to 0
    // and is refused. The negated comparison below also refuses NaN.
    const double frames = std::round(request.seconds * rate);
    if (!(frames >= 1)) return Invalid("a recording lasts at least one frame");
    if (!MakeRoom()) return Failed(std::to_string(kMaxStreamsKept) + " streams are running already");
    std::string error;
    std::unique_ptr<WavFileSink> sink = WavFileSink::Create(request.path, format, error);
    if (!sink) return Failed(error);
    OpenFailure failure;
    std::unique_ptr<StreamClient> client = StreamClient::Record(*target.card, *target.pair, format, std::move(sink),
                                                                static_cast<std::uint64_t>(frames), failure);
    if (!client) return Failed(request.pair + " did not open: " + failure.message);
    return Started(request.card, std::move(client));
}

Reply MachineStreams::Started(int card, std::unique_ptr<StreamClient> client) {
    // Post-increment, so the first stream is 1; an id is never handed out twice.
    const std::uint64_t id = nextId_++;
    streams_[id] = Kept{card, std::move(client), {}};
    return {ReplyKind::Ok, std::to_string(id) + "\n"};
}

Reply MachineStreams::Status(std::uint64_t id) const {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return Invalid("there is no stream " + std::to_string(id));
    const StreamProgress progress = it->second.Progress();
    switch (progress.state) {
    case StreamState::Running:
        return {ReplyKind::Ok,
                "running " + std::to_string(progress.frames) + " " + std::to_string(progress.wanted) + "\n"};
    case StreamState::Done:
        return {ReplyKind::Ok, "done " + std::to_string(progress.frames) + "\n"};
    case StreamState::Failed:
        // Failed falls out of the switch into a Failed reply that carries the frames moved and the
        // error.
        break;
    }
    return Failed("stream " + std::to_string(id) + " failed after " + std::to_string(progress.frames) +
                  " frames: " + progress.error);
}

Reply MachineStreams::Cancel(std::uint64_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return Invalid("there is no stream " + std::to_string(id));
    // Cancelling an ended stream fails rather than being invalid, because the id is a real one.
    if (it->second.Ended()) return Failed("stream " + std::to_string(id) + " has ended already");
    it->second.client->Close("cancelled");
    return {ReplyKind::Ok, "stream " + std::to_string(id) + " cancelled\n"};
}

bool MachineStreams::MakeRoom() {
    // The loop condition rechecks the size on every step, so erasing stops as soon as one place is
    // free. Walking from the lowest id removes the oldest ended streams first. For example, with
    // 64 kept, ids 1-3 running and 4 ended, only 4 goes.
    for (auto it = streams_.begin(); streams_.size() >= kMaxStreamsKept && it != streams_.end();) {
        if (!it->second.Ended()) {
            ++it;
            continue;
        }
        Retire(it->second);
        it = streams_.erase(it);
    }
    return streams_.size() < kMaxStreamsKept;
}

void MachineStreams::Retire(Kept& kept) {
    // A stream already retired by CloseCard has no client, so erasing it later adds nothing and
    // its latency is not counted twice.
    if (kept.client) retiredWakeLatency_[kept.card].Add(kept.client->WakeLatency());
}

void MachineStreams::AddWakeLatency(bool reset, cvhost::MachineStats& stats) {
    // Only cards already in stats.cards get a clientWake entry, so this runs after the card
    // statistics have been collected.
    for (const cvhost::CardStats& card : stats.cards) {
        cvwire::LatencyHistogram& latency = stats.clientWake[card.card];
        if (const auto retired = retiredWakeLatency_.find(card.card); retired != retiredWakeLatency_.end()) {
            latency.Add(retired->second);
        }
        for (const auto& [id, kept] : streams_) {
            if (kept.card == card.card && kept.client) latency.Add(kept.client->WakeLatency());
        }
    }
    // A reset clears both the retired histograms and each live client's, so the next collection
    // starts from zero.
    if (!reset) return;
    retiredWakeLatency_.clear();
    for (auto& [id, kept] : streams_) {
        if (kept.client) kept.client->ClearWakeLatency();
    }
}

}  // namespace cvstream
