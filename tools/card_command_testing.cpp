/*
 * Gives the card command tests their own prefix in a temp folder and a way to run the tool there,
 * either to the end (run) or in the background (start). It can also start a machine, which
 * TearDown stops and, if its pid lock is still held, kills. StandInDevice binds a Unix socket at a
 * device's path. A background thread accepts one connection at a time, sends the open reply, then
 * records each request under a mutex and answers it through the test's Answerer. The destructor
 * shuts the listener down to end that thread before joining it.
 */
#include "tools/card_command_testing.h"

#include "host/instance_lock.h"
#include "os/prefix/prefix.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace cvtools::testing {

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL makes a closed peer give an
// error instead of SIGPIPE. An error or a zero-byte send returns false.
bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void CardCommandTest::TearDown() {
    // `started` is set before the start command runs, so a machine whose start reported failure is
    // still stopped here.
    if (!started) return;
    run({"machine", "stop"});
    const std::filesystem::path lock = prefix() + "/run/machine.pid";
    // A zero wait only checks whether the lock is free right after the stop. If it is not, the pid
    // read from it gets SIGKILL; with no readable pid nothing is killed.
    if (!cvhost::InstanceLock::WaitUntilFree(lock, std::chrono::milliseconds(0))) {
        if (std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(lock)) ::kill(*pid, SIGKILL);
    }
}

ToolRun CardCommandTest::WatchAStreamAt96k() {
    const std::filesystem::path scratch = dir / "watch";
    std::filesystem::create_directories(scratch);
    // The watch gets its own scratch folder so its output files stay apart from those of run().
    const RunningTool watching = start({"clock", "watch", "0", "--count", "1"}, scratch);
    EXPECT_GE(watching.pid, 0);
    // The empty ToolRun only ends the test early; the EXPECT above has already recorded the
    // failure.
    if (watching.pid < 0) return {};
    // Playback must wait for this line, because the watch prints it only once its event wait is in
    // place; a rate change sent earlier would not be reported.
    EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(watching.out).find("watching card 0") != std::string::npos; },
                        std::chrono::seconds(30)));
    const std::string wav = (dir / "96k.wav").string();
    // 9600 frames at 96000 Hz make a tenth of a second of silence.
    WriteSilentWav(wav, 9600, 96000);
    const ToolRun played = run({"stream", "play", "0", "Corvel MK 1-2", wav});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    // --count 1 makes the watch end after its first event, so it is waited for here rather than
    // left running.
    return FinishTool(watching);
}

std::filesystem::path CardCommandTest::runtimeDir() {
    std::string error;
    std::unique_ptr<cvprefix::Prefix> opened = cvprefix::Prefix::open(prefix(), error);
    EXPECT_TRUE(opened) << error;
    // An empty path comes back when the prefix does not open, with the failure already recorded.
    return opened ? opened->runtimeDir() : std::filesystem::path();
}

ToolRun CardCommandTest::run(const std::vector<std::string>& args) {
    // --prefix comes first so every command acts on this test's own prefix, whatever args holds.
    std::vector<std::string> words = {"--prefix", prefix()};
    words.insert(words.end(), args.begin(), args.end());
    return RunTool(tool, words, {}, dir.path());
}

RunningTool CardCommandTest::start(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    std::vector<std::string> words = {"--prefix", prefix()};
    words.insert(words.end(), args.begin(), args.end());
    return StartTool(tool, words, {}, scratch);
}

bool CardCommandTest::startMachine() {
#ifdef CORVELMKD_REAL
    // `machine start` runs corvelmkd from corvelmk's folder.
    tool = std::filesystem::path(CORVELMKD_REAL).parent_path() / "corvelmk";
    // Set before the command runs so TearDown cleans up even after a failed start.
    started = true;
    const ToolRun result = run({"machine", "start", "--boards", "4444:09"});
    // The machine's log is added to the failure message next to the command's stderr.
    EXPECT_EQ(result.exitCode, 0) << result.err << ReadWholeFile(prefix() + "/run/machine.log");
    return result.exitCode == 0;
#else
    ADD_FAILURE() << "corvelmkd is not built";
    return false;
#endif
}

StandInDevice::StandInDevice(const std::filesystem::path& runtimeDir, const std::string& kernelPath,
                             std::uint32_t openStatus, cvhost::DeviceReply answer)
    : StandInDevice(runtimeDir, kernelPath,
                    // A connection's first request has id 1.
                    [answer = std::move(answer)](const cvhost::DeviceRequest& request) {
                        // Later requests are still recorded by Answer but get no reply.
                        return request.id == 1 ? std::optional<cvhost::DeviceReply>(answer) : std::nullopt;
                    },
                    openStatus) {}

