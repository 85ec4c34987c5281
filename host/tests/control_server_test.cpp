// The control socket end to end inside one process: a server thread and the client calls, plus a foreign user
// in a child process.
#include "host/control_client.h"
#include "host/control_server.h"
#include "host/socket_io.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace cvhost {
namespace {

Request StatusRequest() { return Request{}; }

Request StopRequest() {
    Request request;
    request.verb = Request::Verb::Stop;
    return request;
}

// Every test gets a fresh temporary directory and a server listening on its machine.sock,
// accepting peers of the current effective uid only.
class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        server = ControlServer::Listen(socketPath(), ::geteuid(), error);
        ASSERT_TRUE(server) << error;
    }

    // Serves on a thread; every request is recorded and answered with its own line, `stop` ends serving.
    void StartServing(int stopFd = -1) {
        // Serve's return value goes into `served`. Ending by a stop request gives true and ending
        // through the stop descriptor gives false, as the tests check.
        thread = std::thread([this, stopFd] {
            served = server->Serve(
                [this](const Request& request, ConnectionTerms& terms) {
                    const std::lock_guard lock(mutex);
                    seen.push_back(request);
                    // Only a stop request ends serving. Each reply body is the request's own
                    // formatted line, so a client can tell which request the handler saw.
                    terms.stopServing = request.verb == Request::Verb::Stop;
                    return Reply{ReplyKind::Ok, FormatRequest(request)};
                },
                stopFd, [this](const std::string& message) {
                    const std::lock_guard lock(mutex);
                    logged.push_back(message);
                });
        });
    }

    // A std::thread still joinable at destruction calls std::terminate, so a test that never
    // joined is joined here.
    void TearDown() override {
        if (thread.joinable()) {
            thread.join();
        }
    }

    std::filesystem::path socketPath() const { return dir / "machine.sock"; }

    // A bare socket on the machine's path in place of the server, for a test that plays the machine by hand.
    UniqueFd ListenInsteadOfTheServer() {
        // The server is destroyed first so that its socket file is removed and bind can take the
        // same path.
        server.reset();
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 4) != 0) {
            // An empty descriptor on failure, which the callers assert against.
            return UniqueFd();
        }
        return listener;
    }

    // Members are destroyed in reverse order, so the server, and with it its socket file, goes
    // before the directory.
    cvtest::TempDir dir;
    std::unique_ptr<ControlServer> server;
    std::thread thread;
    std::mutex mutex;  // the handler runs on each connection's thread
    std::vector<Request> seen;
    std::vector<std::string> logged;
    bool served = false;
};

// The socket file exists as soon as Listen returns, and only its owner may read or write it.
TEST_F(ControlServerTest, RequestsAreAnsweredInOrderUntilStop) {
    struct stat st {};
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    StartServing();
    Request unplug;
    unplug.verb = Request::Verb::Unplug;
    unplug.slot = 5;
    unplug.unplugKind = UnplugKind::Surprise;
    // Each CallMachine is its own connection. The replies must come back in order, each matching
    // its request, and the stop last ends serving so the join below returns.
    for (const Request& request : {StatusRequest(), unplug, StopRequest()}) {
        CallResult result = CallMachine(socketPath(), request);
        ASSERT_EQ(result.outcome, CallResult::Outcome::Answered) << result.error;
        EXPECT_EQ(result.reply, (Reply{ReplyKind::Ok, FormatRequest(request)}));
    }
    thread.join();
    EXPECT_TRUE(served);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], unplug);

    server.reset();
    // After the server is gone there is no file, and a call reports NotRunning.
    EXPECT_FALSE(std::filesystem::exists(socketPath())) << "the socket file goes with the server";
    EXPECT_EQ(CallMachine(socketPath(), StatusRequest()).outcome, CallResult::Outcome::NotRunning);
}

TEST_F(ControlServerTest, BadRequestLinesAreInvalidAndNeverReachTheMachine) {
    StartServing();
    // In turn: an unknown verb, a slot out of range, a line longer than kMaxRequestLine, and a
    // line with no newline.
    const std::vector<std::string> lines = {"reboot\n", "unplug 9\n", std::string(kMaxRequestLine + 8, 'x') + "\n",
                                            "sta"};
    for (const std::string& line : lines) {
        std::string error;
        UniqueFd fd = ConnectUnix(socketPath(), error);
        ASSERT_TRUE(fd) << error;
        ASSERT_TRUE(WriteAll(fd.get(), line, error)) << error;
        ::shutdown(fd.get(), SHUT_WR);  // "sta" without its newline: the stream ends early
        std::string header;
        ASSERT_TRUE(ReadLine(fd.get(), kMaxReplyHeader, header, error)) << error;
        // rfind at position 0 is a starts-with test. Every line must be answered with an invalid
        // header.
        EXPECT_EQ(header.rfind("invalid ", 0), 0u) << line << " -> " << header;
    }
    ASSERT_EQ(CallMachine(socketPath(), StopRequest()).outcome, CallResult::Outcome::Answered);
    thread.join();
    // The handler ran only for the final stop, so no bad line reached it.
    EXPECT_EQ(seen.size(), 1u) << "only the stop reached the handler";
}

