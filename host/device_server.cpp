/*
 * Serves kernel devices to other processes through one AF_UNIX listening socket per served name.
 * One accept thread polls a wake-up pipe plus every listener. Serve, Withdraw and the destructor
 * change listeners_ under mutex_ and write to the pipe, so the poll restarts with the new set.
 * Each permitted client gets a Connection whose reader thread opens a kernel file and turns wire
 * frames into kernel requests. Replies go out inline, or through the connection's outbox thread
 * when they complete elsewhere. Connections, per-process counts and finished threads all live
 * under mutex_, and the last connection of a process drops its user mappings.
 */
#include "host/device_server.h"

#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/base/status.h"
#include "driver/platform/mm/user_mapping.h"
#include "host/device_events.h"
#include "host/device_wire.h"
#include "host/socket_io.h"
#include "shared/le.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace cvhost {

namespace {

// A client that does not take a reply within this long is disconnected rather than allowed to hold the
// thread that completed its request.
constexpr int kSendTimeoutMs = 5'000;

// Must run right after the failing call, before anything else can overwrite errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loops because a stream send may take only part of the frame. EINTR retries; any other error, or
// a send of zero bytes, is a failure. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE in
// this process.
bool SendFull(int fd, const std::vector<std::uint8_t>& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t put = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

// One listening socket: the name clients use, the kernel path each accepted connection opens, and
// the socket file that Withdraw and the destructor unlink.
struct DeviceServer::Listener {
    std::string name;
    std::string kernelPath;
    std::filesystem::path socketPath;
    UniqueFd fd;
};

// Replies a connection may have waiting for its client to read them.
constexpr std::size_t kMaxQueuedReplies = 4096;

// One accepted client. The connections_ map, its reader thread and the completion and event
// callbacks hold it through shared_ptr, so it stays alive while replies are still being queued.
struct DeviceServer::Connection {
    UniqueFd fd;
    std::string kernelPath;
    ucred peer{};  // the client process, checked when its connection was accepted
    std::thread thread;
    std::mutex writeMutex;

    // Replies travel whole and in one piece, a passed descriptor attached to the first byte; a failed write ends
    // the connection.
    void Send(const DeviceReply& reply, int passed = -1) {
        // Encoding happens outside the lock; writeMutex only keeps frames from different senders
        // from interleaving on the stream.
        const auto frame = EncodeReply(reply);
        std::lock_guard lock(writeMutex);
        std::string error;
        const bool sent = passed >= 0 ? SendWithFd(fd.get(), frame, passed, error) : SendFull(fd.get(), frame);
        // Shutting down instead of closing lets the reader thread see the stream end and run its
        // cleanup, while the descriptor stays valid for the other holders.
        if (!sent) ::shutdown(fd.get(), SHUT_RDWR);
    }

    // Replies of requests that complete on another thread (a driver's worker, a DPC's completion, an event) go out
    // from the connection's own sender thread: a client that stops reading blocks that thread, never the driver's.
    void SendLater(DeviceReply reply, UniqueFd passed = {}) {
        std::lock_guard lock(outboxMutex);
        // Once CloseOutbox or the overflow cut-off has closed the outbox, later replies are
        // dropped without notice.
        if (outboxClosed) return;
        if (outbox.size() >= kMaxQueuedReplies) {
            // A client that asks and asks without reading its answers is cut off rather than held in memory.
            outboxClosed = true;
            ::shutdown(fd.get(), SHUT_RDWR);
            return;
        }
        outbox.push_back({std::move(reply), std::move(passed)});
        // The sender thread starts lazily, with the first deferred reply, so a connection that
        // only gets inline replies never starts one.
        if (!sender.joinable()) sender = std::thread([this] { SendQueued(); });
        outboxReady.notify_one();
    }
    // Ends the sender once it has sent what is queued (the socket is shut down first, so a blocked send returns).
    void CloseOutbox() {
        {
            std::lock_guard lock(outboxMutex);
            outboxClosed = true;
        }
        outboxReady.notify_one();
        if (sender.joinable()) sender.join();
    }

private:
    struct Queued {
        DeviceReply reply;
        UniqueFd passed;
    };
    void SendQueued() {
        for (;;) {
            std::unique_lock lock(outboxMutex);
            // Wakes on a new reply or on close. The next line returns only when the queue is
            // empty, so replies queued before CloseOutbox are still attempted.
            outboxReady.wait(lock, [this] { return outboxClosed || !outbox.empty(); });
            if (outbox.empty()) return;
            Queued next = std::move(outbox.front());
            outbox.pop_front();
            // Unlocking before the send keeps SendLater callers on driver threads from waiting
            // behind a slow client.
            lock.unlock();
            // `next` holds the passed descriptor until the send has finished.
            Send(next.reply, next.passed ? next.passed.get() : -1);
        }
    }
    std::mutex outboxMutex;
    std::condition_variable outboxReady;
    std::deque<Queued> outbox;
    bool outboxClosed = false;
    std::thread sender;
};

namespace {

// Callers make sure offset + 8 bytes exist, either through the request's shape check or by an
// explicit size test.
std::uint64_t U64At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return cvwire::LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + offset, 8));
}

}  // namespace