StandInDevice::StandInDevice(const std::filesystem::path& runtimeDir, const std::string& kernelPath,
                             Answerer answerer, std::uint32_t openStatus)
    : openStatus_(openStatus), answerer_(std::move(answerer)) {
    std::filesystem::create_directories(runtimeDir);
    path_ = cvhost::DeviceSocketPath(runtimeDir, kernelPath);
    // Any file left at the path is unlinked first, because bind fails on a path that already
    // exists.
    const std::string path = path_.string();
    ::unlink(path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=. On a path that is too long no
    // listener is made and no thread starts.
    if (path.size() >= sizeof address.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path;
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = cvhost::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The backlog of 4 lets a few clients queue while Serve handles one connection at a time.
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
        ADD_FAILURE() << "cannot serve " << path << ": " << std::strerror(errno);
        // Reset so the destructor skips shutdown and no thread is started on a half-made socket.
        listener_.reset();
        return;
    }
    // Started last, once the listener is listening, because Serve reads listener_, openStatus_ and
    // answerer_ from this thread.
    thread_ = std::thread([this] { Serve(); });
}

StandInDevice::~StandInDevice() {
    // Wakes the accept so the thread ends.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // path_ is set before the constructor's early returns, so the socket file is removed even when
    // binding failed.
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Returns a copy under the mutex, because Answer appends from the server thread while the test
// reads.
std::vector<cvhost::DeviceRequest> StandInDevice::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void StandInDevice::Serve() {
    for (;;) {
        // accept fails once the destructor shuts the listener down, which is what ends this loop.
        cvhost::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        // Each connection first gets the open reply with id 0 and openStatus_. If it cannot be
        // sent, the client is dropped and the next is awaited.
        if (!SendAll(client.get(), cvhost::EncodeReply({0, openStatus_, 0, {}}))) continue;
        // With bit 31 of openStatus_ set, no requests are read; the connection closes when
        // `client` goes out of scope.
        if ((openStatus_ & 0x80000000u) != 0) continue;
        Answer(client.get());
    }
}

// Takes the client's requests whole until it goes.
void StandInDevice::Answer(int client) {
    cvhost::StreamReader reader(client);
    for (;;) {
        std::array<std::uint8_t, cvhost::kRequestHeaderBytes> head;
        // A short read is taken as the client closing, which ends this connection without a
        // failure.
        if (!reader.Read(head.data(), head.size())) return;
        std::string error;
        std::optional<cvhost::DeviceRequestHeader> header = cvhost::ParseRequestHeader(head, error);
        if (!header) {
            // After a header that does not parse, the rest of the stream cannot be framed, so the
            // connection is dropped.
            ADD_FAILURE() << "the stand-in device got a broken request: " << error;
            return;
        }
        // The body length comes from the parsed header, so the next header is read at the right
        // place.
        std::vector<std::uint8_t> body(header->BodyBytes());
        if (!reader.Read(body.data(), body.size())) return;
        const cvhost::DeviceRequest request = cvhost::CompleteRequest(std::move(*header), body);
        {
            // Recorded before answering, so a test sees every request, including those that get no
            // reply.
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        std::optional<cvhost::DeviceReply> reply = answerer_(request);
        if (!reply) continue;
        // The request's id always overwrites whatever the answerer set.
        reply->id = request.id;
        if (!SendAll(client, cvhost::EncodeReply(*reply))) return;
    }
}

void WriteSilentWav(const std::string& path, std::uint32_t frames, std::uint32_t rate) {
    // Each stereo 16-bit frame is 4 bytes, e.g. 9600 frames give 38400 data bytes.
    const std::uint32_t data = frames * 4;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The RIFF size counts everything after this field: 36 header bytes plus the data, e.g. 36 +
    // 38400 = 38436.
    u32(36 + data);
    out << "WAVEfmt ";
    u32(16);
    u16(1);       // PCM
    u16(2);       // channels
    u32(rate);
    // Byte rate is rate times 4 bytes per frame, e.g. 96000 Hz gives 384000.
    u32(rate * 4);
    u16(4);       // block align
    u16(16);      // bits
    out << "data";
    u32(data);
    out << std::string(data, '\0');
    // Checked once at the end, after every write to the stream.
    EXPECT_TRUE(out.good()) << path;
}

}  // namespace cvtools::testing
