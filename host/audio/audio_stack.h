// The machine's audio stack, as the operating system's audio service is to the wave filters: it serves the
// devices of a backend (audio_backend.h) to client processes over "<runtime>/audio.sock" (audio_wire.h),
// private to its user (mode 0600, each peer's credentials checked). Each connection is an AudioSession on a
// thread of its own.
//
// At most kMaxAudioClients connections are served at once; one beyond, or a peer of another user, gets an error
// frame (-EUSERS, -EACCES) and is closed.
#pragma once

#include "host/audio/audio_backend.h"
#include "host/audio/audio_devices.h"
#include "host/unique_fd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cvaudio {

inline constexpr std::size_t kMaxAudioClients = 64;

class AudioStack {
public:
    using Log = std::function<void(const std::string&)>;

    // Listens on `socketPath` for `allowedUid`; `backend` may be null (no devices). nullptr and `error` when the
    // socket or the accepting thread cannot be made.
    static std::unique_ptr<AudioStack> Start(const std::filesystem::path& socketPath, uid_t allowedUid,
                                             std::shared_ptr<AudioBackend> backend, Log log, std::string& error);
    // Disconnects every client (closing their pins) and removes the socket.
    ~AudioStack();
    AudioStack(const AudioStack&) = delete;
    AudioStack& operator=(const AudioStack&) = delete;

    const std::filesystem::path& SocketPath() const { return path_; }
    std::size_t Clients() const;
    std::size_t OpenPins() const { return devices_.OpenPins(); }
    // The devices' xruns for the machine's statistics (AudioDevices::Counts); `reset` clears them.
    std::vector<PinCounts> Counts(bool reset) { return devices_.Counts(reset); }
    // Waits until no client is connected; false when `timeout` passed first.
    bool WaitUntilNoClients(std::chrono::milliseconds timeout);

private:
    struct Client {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    AudioStack(std::filesystem::path path, uid_t allowedUid, std::shared_ptr<AudioBackend> backend, Log log);
    void AcceptLoop();
    void Accept();
    // Joins the threads of clients that have gone.
    void ReapLocked();

    std::filesystem::path path_;
    uid_t allowedUid_;
    AudioDevices devices_;
    Log log_;
    cvhost::UniqueFd listen_, quit_;
    std::atomic<bool> realtimeRefusalLogged_{false};  // one line in the log, not one per client

    mutable std::mutex mutex_;
    std::condition_variable clientsChanged_;
    std::list<Client> clients_;
    std::size_t live_ = 0;
    std::thread acceptor_;
};

}  // namespace cvaudio