std::unique_ptr<DeviceServer> DeviceServer::Start(std::filesystem::path runtimeDir, uid_t allowedUid, Log log,
                                                  std::string& error) {
    int pipeFds[2];
    // Both ends are non-blocking: Wake cannot block on a full pipe, and the accept loop's drain
    // stops once the pipe is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = ErrnoText("cannot make the device server's wake-up pipe");
        return nullptr;
    }
    std::unique_ptr<DeviceServer> server(new DeviceServer(cvkernel::Kernel::current(), std::move(runtimeDir),
                                                          allowedUid, std::move(log), UniqueFd(pipeFds[0]),
                                                          UniqueFd(pipeFds[1])));
    // The acceptor gets a raw pointer; the destructor joins it before any member goes away.
    server->acceptor_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
    return server;
}

DeviceServer::DeviceServer(cvkernel::Kernel& kernel, std::filesystem::path runtimeDir, uid_t allowedUid, Log log,
                           UniqueFd wakeRead, UniqueFd wakeWrite)
    : kernel_(kernel),
      runtimeDir_(std::move(runtimeDir)), allowedUid_(allowedUid), log_(std::move(log)),
      wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

// The order matters. The acceptor stops first so no connection is added. Then every client socket
// is shut and each reader is awaited until it removes itself. Its thread is joined next, and only
// then are the socket files unlinked.
DeviceServer::~DeviceServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    Wake();
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::unique_lock lock(mutex_);
        // Each reader sees its stream end and runs cleanup and close of its file.
        for (auto& [key, connection] : connections_) ::shutdown(connection->fd.get(), SHUT_RDWR);
        // The wait releases mutex_, which each RunConnection needs to erase itself.
        connectionsChanged_.wait(lock, [this] { return connections_.empty(); });
    }
    // Every reader moves its own thread into finished_ before erasing itself, so this joins all of
    // them.
    for (std::thread& thread : finished_) thread.join();
    for (auto& [key, listener] : listeners_) ::unlink(listener->socketPath.c_str());
}

void DeviceServer::Wake() {
    const char byte = 1;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
}

bool DeviceServer::Serve(const std::string& name, const std::string& kernelPath, std::string& error) {
    // Listeners are keyed by canonical path, so names differing only in case or alias prefix share
    // one listener.
    const std::string key = CanonicalDevicePath(name);
    {
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(key);
        if (found != listeners_.end() && found->second->kernelPath == kernelPath) return true;
    }
    // A name that now stands for another device (a card alias after a replug) is served afresh.
    Withdraw(name);
    auto listener = std::make_unique<Listener>();
    listener->name = name;
    listener->kernelPath = kernelPath;
    // The file name is a hash of the canonical name, so serving the same name again reuses the
    // same path.
    listener->socketPath = DeviceSocketPath(runtimeDir_, name);
    listener->fd = ListenPrivate(listener->socketPath, error);
    if (!listener->fd) return false;
    {
        std::lock_guard lock(mutex_);
        listeners_.emplace(key, std::move(listener));
    }
    // Makes the accept loop rebuild its poll set so the new listener is polled.
    Wake();
    return true;
}

