/*
 * Runs the audio socket's server. Start makes the listening socket and a quit eventfd, then starts
 * a thread in AcceptLoop that waits on both and hands each connection to Accept. Accept checks the
 * peer's uid, joins finished client threads, enforces kMaxAudioClients and starts one thread per
 * client; that thread runs an AudioSession, which is given the quit eventfd to watch. mutex_
 * guards clients_, live_ and each Client's done flag, and clientsChanged_ wakes WaitUntilNoClients
 * each time a client thread finishes. The destructor writes the quit eventfd and then joins every
 * thread.
 */
#include "host/audio/audio_stack.h"

#include "host/audio/audio_session.h"
#include "host/audio/audio_wire.h"
#include "host/socket_io.h"
#include "os/realtime/realtime_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvaudio {
namespace {

// Reads errno when called, so it must run before anything else can change errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sends one error frame, of kind List, to a peer that is then dropped; the one-second timeouts
// bound how long a peer that does not read can hold up the accepting thread.
void Refuse(int fd, int code, const std::string& reason) {
    const std::vector<std::uint8_t> frame = EncodeError(FrameKind::List, code, reason);
    std::string ignored;  // the peer is turned away either way
    cvhost::SetTimeouts(fd, 1000, ignored);
    cvhost::WriteAll(fd, {reinterpret_cast<const char*>(frame.data()), frame.size()}, ignored);
}

}  // namespace

AudioStack::AudioStack(std::filesystem::path path, uid_t allowedUid, std::shared_ptr<AudioBackend> backend, Log log)
    : path_(std::move(path)), allowedUid_(allowedUid), devices_(std::move(backend)), log_(std::move(log)) {}

std::unique_ptr<AudioStack> AudioStack::Start(const std::filesystem::path& socketPath, uid_t allowedUid,
                                              std::shared_ptr<AudioBackend> backend, Log log, std::string& error) {
    cvhost::UniqueFd fd = cvhost::ListenPrivate(socketPath, error);
    if (!fd) return nullptr;
    cvhost::UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    if (!quit) {
        error = ErrnoText("cannot make the audio stack's stop event");
        ::unlink(socketPath.c_str());
        return nullptr;
    }
    std::unique_ptr<AudioStack> stack(new AudioStack(socketPath, allowedUid, std::move(backend), std::move(log)));
    stack->listen_ = std::move(fd);
    stack->quit_ = std::move(quit);
    try {
        stack->acceptor_ = std::thread([s = stack.get()] { s->AcceptLoop(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the audio stack's thread: ") + e.what();
        // The stack is dropped here: its destructor finds no acceptor to join and, since listen_
        // is set, unlinks the socket.
        return nullptr;
    }
    return stack;
}

AudioStack::~AudioStack() {
    if (quit_) {
        const std::uint64_t one = 1;
        if (::write(quit_.get(), &one, sizeof one) < 0) log_(ErrnoText("cannot stop the audio clients"));
    }
    if (acceptor_.joinable()) acceptor_.join();
    // The clients are taken out under the lock but joined outside it, because each client thread
    // takes mutex_ as its last step and would block on a held lock. std::list::swap keeps the
    // elements in place, so the references the threads hold stay valid. The acceptor is already
    // joined, so no client can be added meanwhile.
    std::list<Client> clients;
    {
        const std::lock_guard hold(mutex_);
        clients.swap(clients_);
    }
    for (Client& client : clients) client.thread.join();
    if (listen_) ::unlink(path_.c_str());
}

std::size_t AudioStack::Clients() const {
    const std::lock_guard hold(mutex_);
    // live_ counts threads still serving; clients_ may also hold finished ones not yet reaped.
    return live_;
}

bool AudioStack::WaitUntilNoClients(std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    // The predicate guards against spurious wakeups; wait_for returns its last value, so false
    // means clients remained when the time ran out.
    return clientsChanged_.wait_for(hold, timeout, [&] { return live_ == 0; });
}

void AudioStack::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log_(ErrnoText("the audio stack stops accepting"));
            return;
        }
        // The quit event is checked first, so stopping wins even while a connection is waiting.
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) Accept();
    }
}

void AudioStack::Accept() {
    cvhost::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // These errors mean the peer left or the call was interrupted before the connection was
        // taken; they are not logged.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) log_(ErrnoText("audio: accept failed"));
        return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // A failed lookup or a short ucred is refused just like a foreign uid.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != allowedUid_) {
        Refuse(fd.get(), -EACCES, "the audio stack serves only its own user");
        return;
    }
    const std::lock_guard hold(mutex_);
    // Finished threads are joined first, so that their slots count as free in the limit below.
    ReapLocked();
    if (live_ >= kMaxAudioClients) {
        Refuse(fd.get(), -EUSERS, "the audio stack serves " + std::to_string(kMaxAudioClients) + " clients at most");
        return;
    }
    Client& client = clients_.emplace_back();
    // live_ rises before the thread starts and falls as the thread's last step, so Clients()
    // counts a session until its pin is closed and its device given back.
    ++live_;
    auto session = std::make_shared<AudioSession>(devices_, std::move(fd), log_);
    try {
        // The lambda keeps a reference to its list element. This is valid because std::list never
        // moves elements, and only ReapLocked erases them, once done is set and the thread is
        // joined.
        client.thread = std::thread([this, session, &client]() mutable {
            // The session moves the client's ring into the pin as the pin's position goes on: an audio thread.
            const cvrealtime::Outcome scheduling = cvrealtime::RequestRealtimeForThisThread(cvrealtime::kClientPriority);
            // exchange lets only the first refused thread log; nothing is logged while
            // RealtimeDisabled() is true.
            if (!scheduling.granted && !cvrealtime::RealtimeDisabled() && !realtimeRefusalLogged_.exchange(true)) {
                log_("audio: client sessions: " + scheduling.message);
            }
            session->Run(quit_.get());
            session.reset();  // the pin is closed and the device given back before the client counts as gone
            const std::lock_guard again(mutex_);
            client.done = true;
            --live_;
            clientsChanged_.notify_all();
        });
    } catch (const std::system_error& e) {
        log_(std::string("audio: a client is not served: ") + e.what());
        // The lock is still held, so the new client is the last element; it is removed and its
        // count undone.
        clients_.pop_back();
        --live_;
    }
}

void AudioStack::ReapLocked() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->done) {
            it->thread.join();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace cvaudio