TEST_F(ControlServerTest, StopDescriptorEndsServing) {
    // Writing one byte to the pipe makes the read end readable, which Serve takes as the signal to
    // end.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    StartServing(readEnd.get());
    ASSERT_EQ(CallMachine(socketPath(), StatusRequest()).outcome, CallResult::Outcome::Answered);
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    thread.join();
    EXPECT_FALSE(served) << "ended by the descriptor, not by a stop request";
}

// Binding a socket and then closing it leaves a socket file with nobody listening. A connect to it
// fails, which the client must report as NotRunning rather than Broken.
TEST_F(ControlServerTest, AStaleSocketFileIsNotRunningAndIsReplacedByTheNextServer) {
    server.reset();
    // A socket file left behind by a machine that died: bound, nobody listening.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    stale.reset();
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    EXPECT_EQ(CallMachine(socketPath(), StatusRequest()).outcome, CallResult::Outcome::NotRunning);

    std::string error;
    // Listen must replace the stale file rather than fail because the path is taken.
    server = ControlServer::Listen(socketPath(), ::geteuid(), error);
    ASSERT_TRUE(server) << error;
    StartServing();
    EXPECT_EQ(CallMachine(socketPath(), StopRequest()).outcome, CallResult::Outcome::Answered);
}

// The test plays the machine by hand and sends answers the client must refuse with Broken and the
// given message, not pass on as a reply.
TEST_F(ControlServerTest, MalformedAnswersAreBrokenNotTrusted) {
    const UniqueFd listener = ListenInsteadOfTheServer();
    ASSERT_TRUE(listener);
    const struct {
        std::string answer;
        std::string said;
    } cases[] = {
        {"garbage\n", "reply header \"garbage\" has no length"},
        {"ok 10\nshort", "machine's answer is incomplete: connection closed early"},
        {"ok 99999999\n", "reply length 99999999 is over the limit of 1048576 bytes"},
        {"ok 2", "machine did not answer: connection closed early"},
    };
    for (const auto& c : cases) {
        const std::string& answer = c.answer;
        const std::string& said = c.said;
        // A fresh thread per case accepts one connection, reads the request line and writes the
        // canned answer. Closing the connection when the thread ends gives the client its end of
        // stream, and the join keeps the captured references valid.
        std::thread fake([&] {
            UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
            std::string line, error;
            ReadLine(peer.get(), kMaxRequestLine, line, error);
            WriteAll(peer.get(), answer, error);
        });
        CallResult result = CallMachine(socketPath(), StatusRequest());
        fake.join();
        // "ok 10\nshort" has a body shorter than its length. "ok 2" never finishes its header
        // line, so it counts as no answer at all.
        EXPECT_EQ(result.outcome, CallResult::Outcome::Broken) << answer;
        EXPECT_NE(result.error.find(said), std::string::npos) << answer << ": " << result.error;
    }
    ::unlink(socketPath().c_str());
}

// A peer that reads the request and closes with nothing written gets its own message, apart from a
// half-sent answer.
TEST_F(ControlServerTest, AMachineThatClosesWithoutAnsweringHasStopped) {
    const UniqueFd listener = ListenInsteadOfTheServer();
    ASSERT_TRUE(listener);
    std::thread fake([&] {
        UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
        std::string line, error;
        ReadLine(peer.get(), kMaxRequestLine, line, error);
    });  // the connection closes with the thread's end, unanswered
    CallResult result = CallMachine(socketPath(), StatusRequest());
    fake.join();
    EXPECT_EQ(result.outcome, CallResult::Outcome::Broken);
    EXPECT_EQ(result.error, "the machine stopped before it answered");
    ::unlink(socketPath().c_str());
}

// Only root can switch a child to another uid, so the test is skipped otherwise.
TEST_F(ControlServerTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    // 65534 is used when the system has no "nobody" entry.
    const uid_t otherUid = nobody ? nobody->pw_uid : 65534;
    // Open the way through the file system on purpose: the credential check alone must refuse the peer.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here. Exit 0: refused as expected; 3: connect failed; 4: served.
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        if (::write(fd, "status\n", 7) != 7) _exit(5);
        char reply[128] = {};
        ssize_t total = 0, n = 0;
        while ((n = ::read(fd, reply + total, sizeof reply - 1 - total)) > 0) total += n;
        _exit(std::strncmp(reply, "failed ", 7) == 0 && std::strstr(reply, "access denied") ? 0 : 4);
    }
    // Fork first, serve after: a child forked while the server thread runs can inherit a lock that thread
    // held (the sanitizers' allocator, for one) and hang. The listening socket queues the child's connection.
    StartServing();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(CallMachine(socketPath(), StopRequest()).outcome, CallResult::Outcome::Answered);
    thread.join();
    // Only the stop reached the handler, and the refusal was logged with the foreign uid.
    EXPECT_EQ(seen.size(), 1u) << "the foreign request never reached the handler";
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find("refused a connection of uid " + std::to_string(otherUid)), std::string::npos);
}

}  // namespace
}  // namespace cvhost