// The listener goes to retired_ instead of being destroyed, because the accept thread may still be
// polling its descriptor. AcceptLoop clears retired_ at the start of its next round.
void DeviceServer::Withdraw(const std::string& name) {
    std::unique_ptr<Listener> gone;
    {
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(CanonicalDevicePath(name));
        if (found == listeners_.end()) return;
        gone = std::move(found->second);
        listeners_.erase(found);
        ::unlink(gone->socketPath.c_str());
        // The accept loop may be polling this very descriptor: it closes only once the loop has moved on.
        ::shutdown(gone->fd.get(), SHUT_RDWR);
    }
    Wake();
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(gone));
}

// Every served name missing from the new list is withdrawn first, then each pair is served. A pair
// already served with the same kernel path returns early, so its listener stays untouched. Errors
// of several failed pairs are joined with "; ".
bool DeviceServer::ServeOnly(const std::vector<std::pair<std::string, std::string>>& devices, std::string& error) {
    std::vector<std::string> keep;
    // Canonical keys, to compare with the keys of listeners_.
    for (const auto& device : devices) keep.push_back(CanonicalDevicePath(device.first));
    std::vector<std::string> withdraw;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, listener] : listeners_) {
            if (std::find(keep.begin(), keep.end(), key) == keep.end()) withdraw.push_back(listener->name);
        }
    }
    for (const std::string& name : withdraw) Withdraw(name);
    bool ok = true;
    for (const auto& [name, kernelPath] : devices) {
        std::string one;
        if (!Serve(name, kernelPath, one)) {
            error += (error.empty() ? "" : "; ") + one;
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> DeviceServer::Served() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    // Gives the names as first served, in the map's canonical-key order.
    for (const auto& [key, listener] : listeners_) paths.push_back(listener->name);
    return paths;
}

std::size_t DeviceServer::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::size_t DeviceServer::ConnectionsOf(pid_t pid) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(pid);
    // Entries are erased when their count reaches zero, so a missing pid means 0.
    return it == peers_.end() ? 0 : it->second;
}

void DeviceServer::PeerConnected(pid_t pid) {
    std::lock_guard lock(mutex_);
    // Called only after a successful open, so only connections with a file object are counted.
    ++peers_[pid];
}

void DeviceServer::PeerDisconnected(pid_t pid) {
    {
        std::lock_guard lock(mutex_);
        const auto it = peers_.find(pid);
        // Returns while the process still has a connection; a pid that was never counted also
        // returns here.
        if (it == peers_.end() || --it->second > 0) return;
        peers_.erase(it);
    }
    // The process has no way left to use or unmap what was mapped for it: as far as the kernel knows, it exited.
    const std::size_t dropped = kernel_.io().userMappings().processExited(static_cast<ULONG>(pid));
    if (dropped > 0) {
        log_("process " + std::to_string(pid) + " left " + std::to_string(dropped) + " mapping(s); dropped");
    }
}

