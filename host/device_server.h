// The machine's devices as seen from other processes: every device link and device interface the machine
// serves is a private AF_UNIX stream socket in the runtime folder (see DeviceSocketPath).
//
// One connection is one file object. On connect the server checks the peer's credentials and sends the create
// request for it (the requestor is the peer's process); the first frame the client receives is a reply with
// id 0 and the create's status (STATUS_ACCESS_DENIED for a peer of another user, after which the connection is
// closed). Then every request frame (device_wire.h) becomes a request on that file, and its reply goes back
// when the request completes, so a read can stay pending while control requests go on. Disconnecting sends
// cleanup, then close; the close waits until every request on the file is over.
//
// Memory the driver maps into a caller: a successful DMA buffer allocation's reply carries the buffer's memory
// file (device_wire.h), which the client maps itself, and so does the reply to a memory share, for memory a
// driver mapped in answer to any other request (the low-latency device's info block and rings); register windows are reached through the mapped-register
// requests, which the server performs through the kernel after checking that the caller's process has that
// window mapped. The connections of one peer process are counted: when the last one closes, the kernel hears
// that the process exited and drops its mappings. A client that sends a descriptor is disconnected.
//
// At most kMaxDeviceConnections files are open at once: a connection beyond gets the create status
// STATUS_INSUFFICIENT_RESOURCES and is closed; so is a peer of another user, with STATUS_ACCESS_DENIED, both
// without a thread of their own.
//
// Threads: one thread accepts on every socket; each connection has a thread that reads its requests. Replies
// of requests completed later are written by whoever completes them, under the connection's write lock, with a
// send timeout so that a client that stops reading cannot hold the driver.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "host/device_wire.h"
#include "host/unique_fd.h"

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvkernel {
class Kernel;
}

namespace cvhost {

// Open device files (connections) the machine serves at once, all devices together.
constexpr std::size_t kMaxDeviceConnections = 256;

class DeviceServer {
public:
    using Log = std::function<void(const std::string& message)>;

    // A server for the kernel installed on the calling thread, whose sockets go into `runtimeDir` and serve
    // only `allowedUid`. nullptr and `error` when its threads or wake-up pipe cannot be made.
    static std::unique_ptr<DeviceServer> Start(std::filesystem::path runtimeDir, uid_t allowedUid, Log log,
                                               std::string& error);
    // Stops accepting, disconnects every client (cleanup and close of each file) and removes the sockets.
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Starts serving the device `kernelPath` names (a link or an interface link) under `name` (what clients
    // open: the link itself, or a short alias such as "card:0"). Serving one name twice is fine.
    bool Serve(const std::string& name, const std::string& kernelPath, std::string& error);
    bool Serve(const std::string& kernelPath, std::string& error) { return Serve(kernelPath, kernelPath, error); }
    // Stops accepting under `name`; clients already connected keep their file object.
    void Withdraw(const std::string& name);
    // Serves exactly these (name, kernel path) pairs from now on; false and `error` name those that could not be
    // served.
    bool ServeOnly(const std::vector<std::pair<std::string, std::string>>& devices, std::string& error);

    // The names served.
    std::vector<std::string> Served() const;
    std::size_t Connections() const;
    // Connections of the peer process `pid` (0 once its last one has closed).
    std::size_t ConnectionsOf(pid_t pid) const;
    // Blocks until no client is connected any more (each disconnect's cleanup and close have finished).
    void WaitUntilNoConnections();

private:
    struct Listener;
    struct Connection;

    DeviceServer(cvkernel::Kernel& kernel, std::filesystem::path runtimeDir, uid_t allowedUid, Log log,
                 UniqueFd wakeRead, UniqueFd wakeWrite);
    void Wake();
    void AcceptLoop();
    void Accept(const Listener& listener);
    void RunConnection(const std::shared_ptr<Connection>& connection);
    // Answers one of the machine's own mapping requests for the peer process `pid`.
    DeviceReply AnswerMappingRequest(pid_t pid, const DeviceRequest& request);
    // A memory share: the reply, and in `memory` the mapping's memory file to pass with it (none on failure).
    DeviceReply AnswerMemoryShare(pid_t pid, const DeviceRequest& request, UniqueFd& memory);
    // The peer's process gained or lost a connection; the last one gone ends its mappings.
    void PeerConnected(pid_t pid);
    void PeerDisconnected(pid_t pid);

    cvkernel::Kernel& kernel_;

    std::filesystem::path runtimeDir_;
    uid_t allowedUid_;
    Log log_;
    UniqueFd wakeRead_, wakeWrite_;

    mutable std::mutex mutex_;
    std::condition_variable connectionsChanged_;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<Listener>> listeners_;  // by canonical path
    std::vector<std::unique_ptr<Listener>> retired_;              // withdrawn, closed once no longer polled
    std::map<const Connection*, std::shared_ptr<Connection>> connections_;
    std::map<pid_t, std::size_t> peers_;  // open files per peer process
    std::vector<std::thread> finished_;  // threads of connections that are gone, joined later
    std::thread acceptor_;
};

}  // namespace cvhost
