// Several processes on one database: concurrent writers, and a writer killed in the middle of its writes.
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

namespace cvreg {
namespace {

// Makes 2048 bytes that depend on i, so a value read back can be matched to the write that made
// it. The cast wraps the arithmetic modulo 256; for example, i = 1 gives 31, 32, 33 and so on.
std::vector<std::uint8_t> payload(std::uint32_t i) {
    std::vector<std::uint8_t> data(2048);
    for (std::size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<std::uint8_t>(i * 31 + k);
    }
    return data;
}

// Runs `body` in a child process; its return value is the child's exit code. The child leaves with _exit so
// nothing of the test program's own teardown runs twice.
template <class Body>
pid_t spawn(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The exit code stays 99 when body throws, because the empty catch leaves code unchanged.
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return pid;
}

int waitExitCode(pid_t pid) {
    int status = 0;
    // waitpid is retried while a signal interrupts it with EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its own code, and a death by signal becomes 128 plus the signal number.
    // SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RegistryProcesses, TwoWritersAtOnceLoseNothing) {
    cvtest::TempDir dir;
    const auto db = dir / "registry.db";
    constexpr std::uint32_t kWrites = 150;
    int gate[2];
    // The pipe is a start gate. Each child blocks reading it, and read returns 0 only once every
    // write end is closed, which releases both children together.
    ASSERT_EQ(pipe(gate), 0);
    auto writer = [&](int id) {
        return [&, id]() {
            // Each child closes its inherited write end. Otherwise its own copy would keep the
            // pipe open and its read would never see end of file.
            close(gate[1]);
            char go;
            // Getting any byte instead of end of file is reported as exit code 2.
            if (read(gate[0], &go, 1) != 0) {  // released together when the parent closes the gate
                return 2;
            }
            std::string error;
            auto registry = Registry::open(db, error);  // both may create the database at the same moment
            if (!registry) {
                std::fprintf(stderr, "writer %d: %s\n", id, error.c_str());
                return 3;
            }
            for (std::uint32_t i = 0; i < kWrites; ++i) {
                Key own, shared;
                // Keys cycle through k0 to k9 by i % 10, so both writers reopen their own ten keys
                // and race to create-or-open the one Shared key on every pass.
                if (registry->createKey("HKLM\\Software\\Writer" + std::to_string(id) + "\\k" + std::to_string(i % 10),
                                        {}, own) != Status::Ok ||
                    registry->createKey("HKLM\\Software\\Shared", {}, shared) != Status::Ok ||
                    registry->setDword(own, "v" + std::to_string(i), i) != Status::Ok ||
                    registry->setDword(shared, "w" + std::to_string(id) + "_" + std::to_string(i), i) != Status::Ok) {
                    return 4;
                }
            }
            return 0;
        };
    };
    // Both children fork before the parent closes anything, so each child inherits both ends of
    // the gate.
    pid_t a = spawn(writer(0));
    pid_t b = spawn(writer(1));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Closing the parent's copies drops the last write end, which opens the gate for both
    // children.
    close(gate[0]);
    close(gate[1]);
    EXPECT_EQ(waitExitCode(a), 0);
    EXPECT_EQ(waitExitCode(b), 0);

    std::string error;
    auto registry = Registry::open(db, error);
    ASSERT_TRUE(registry) << error;
    Key shared;
    ASSERT_EQ(registry->openKey("HKLM\\Software\\Shared", shared), Status::Ok);
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(shared, info), Status::Ok);
    // Each writer put kWrites distinct names into Shared, so 300 values show that neither writer's
    // commits were lost.
    EXPECT_EQ(info.values, 2 * kWrites);
    for (int id = 0; id < 2; ++id) {
        for (std::uint32_t i = 0; i < kWrites; ++i) {
            Key own;
            std::uint32_t v = ~0u;
            // Value v<i> lives in its writer's key k<i % 10>; for example, v23 is in k3.
            ASSERT_EQ(registry->openKey("HKLM\\Software\\Writer" + std::to_string(id) + "\\k" + std::to_string(i % 10),
                                        own),
                      Status::Ok);
            EXPECT_EQ(registry->getDword(own, "v" + std::to_string(i), v), Status::Ok);
            EXPECT_EQ(v, i);
        }
    }
}

TEST(RegistryProcesses, WriterKilledMidStreamKeepsEveryCommittedValue) {
    cvtest::TempDir dir;
    const auto db = dir / "registry.db";
    {
        std::string error;
        ASSERT_TRUE(Registry::open(db, error)) << error;  // created before the writer starts
    }
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    // The writer loops until killed, committing one binary value per call and then sending its
    // index through the pipe.
    pid_t writer = spawn([&]() {
        close(reports[0]);
        std::string error;
        auto registry = Registry::open(db, error);
        Key key;
        if (!registry || registry->createKey("HKLM\\Software\\Stream", {}, key) != Status::Ok) {
            return 3;
        }
        for (std::uint32_t i = 0;; ++i) {
            // Each write is its own transaction; only a committed one is reported.
            if (registry->setBinary(key, "v" + std::to_string(i), payload(i)) != Status::Ok) {
                return 4;
            }
            if (write(reports[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) {
                return 5;
            }
        }
    });
    ASSERT_GT(writer, 0);
    // With the parent's write end closed, read sees end of file once the killed writer's copy is
    // gone too.
    close(reports[1]);

    std::set<std::uint32_t> committed;
    std::uint32_t i = 0;
    // The parent waits for 300 reports. A short read or end of file means the writer stopped by
    // itself.
    while (committed.size() < 300 && read(reports[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i)) {
        committed.insert(i);
    }
    ASSERT_EQ(committed.size(), 300u) << "the writer stopped early";
    // SIGKILL gives the writer no chance to finish or roll back whatever write it is in.
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    EXPECT_EQ(waitExitCode(writer), 128 + SIGKILL);
    while (read(reports[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i)) {
        committed.insert(i);  // reports still in the pipe were committed before the kill
    }
    close(reports[0]);

    {
        sqlite3* raw = nullptr;
        // A raw SQLite connection runs integrity_check outside the store. The check answers a
        // single row, "ok", when the file is sound.
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(raw);
    }
    std::string error;
    auto registry = Registry::open(db, error);
    ASSERT_TRUE(registry) << error;
    Key key;
    ASSERT_EQ(registry->openKey("HKLM\\Software\\Stream", key), Status::Ok);
    // Every reported index must read back with its exact payload. Writes after the last report may
    // or may not exist and are not checked.
    for (std::uint32_t n : committed) {
        std::vector<std::uint8_t> data;
        ASSERT_EQ(registry->getBinary(key, "v" + std::to_string(n), data), Status::Ok) << n;
        EXPECT_EQ(data, payload(n)) << n;
    }
    EXPECT_EQ(registry->setDword(key, "after", 1), Status::Ok) << "the store takes writes again";
}

TEST(RegistryThreads, ThreadsShareOneRegistry) {
    cvtest::TempDir dir;
    std::string error;
    auto registry = Registry::open(dir / "registry.db", error);
    ASSERT_TRUE(registry) << error;
    Key shared;
    ASSERT_EQ(registry->createKey("HKLM\\Software\\Threads", {}, shared), Status::Ok);
    constexpr int kThreads = 4;
    constexpr std::uint32_t kWrites = 100;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Four threads share one Registry object and one key. Each thread uses its own prefix
        // t<t>_, so no two threads touch the same name.
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kWrites; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                Key own;
                std::uint32_t back = 0;
                if (registry->setDword(shared, name, i) != Status::Ok ||
                    registry->createKey(shared, name, {}, own) != Status::Ok ||
                    registry->getDword(shared, name, back) != Status::Ok || back != i) {
                    // failures has one slot per thread, so each thread updates only its own
                    // counter.
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(shared, info), Status::Ok);
    // Each thread adds 100 values and 100 subkeys with the same names, and values and subkeys
    // count apart, giving 400 of each.
    EXPECT_EQ(info.values, kThreads * kWrites);
    EXPECT_EQ(info.subkeys, kThreads * kWrites);
}

// Whether another connection can read the database right now, without waiting: SQLITE_OK or SQLITE_BUSY.
int otherReaderResult(const std::filesystem::path& db) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
        // sqlite3_open can return a connection handle even when it fails, and that handle still
        // has to be closed.
        sqlite3_close(raw);
        return SQLITE_CANTOPEN;
    }
    // A busy timeout of 0 makes a locked database answer SQLITE_BUSY at once instead of waiting.
    sqlite3_busy_timeout(raw, 0);
    const int rc = sqlite3_exec(raw, "SELECT count(*) FROM vals", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return rc;
}

// A shared database lets another connection read beside it and keeps SQLite's shared index beside the file; a
// scratch one keeps every other connection out while it is open, has no shared index, and still keeps its values
// in the file for its next open.
TEST(RegistryProcesses, ScratchDatabaseIsHeldByItsOwnerAlone) {
    struct Case {
        Registry::Mode mode;
        int otherReader;
        bool sharedIndex;
    };
    // Shared mode must let a second reader in and leave SQLite's -shm file beside the database.
    // Scratch mode must answer BUSY and leave no -shm file.
    for (const Case& c : {Case{Registry::Mode::Shared, SQLITE_OK, true}, Case{Registry::Mode::Scratch, SQLITE_BUSY, false}}) {
        SCOPED_TRACE(c.mode == Registry::Mode::Shared ? "shared" : "scratch");
        cvtest::TempDir dir;
        const auto db = dir / "registry.db";
        {
            std::string error;
            auto registry = Registry::open(db, error, c.mode);
            ASSERT_TRUE(registry) << error;
            Key key;
            ASSERT_EQ(registry->createKey("HKLM\\Software\\Scratch", {}, key), Status::Ok);
            ASSERT_EQ(registry->setDword(key, "v", 7), Status::Ok);
            std::uint32_t v = 0;
            ASSERT_EQ(registry->getDword(key, "v", v), Status::Ok);
            EXPECT_EQ(v, 7u);
            // Both checks run while the owning connection is still open, inside the inner block.
            EXPECT_EQ(otherReaderResult(db), c.otherReader);
            EXPECT_EQ(std::filesystem::exists(dir / "registry.db-shm"), c.sharedIndex);
        }
        std::string error;
        // The reopen passes no mode argument and must find the value written in either mode, so a
        // scratch database still writes its values to the file.
        auto again = Registry::open(db, error);
        ASSERT_TRUE(again) << error;
        Key key;
        ASSERT_EQ(again->openKey("HKLM\\Software\\Scratch", key), Status::Ok);
        std::uint32_t v = 0;
        EXPECT_EQ(again->getDword(key, "v", v), Status::Ok);
        EXPECT_EQ(v, 7u);
    }
}

}  // namespace
}  // namespace cvreg