// The reply starts as kStatusNotMapped, and only a found window or mapping turns it into success.
// Input bytes 0–7 hold the user address. For a register write, bytes 8–11 hold the value; the
// shape check fixes that input at 12 bytes.
DeviceReply DeviceServer::AnswerMappingRequest(pid_t pid, const DeviceRequest& request) {
    DeviceReply reply{request.id, kStatusNotMapped, 0, {}};
    cvkernel::UserMappings& mappings = kernel_.io().userMappings();
    const auto process = static_cast<ULONG>(pid);
    const std::uint64_t address = U64At(request.input, 0);
    switch (request.major) {
        case kWireMappedRegisterRead:
            if (const auto value = mappings.readWindow(process, address)) {
                // A register read answers 4 bytes, and information says 4.
                reply.output.resize(4);
                cvwire::StoreU32(std::span<std::uint8_t, 4>(reply.output.data(), 4), *value);
                reply.status = 0;
                reply.information = 4;
            }
            break;
        case kWireMappedRegisterWrite: {
            const std::uint32_t value = cvwire::LoadU32(std::span<const std::uint8_t, 4>(request.input.data() + 8, 4));
            if (mappings.writeWindow(process, address, value)) reply.status = 0;
            break;
        }
        default:
            // Only kWireMappingQuery reaches this branch; it answers the mapping's length in 8
            // bytes.
            if (const auto mapping = mappings.find(process, address)) {
                if (mapping->fd >= 0) ::close(mapping->fd);
                reply.output.resize(8);
                cvwire::StoreU64(std::span<std::uint8_t, 8>(reply.output.data(), 8), mapping->length);
                reply.status = 0;
                reply.information = 8;
            }
            break;
    }
    return reply;
}

// Looks up memory mapped for this process from input bytes 0–7. On success, the reply holds the
// mapping's user address at offset 0 and its length at offset 8, and `memory` takes the descriptor
// to pass. A miss, or a mapping without a descriptor, leaves `memory` empty and the status
// kStatusNotMapped.
DeviceReply DeviceServer::AnswerMemoryShare(pid_t pid, const DeviceRequest& request, UniqueFd& memory) {
    DeviceReply reply{request.id, kStatusNotMapped, 0, {}};
    const auto mapping =
        kernel_.io().userMappings().findMemoryHolding(static_cast<ULONG>(pid), U64At(request.input, 0));
    if (!mapping || mapping->fd < 0) return reply;
    memory.reset(mapping->fd);
    reply.output.resize(kMappingShareReplyBytes);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(reply.output.data(), 8), mapping->userAddress);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(reply.output.data() + 8, 8), mapping->length);
    reply.status = 0;
    reply.information = kMappingShareReplyBytes;
    return reply;
}

void DeviceServer::WaitUntilNoConnections() {
    std::unique_lock lock(mutex_);
    connectionsChanged_.wait(lock, [this] { return connections_.empty(); });
}

void DeviceServer::AcceptLoop() {
    while (true) {
        // The wake pipe is always at index 0, and polled[i] matches fds[i + 1].
        std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}};
        std::vector<const Listener*> polled;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Listeners withdrawn before this round are no longer polled, so they can close now.
            retired_.clear();
            for (const auto& [key, listener] : listeners_) {
                fds.push_back({listener->fd.get(), POLLIN, 0});
                // These raw pointers are used after the lock is dropped. A withdrawn listener
                // stays alive in retired_ until the next round clears it.
                polled.push_back(listener.get());
            }
        }
        // The infinite timeout means only a client or a Wake ends the wait.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR) {
                log_(ErrnoText("device server cannot wait for clients"));
                return;
            }
            continue;
        }
        if (fds[0].revents != 0) {
            std::array<char, 64> drain;
            while (::read(wakeRead_.get(), drain.data(), drain.size()) > 0) {
            }
            // Accepts are skipped this round; poll is level-triggered, so a listener that is still
            // readable fires again on the next poll.
            continue;  // the set of listeners may have changed
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // A withdrawn listener's shut-down socket can also report readiness. The accept
            // failure that follows is among the errors Accept does not log.
            if (fds[i + 1].revents != 0) Accept(*polled[i]);
        }
    }
}

