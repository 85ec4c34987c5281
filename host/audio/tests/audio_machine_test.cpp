// The client library against the machine as a real process: a client killed mid-stream leaves its device free
// for the next, and a machine that is not running is said so at once.
#include "host/audio/client/audio_client.h"
#include "host/audio/tests/simulated_machine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace cvaudio {
namespace {

using testing::kProcessWait;
using testing::SimulatedMachine;

const DeviceKey kPlay12{0, Direction::Playback, "Corvel MK 1-2"};

class AudioMachineTest : public SimulatedMachine {};

TEST_F(AudioMachineTest, AClientKilledMidStreamGivesItsDeviceBack) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ClientError error;
        auto client = AudioClient::Connect(runtimeDir(), error);
        const bool running = client && client->Claim(kPlay12, error) &&
                             client->Open({2, 16, 48000}, {4800, 1200}, error) && client->Start(error) &&
                             client->WaitPosition(std::chrono::seconds(30), error);
        const char word = running ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &word, 1);
        ::pause();  // until killed
        ::_exit(0);
    }
    ::close(ready[1]);
    char word = 0;
    ASSERT_EQ(::read(ready[0], &word, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(word, 'y') << "the child could not play";

    ClientError error;
    auto client = AudioClient::Connect(runtimeDir(), error);
    ASSERT_TRUE(client) << error.message;
    EXPECT_FALSE(client->Claim(kPlay12, error));
    EXPECT_EQ(error.code, -EBUSY);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The machine notices the dead connection on its own time: ask until it has.
    const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
    bool claimed = false;
    while (!(claimed = client->Claim(kPlay12, error)) && error.code == -EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
        ClientError ignored;
        client->WaitPosition(std::chrono::milliseconds(20), ignored);  // nothing comes: a bounded pause between asks
    }
    ASSERT_TRUE(claimed) << error.message;
    EXPECT_TRUE(client->Open({2, 16, 48000}, {4800, 1200}, error)) << error.message;
}

TEST_F(AudioMachineTest, AStoppedMachineIsSaidToBeNotRunning) {
    StopMachine();
    ClientError error;
    EXPECT_FALSE(AudioClient::Connect(runtimeDir(), error));
    EXPECT_EQ(error.code, -ECONNREFUSED);
    EXPECT_EQ(error.message, "the machine is not running (nothing serves " + (runtimeDir() / "audio.sock").string() + ")");
}

TEST_F(AudioMachineTest, AMachineThatStopsMidStreamEndsTheWaitWithAnError) {
    ClientError error;
    auto client = AudioClient::Connect(runtimeDir(), error);
    ASSERT_TRUE(client && client->Claim(kPlay12, error) && client->Open({2, 16, 48000}, {4800, 1200}, error) &&
                client->Start(error))
        << error.message;
    StopMachine();
    while (client->WaitPosition(kProcessWait, error)) {
    }
    EXPECT_EQ(error.code, -ENOTCONN) << error.message;
    EXPECT_FALSE(client->Stop(error));
}

}  // namespace
}  // namespace cvaudio
