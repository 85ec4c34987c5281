// The prefix as a hostile user might leave it, through the real programs: links planted in it, two starts of
// its machine from different environments, a log that would grow without end. The machine is the daemon with
// the tests' fake card driver, started from corvelmk's own folder.
#include "host/instance_lock.h"
#include "host/machine_log.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>

namespace {

using cvtools::testing::ReadWholeFile;
using cvtools::testing::ToolRun;

class PrefixSafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::copy_file(CORVELMK_TOOL, dir / "bin/corvelmk");
        std::filesystem::create_symlink(CORVELMKD_FAKE, dir / "bin/corvelmkd");
    }

    // A machine a failed test left running is made to end.
    void TearDown() override {
        for (const std::filesystem::path& lock : {root / "machine.lock", root / "run/machine.pid"}) {
            if (!cvhost::InstanceLock::WaitUntilFree(lock, std::chrono::milliseconds(0))) {
                if (std::optional<pid_t> pid = cvhost::InstanceLock::ReadPid(lock)) {
                    ::kill(*pid, SIGKILL);
                }
            }
        }
    }

    ToolRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> words = {"--prefix", root.string()};
        words.insert(words.end(), args.begin(), args.end());
        return cvtools::testing::RunTool(dir / "bin/corvelmk", words, env, dir.path());
    }

    cvtest::TempDir dir;
    std::filesystem::path root = dir / "prefix";
};

// With a long prefix path the runtime folder lies outside the prefix, where the environment says; the lock
// that keeps one machine per prefix does not.
TEST_F(PrefixSafetyTest, OneMachinePerPrefixWhateverTheRuntimeFolder) {
    root = dir / std::string(110, 'p');
    const std::map<std::string, std::string> first = {{"XDG_RUNTIME_DIR", (dir / "rt1").string()}};
    const std::map<std::string, std::string> second = {{"XDG_RUNTIME_DIR", (dir / "rt2").string()}};
    const ToolRun started = run({"machine", "start", "--boards", "4444:09"}, first);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    const ToolRun again = run({"machine", "start", "--boards", "4444:09"}, second);
    EXPECT_EQ(again.exitCode, 1) << again.out;
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;
    EXPECT_EQ(run({"machine", "stop"}, first).exitCode, 0);
    EXPECT_TRUE(cvhost::InstanceLock::WaitUntilFree(root / "machine.lock", std::chrono::milliseconds(0)));
}

// A link planted where the prefix keeps a file or folder is refused, and nothing is written where it points.
TEST_F(PrefixSafetyTest, PlantedLinksAreNotFollowed) {
    struct Case {
        std::string name;
        int exitCode;  // 0: the program does not use that name (any more) and must still not write through it
    };
    const Case cases[] = {
        {"prefix.lock", 1},      {"registry.db", 1}, {"registry.db-wal", 1}, {"registry.db-shm", 1},
        {"registry.db.lock", 1}, {"drive_c", 1},     {"run", 1},             {"run/machine.log", 1},
        {"machine.lock", 1},     {"prefix.seeded", 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root);
        ASSERT_EQ(run({"prefix", "init"}).exitCode, 0);
        const std::filesystem::path outside = dir / "outside";
        std::filesystem::remove_all(root / c.name);
        std::filesystem::create_symlink(outside, root / c.name);
        const ToolRun r = run({"machine", "start", "--boards", "4444:09"});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        if (c.exitCode != 0) {
            EXPECT_NE(r.err.find(std::filesystem::path(c.name).filename().string()), std::string::npos)
                << c.name << ": " << r.err;
        }
        run({"machine", "stop"});
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(outside))) << c.name << " was followed";
        std::filesystem::remove_all(outside);
    }
}

// The log is rotated as it fills, by the machine while it runs and at the next start.
TEST_F(PrefixSafetyTest, TheMachineLogIsRotatedWhenFull) {
    const std::filesystem::path log = root / "run/machine.log", older = root / "run/machine.log.1";
    ASSERT_EQ(run({"prefix", "init"}).exitCode, 0);
    const std::string filler(cvhost::kMaxMachineLogBytes, '.');
    std::ofstream(log, std::ios::binary) << filler;
    ASSERT_EQ(run({"machine", "start", "--boards", "4444:09"}).exitCode, 0);
    EXPECT_EQ(ReadWholeFile(older), filler) << "rotated at the start";
    EXPECT_LT(std::filesystem::file_size(log), 4096u);

    // The running machine's own log fills up (as if by many requests): the next line it writes rotates it.
    std::ofstream(log, std::ios::binary | std::ios::app) << filler;
    ASSERT_EQ(run({"machine", "status"}).exitCode, 0);
    EXPECT_GE(std::filesystem::file_size(older), cvhost::kMaxMachineLogBytes);
    EXPECT_LT(std::filesystem::file_size(log), 4096u);
    ASSERT_EQ(run({"machine", "stop"}).exitCode, 0);
    EXPECT_NE(ReadWholeFile(log).find("stop"), std::string::npos) << "the machine writes on in the new log";
    EXPECT_LT(std::filesystem::file_size(log) + std::filesystem::file_size(older), 3 * cvhost::kMaxMachineLogBytes);
}

}  // namespace