void DeviceServer::Accept(const Listener& listener) {
    // Without SOCK_NONBLOCK the socket blocks, and the send timeout set below bounds that.
    UniqueFd fd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // Expected or transient failures stay quiet; any other is logged, and the loop goes on
        // either way.
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED && errno != EINVAL) {
            log_(ErrnoText("device server cannot accept a client of " + listener.kernelPath));
        }
        return;
    }
    // With 5000 ms this is {5 s, 0 µs}.
    const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(fd);
    connection->kernelPath = listener.kernelPath;
    // A peer of another user, and a connection beyond the limit, is refused here without a thread of its own:
    // its create's status, then the end of the connection.
    ucred& peer = connection->peer;
    socklen_t length = sizeof peer;
    // A short credential struct is refused too. The refusal has id 0, the frame a client reads as
    // its create status.
    if (::getsockopt(connection->fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        log_(ErrnoText("cannot read a device client's credentials; refused"));
        connection->Send({0, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED), 0, {}});
        // `connection` holds the only reference, so it and its socket go away on return.
        return;
    }
    if (peer.uid != allowedUid_) {
        log_("refused a client of uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
             ") on " + connection->kernelPath);
        connection->Send({0, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED), 0, {}});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Every connection served is the one allowed user's.
        if (connections_.size() >= kMaxDeviceConnections) {
            log_("refused a client (pid " + std::to_string(peer.pid) + ") on " + connection->kernelPath + ": " +
                 std::to_string(kMaxDeviceConnections) + " device files are open already");
            connection->Send({0, static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES), 0, {}});
            return;
        }
    }
    std::vector<std::thread> ended;
    std::unique_lock lock(mutex_);
    // Threads of connections that have ended are joined here, so a long-running machine does not collect them.
    ended.swap(finished_);
    lock.unlock();
    for (std::thread& thread : ended) thread.join();
    lock.lock();
    // The map keeps the Connection alive while its reader runs; RunConnection erases it at its
    // end.
    connections_.emplace(connection.get(), connection);
    // The thread object is assigned while mutex_ is held. RunConnection's final move of
    // connection->thread takes mutex_, so it always sees the assigned thread.
    connection->thread = std::thread([this, connection] { RunConnection(connection); });
}

