// One machine per prefix: the pid/lock file.
#include "host/instance_lock.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace cvhost {
namespace {

// Exercises the lock that lets only one process hold a prefix's pid file. A holder writes its pid.
// A second acquire is refused with an error naming that pid and leaves the file untouched.
// Releasing the lock erases the pid. A process that exits while holding it leaves the lock free to
// take. Paths that cannot be opened, and pid text that is not a plain positive number, are
// reported rather than read.
TEST(InstanceLock, ASecondHolderIsRefusedWithTheFirstPid) {
    cvtest::TempDir dir;
    const auto path = dir / "machine.pid";
    std::string error;
    std::unique_ptr<InstanceLock> first = InstanceLock::Acquire(path, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(InstanceLock::ReadPid(path), ::getpid());

    // flock locks belong to the open file, so a second open in this process competes like another process.
    std::string secondError;
    EXPECT_FALSE(InstanceLock::Acquire(path, secondError));
    EXPECT_EQ(secondError,
              "the machine of this prefix is already running (pid " + std::to_string(::getpid()) + ")");
    EXPECT_EQ(InstanceLock::ReadPid(path), ::getpid()) << "the refused one wrote nothing";

    // A zero timeout makes WaitUntilFree check once without waiting: false while `first` still
    // holds the lock, true as soon as reset releases it.
    EXPECT_FALSE(InstanceLock::WaitUntilFree(path, std::chrono::milliseconds(0)));
    first.reset();
    EXPECT_TRUE(InstanceLock::WaitUntilFree(path, std::chrono::milliseconds(0)));
    EXPECT_FALSE(InstanceLock::ReadPid(path)) << "the pid goes with the lock";
    EXPECT_TRUE(InstanceLock::Acquire(path, error)) << error;
}

TEST(InstanceLock, ALockOfADeadProcessIsFree) {
    cvtest::TempDir dir;
    const auto path = dir / "machine.pid";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto lock = InstanceLock::Acquire(path, error);
        // _exit skips the lock's destructor, so the pid stays in the file, while the process's
        // exit closes its descriptors and so drops the lock.
        _exit(lock ? 0 : 1);  // dies holding the lock, leaving its pid in the file
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 means the child did acquire the lock before dying.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(InstanceLock::ReadPid(path), child);
    std::string error;
    // The file still names the child, yet acquiring succeeds: whether the lock is free is decided
    // by the lock itself, not by the pid text.
    EXPECT_TRUE(InstanceLock::Acquire(path, error)) << error;
}

TEST(InstanceLock, UnusableFilesAndPidTextAreReported) {
    cvtest::TempDir dir;
    std::string error;
    EXPECT_FALSE(InstanceLock::Acquire(dir / "no/such/folder/machine.pid", error));
    // A file that was never created counts as free.
    EXPECT_TRUE(InstanceLock::WaitUntilFree(dir / "never-created.pid", std::chrono::milliseconds(0)));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

    // Empty text, letters, a negative number and trailing junk after digits all yield no pid.
    for (const std::string text : {"", "abc\n", "-5\n", "12x\n"}) {
        std::ofstream(dir / "pid") << text;
        EXPECT_FALSE(InstanceLock::ReadPid(dir / "pid")) << text;
    }
}

}  // namespace
}  // namespace cvhost
