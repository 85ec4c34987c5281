// The machine's streams: `stream play`, `stream record`, their status and cancel (host/stream_protocol.h), each
// a StreamClient on a card of the running driver, remembered by id until long after it ended.
#pragma once

#include "host/stream_service.h"
#include "host/streams/stream_client.h"

#include <cstdint>
#include <map>
#include <memory>

namespace cvstream {

// Streams the machine remembers for their status; ended ones are forgotten, oldest first, beyond this.
constexpr std::size_t kMaxStreamsKept = 64;

class MachineStreams final : public cvhost::StreamService {
public:
    ~MachineStreams() override;

    cvhost::Reply Answer(cvhost::Machine& machine, const cvhost::StreamRequest& request) override;
    void CloseAll() override;
    void CloseCard(int card, const std::string& why) override;
    bool Abandon(std::uint64_t id, const std::string& why) override;
    // Adds to each card's clientWake of `stats` how long its streams' threads took to wake after the block
    // service notified them (streams gone since included), then clears that when `reset`.
    void AddWakeLatency(bool reset, cvhost::MachineStats& stats);

private:
    cvhost::Reply Play(const cvhost::StreamRequest& request);
    cvhost::Reply Record(const cvhost::StreamRequest& request);
    cvhost::Reply Status(std::uint64_t id) const;
    cvhost::Reply Cancel(std::uint64_t id);
    // Forgets the oldest ended streams until there is room; false when every kept stream still runs.
    bool MakeRoom();

    cvhost::Reply Started(int card, std::unique_ptr<StreamClient> client);

    // A stream's client while its card is there; once the card has gone, only how the stream ended.
    struct Kept {
        int card = 0;
        std::unique_ptr<StreamClient> client;
        StreamProgress final;
        StreamProgress Progress() const { return client ? client->Progress() : final; }
        bool Ended() const { return Progress().state != StreamState::Running; }
    };
    // Keeps a stream's wake latency with its card before its client goes.
    void Retire(Kept& kept);

    std::map<std::uint64_t, Kept> streams_;
    std::map<int, cvwire::LatencyHistogram> retiredWakeLatency_;  // by card
    std::uint64_t nextId_ = 1;
};

}  // namespace cvstream