void DeviceServer::RunConnection(const std::shared_ptr<Connection>& connection) {
    const int fd = connection->fd.get();
    // Accept refused any other user's client before this thread started.
    const ucred peer = connection->peer;
    PFILE_OBJECT file = nullptr;
    const NTSTATUS created =
        cvkernel::OpenFile(connection->kernelPath, {static_cast<ULONG>(peer.pid), UserMode}, &file);
    if (file != nullptr) PeerConnected(peer.pid);
    // The create status goes out even on failure; with no file the loop is skipped and the
    // connection ends.
    connection->Send({0, static_cast<std::uint32_t>(created), 0, {}});

    StreamReader reader(fd);
    std::shared_ptr<FileEvents> events;  // once the client first waits for an event
    cvkernel::UserMappings& mappings = kernel_.io().userMappings();
    const auto process = static_cast<ULONG>(peer.pid);
    while (file != nullptr) {
        std::array<std::uint8_t, kRequestHeaderBytes> head;
        if (!reader.Read(head.data(), head.size())) break;
        std::string error;
        auto header = ParseRequestHeader(head, error);
        if (!header) {
            log_("device client on " + connection->kernelPath + " sent a broken request: " + error);
            break;
        }
        std::vector<std::uint8_t> body(header->BodyBytes());
        if (!reader.Read(body.data(), body.size())) break;
        // Descriptors go from the machine to its clients only.
        if (reader.HasFds()) {
            log_("device client on " + connection->kernelPath + " passed a descriptor; disconnected");
            break;
        }
        DeviceRequest request = CompleteRequest(std::move(*header), body);
        // Mapping requests are answered on this thread right away and never reach the driver.
        if (request.major == kWireMappingShare) {
            UniqueFd memory;
            DeviceReply reply = AnswerMemoryShare(peer.pid, request, memory);
            connection->Send(reply, memory ? memory.get() : -1);
            continue;
        }
        if (request.major == kWireMappedRegisterRead || request.major == kWireMappedRegisterWrite ||
            request.major == kWireMappingQuery) {
            connection->Send(AnswerMappingRequest(peer.pid, request));
            continue;
        }
        if (request.major == kWireEventWait) {
            // The first wait on this file registers the event listener; later waits only add
            // another waiting id.
            if (!events) {
                // Events are reported on a physical device; a file on a device without one has none to wait for.
                const PDEVICE_OBJECT bottom = cvkernel::StackBottom(file->DeviceObject);
                if (bottom == nullptr || kernel_.io().pdoDescription(bottom) == nullptr) {
                    connection->Send({request.id, kStatusNoEvents, 0, {}});
                    continue;
                }
                // Event replies go through SendLater because Deliver runs on whichever thread
                // raises the event.
                events = std::make_shared<FileEvents>(
                    [connection](const DeviceReply& reply) { connection->SendLater(reply); });
                kernel_.io().targetEvents().listen(
                    file, bottom, [events](const cvkernel::TargetEvent& event) { events->Deliver(event); });
            }
            events->Wait(request.id);
            continue;
        }
        // The buffers move out before `request` is copied into the completion below, so that copy
        // does not duplicate them.
        std::vector<std::uint8_t> input = std::move(request.input);
        std::vector<std::uint8_t> output = std::move(request.output);
        // The completion may run on another thread after this loop has moved on or ended, so it
        // holds the connection and the request by value.
        auto answer = [this, connection, request, &mappings, process](const cvkernel::RequestResult& result) {
            DeviceReply reply{request.id, static_cast<std::uint32_t>(result.status),
                              static_cast<std::uint64_t>(result.information),
                              ReturnedOutput(request, result.information, result.output)};
            // A buffer mapped into the caller travels as its memory file; its length is the kernel's to say.
            UniqueFd passed;
            // Only a successful buffer allocation whose output holds kBufferAddressOffset + 8
            // bytes gets its memory file attached.
            if (request.major == kWireDeviceControl && request.controlCode == kCodeBufferAllocate &&
                NT_SUCCESS(static_cast<NTSTATUS>(result.status)) &&
                reply.output.size() >= kBufferAddressOffset + 8) {
                const auto mapping = mappings.find(process, U64At(reply.output, kBufferAddressOffset));
                if (mapping && mapping->kind == cvkernel::UserMappingKind::Memory) passed.reset(mapping->fd);
                if (!passed) log_("no memory file for the buffer just mapped into process " + std::to_string(process));
            }
            connection->SendLater(std::move(reply), std::move(passed));
        };
        switch (request.major) {
            case kWireRead:
                cvkernel::SubmitRead(file, request.outputLength, answer);
                break;
            case kWireWrite:
                cvkernel::SubmitWrite(file, input, answer);
                break;
            default:
                // This branch covers device control. When the client carried no output bytes, the
                // buffer is zero-filled to outputLength for the driver to write into.
                if (output.empty()) output.assign(request.outputLength, 0);
                cvkernel::SubmitDeviceControl(file, request.controlCode, input, std::move(output), answer);
                break;
        }
    }
    if (events) {
        // The event listener is removed before the file is closed.
        kernel_.io().targetEvents().stopListening(file);
        events->Close();
    }
    if (file != nullptr) {
        cvkernel::CloseFile(file);
        PeerDisconnected(peer.pid);
    }

    ::shutdown(fd, SHUT_RDWR);
    connection->CloseOutbox();
    std::lock_guard lock(mutex_);
    // A thread cannot join itself, so it parks itself here for Accept or the destructor to join.
    finished_.push_back(std::move(connection->thread));
    connections_.erase(connection.get());
    // Wakes the destructor and WaitUntilNoConnections, which both wait for an empty map.
    connectionsChanged_.notify_all();
}

}  // namespace cvhost
