/*
 * Checks with gtest how a prefix folder is chosen and placed, and how Prefix::open builds, seeds,
 * protects and reopens it. Environments come from fakeEnv maps instead of the process environment,
 * and each prefix test works in its own cvtest::TempDir. Most prefix tests open a prefix, drop it
 * by scope or reset, change files or registry entries, and open again to see what persists. One
 * test forks three processes that open the same new prefix at once.
 */
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace cvprefix {
namespace {

// The map is copied into the lambda, so the lookup outlives the map passed in. A variable mapped
// to "" is set but empty, unlike a missing one.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(PrefixLocation, OptionThenVariableThenXdgThenHome) {
    struct Case {
        std::optional<std::filesystem::path> option;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // Each case adds a source above the one expected: the option beats CORVELMK_PREFIX, the
    // variable beats XDG_DATA_HOME, and an empty or relative XDG_DATA_HOME falls through to HOME.
    // The second case shows a trailing slash surviving normalization.
    const Case cases[] = {
        {"/opt/p", {{"CORVELMK_PREFIX", "/env/p"}, {"HOME", "/home/u"}}, "/opt/p"},
        {std::nullopt, {{"CORVELMK_PREFIX", "/env/p/"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/env/p/"},
        {std::nullopt, {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/corvelmk/prefix"},
        {std::nullopt, {{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/corvelmk/prefix"},
        {std::nullopt, {{"HOME", "/home/u"}}, "/home/u/.local/share/corvelmk/prefix"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<std::filesystem::path> path = resolvePrefixPath(c.option, fakeEnv(c.env), error);
        ASSERT_TRUE(path) << error;
        EXPECT_EQ(path->string(), c.expected);
    }
    std::string error;
    // A relative option is made absolute against the current folder.
    std::optional<std::filesystem::path> relative = resolvePrefixPath("rel/p", fakeEnv({}), error);
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, (std::filesystem::current_path() / "rel/p").lexically_normal());
}

TEST(PrefixLocation, AnEmptyChoiceIsRefusedNotTakenForTheDefault) {
    struct Case {
        std::optional<std::filesystem::path> option;
        std::map<std::string, std::string> env;
        std::string named;
    };
    // The option is looked at first, so an empty --prefix is refused even when CORVELMK_PREFIX is
    // set. An empty CORVELMK_PREFIX is refused even though XDG_DATA_HOME would give a default.
    const Case cases[] = {
        {"", {{"HOME", "/home/u"}}, "--prefix"},
        {"", {{"CORVELMK_PREFIX", "/env/p"}, {"HOME", "/home/u"}}, "--prefix"},
        {std::nullopt, {{"CORVELMK_PREFIX", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "CORVELMK_PREFIX"},
    };
    for (const Case& c : cases) {
        std::string error;
        PrefixChoiceError why = PrefixChoiceError::None;
        EXPECT_FALSE(resolvePrefixPath(c.option, fakeEnv(c.env), error, &why));
        EXPECT_EQ(why, PrefixChoiceError::Empty);
        // The message must name the source that was empty.
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find("empty"), std::string::npos) << error;
    }
}

TEST(PrefixLocation, RuntimeFolderMovesOutWhenSocketPathsWouldNotFit) {
    EXPECT_EQ(runtimeDirFor("/home/u/p", fakeEnv({})), std::filesystem::path("/home/u/p/run"));
    // "/home/u/" plus 80 characters is 88, and with "/run" it is 92. Then 92 + 1 + 40 = 133
    // exceeds 107, so the folder must move out.
    const std::filesystem::path deep = "/home/u/" + std::string(80, 'd');
    std::filesystem::path a = runtimeDirFor(deep, fakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}}));
    EXPECT_EQ(a.parent_path(), std::filesystem::path("/run/user/1000"));
    // Same prefix, same folder, because the hash is stable; a different prefix path gets a
    // different name.
    EXPECT_EQ(a, runtimeDirFor(deep, fakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}}))) << "stable";
    EXPECT_NE(a, runtimeDirFor(deep / "other", fakeEnv({{"XDG_RUNTIME_DIR", "/run/user/1000"}})));
    EXPECT_EQ(runtimeDirFor(deep, fakeEnv({})).parent_path(), std::filesystem::path("/tmp"));
    for (const auto& dir : {a, runtimeDirFor(deep, fakeEnv({}))}) {
        EXPECT_LE(dir.string().size() + 1 + kMaxSocketNameLength, kMaxUnixSocketPath) << dir;
    }
}

TEST(Prefix, FirstOpenCreatesAndSeedsEverything) {
    cvtest::TempDir dir;
    std::string error;
    auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(prefix) << error;
    // createdNow is true because this open found no seed mark in the registry.
    EXPECT_TRUE(prefix->createdNow());
    for (const auto& folder : {prefix->systemDir(), prefix->sysWow64Dir(), prefix->driversDir()}) {
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    }
    EXPECT_EQ(prefix->driversDir(), dir / "p/drive_c/windows/system32/drivers");
    EXPECT_TRUE(std::filesystem::exists(dir / "p/registry.db"));
    EXPECT_EQ(prefix->runtimeDir(), dir / "p/run");
    struct stat st {};
    ASSERT_EQ(stat(prefix->runtimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::uint64_t boot = 0;
    ASSERT_EQ(prefix->bootCount(boot), cvreg::Status::Ok);
    // A first open leaves the boot counter at 1; OpeningAgain checks that reopening does not raise
    // it.
    EXPECT_EQ(boot, 1u);
    for (const char* path : seedKeys()) {
        cvreg::Key key;
        EXPECT_EQ(prefix->registry().openKey(path, key), cvreg::Status::Ok) << path;
    }
    cvreg::Key params;
    EXPECT_EQ(prefix->registry().openKey("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters",
                                         params),
              cvreg::Status::Ok);
    cvreg::Key windows;
    std::uint32_t quota = 0;
    ASSERT_EQ(prefix->registry().openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", windows),
              cvreg::Status::Ok);
    // A first open writes seed values as well as seed keys.
    EXPECT_EQ(prefix->registry().getDword(windows, "GDIProcessHandleQuota", quota), cvreg::Status::Ok);
    EXPECT_EQ(quota, 10000u);
}

TEST(Prefix, APrefixSeededBeforeTheSeedValuesGetsThemAndKeepsItsOwn) {
    cvtest::TempDir dir;
    std::string error;
    {
        auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
        ASSERT_TRUE(prefix) << error;
        cvreg::Key windows;
        ASSERT_EQ(prefix->registry().openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows",
                                             windows),
                  cvreg::Status::Ok);
        ASSERT_EQ(prefix->registry().setDword(windows, "GDIProcessHandleQuota", 30000), cvreg::Status::Ok);
        cvreg::Key version;
        ASSERT_EQ(prefix->registry().openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", version),
                  cvreg::Status::Ok);
        ASSERT_EQ(prefix->registry().deleteValue(version, "CurrentVersion"), cvreg::Status::Ok);
        // A mark of 1 is below kSeedVersion (2), so the next open seeds again.
        ASSERT_EQ(prefix->registry().setMark("prefix.seeded", 1), cvreg::Status::Ok);  // as an older program left it
    }
    auto again = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(again) << error;
    cvreg::Key key;
    std::uint32_t quota = 0;
    std::string version;
    ASSERT_EQ(again->registry().openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", key),
              cvreg::Status::Ok);
    EXPECT_EQ(again->registry().getDword(key, "GDIProcessHandleQuota", quota), cvreg::Status::Ok);
    // Seeding adds only missing values: the changed quota keeps 30000, while the deleted
    // CurrentVersion comes back.
    EXPECT_EQ(quota, 30000u);
    ASSERT_EQ(again->registry().openKey("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", key),
              cvreg::Status::Ok);
    EXPECT_EQ(again->registry().getString(key, "CurrentVersion", version), cvreg::Status::Ok);
    EXPECT_EQ(version, "6.1");
}

TEST(Prefix, OpeningAgainKeepsEverythingAndDoesNotReseed) {
    cvtest::TempDir dir;
    std::string error;
    {
        auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
        ASSERT_TRUE(prefix) << error;
        cvreg::Key run;
        ASSERT_EQ(prefix->registry().openKey("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", run),
                  cvreg::Status::Ok);
        // The mark is already at the current version, so the reopen runs no seeding and this
        // deleted key stays NotFound.
        ASSERT_EQ(prefix->registry().deleteKey(run), cvreg::Status::Ok);  // as an uninstaller might
        cvreg::Key mine;
        ASSERT_EQ(prefix->registry().createKey("HKCU\\Software\\tavrin", {}, mine), cvreg::Status::Ok);
    }
    auto again = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(again) << error;
    EXPECT_FALSE(again->createdNow());
    cvreg::Key key;
    EXPECT_EQ(again->registry().openKey("HKCU\\Software\\tavrin", key), cvreg::Status::Ok);
    EXPECT_EQ(again->registry().openKey("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", key),
              cvreg::Status::NotFound);
    std::uint64_t boot = 0;
    ASSERT_EQ(again->bootCount(boot), cvreg::Status::Ok);
    EXPECT_EQ(boot, 1u) << "opening is not booting";
}

TEST(Prefix, BootCountsAndDropsVolatileKeys) {
    cvtest::TempDir dir;
    std::string error;
    auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(prefix) << error;
    cvreg::Key devices;
    ASSERT_EQ(prefix->registry().createKey("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters\\Devices",
                                           {.isVolatile = true}, devices),
              cvreg::Status::Ok);
    std::uint64_t boot = 0;
    ASSERT_EQ(prefix->boot(&boot), cvreg::Status::Ok);
    EXPECT_EQ(boot, 2u);
    cvreg::KeyInfo info;
    // The old handle reports KeyDeleted rather than NotFound, because the key it named has been
    // removed.
    EXPECT_EQ(prefix->registry().queryKey(devices, info), cvreg::Status::KeyDeleted);
    prefix.reset();
    auto again = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(again) << error;
    ASSERT_EQ(again->bootCount(boot), cvreg::Status::Ok);
    EXPECT_EQ(boot, 2u) << "the counter is kept in the prefix";
}

TEST(Prefix, TwoProcessesCreatingAtOnceAgree) {
    cvtest::TempDir dir;
    // The children block reading this pipe. Once every write end is closed the read returns 0, and
    // all three go on to open at once.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child closes its inherited write end, since an open copy in any process would
            // keep the read from reaching end of file.
            close(gate[1]);
            char go;
            // Code 2 marks a read that returned data or failed; the child then does not open.
            int code = read(gate[0], &go, 1) == 0 ? 0 : 2;
            std::string error;
            auto prefix = code == 0 ? Prefix::open(dir / "p", error, fakeEnv({})) : nullptr;
            // Exit code 10 means this process seeded, 11 that it found the prefix already seeded,
            // and 3 that open failed.
            _exit(prefix ? (prefix->createdNow() ? 10 : 11) : 3);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(gate[0]);
    // The parent closes its ends only after all three forks, so no child is released before the
    // last one exists.
    close(gate[1]);
    int created = 0, opened = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        created += WEXITSTATUS(status) == 10;
        opened += WEXITSTATUS(status) == 11;
    }
    // Taking turns on prefix.lock, together with the seed mark, lets only the first process seed.
    EXPECT_EQ(created, 1) << "exactly one process seeds";
    EXPECT_EQ(opened, 2);
    std::string error;
    auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
    ASSERT_TRUE(prefix) << error;
    for (const char* path : seedKeys()) {
        cvreg::Key key;
        EXPECT_EQ(prefix->registry().openKey(path, key), cvreg::Status::Ok) << path;
    }
}

TEST(Prefix, UnusablePlacesGiveClearErrors) {
    cvtest::TempDir dir;
    {
        std::FILE* f = std::fopen((dir / "file").c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    std::string error;
    // A regular file sits where the prefix belongs: mkdir reports EEXIST, stat finds no folder,
    // and the error names the path.
    EXPECT_FALSE(Prefix::open(dir / "file", error, fakeEnv({})));
    EXPECT_NE(error.find("file"), std::string::npos) << error;
    EXPECT_FALSE(Prefix::open(dir / "file" / "below", error, fakeEnv({})));
    // Here the parent is the file, so create_directories fails in makeFolder and the message
    // carries its error text.
    EXPECT_EQ(error, "cannot create folder " + (dir / "file").string() + ": Not a directory");
}

// Every folder and file of a new prefix is closed to other users, whatever the umask lets through.
TEST(Prefix, EverythingInItIsPrivate) {
    cvtest::TempDir dir;
    // A umask of 022 lets group and others read; the checks below expect none of those bits
    // anywhere.
    const mode_t old = umask(022);
    std::string error;
    auto prefix = Prefix::open(dir / "p", error, fakeEnv({}));
    umask(old);
    ASSERT_TRUE(prefix) << error;
    cvreg::Key key;
    ASSERT_EQ(prefix->registry().createKey("HKCU\\Software\\x", {}, key), cvreg::Status::Ok);  // WAL in use
    struct stat st {};
    ASSERT_EQ(lstat((dir / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "p")) {
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path() << " mode " << std::oct << (st.st_mode & 0777);
        files += S_ISREG(st.st_mode);
    }
    EXPECT_GE(files, 4) << "prefix.lock, registry.db with its lock and side files";

    // A prefix an older program left open to others is closed on the next open.
    prefix.reset();
    // Opening the bits up again shows the next open closing both the folder and the database file.
    ASSERT_EQ(chmod((dir / "p").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "p/registry.db").c_str(), 0644), 0);
    ASSERT_TRUE(Prefix::open(dir / "p", error, fakeEnv({}))) << error;
    ASSERT_EQ(stat((dir / "p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "p/registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link planted where a file or folder of the prefix belongs would have us write wherever it points: the
// open is refused, the place it points to stays as it was.
TEST(Prefix, PlantedSymbolicLinksAreRefusedNotFollowed) {
    const char* names[] = {"prefix.lock",  "registry.db",     "registry.db-wal", "registry.db-shm",
                           "registry.db-journal", "registry.db.lock", "drive_c", "run"};
    for (const char* name : names) {
        cvtest::TempDir dir;
        const std::filesystem::path root = dir / "p", outside = dir / "outside";
        std::filesystem::create_directory(root);
        std::filesystem::create_symlink(outside, root / name);
        std::string error;
        EXPECT_FALSE(Prefix::open(root, error, fakeEnv({}))) << name;
        EXPECT_NE(error.find(name), std::string::npos) << name << ": " << error;
        EXPECT_FALSE(std::filesystem::exists(outside)) << name << " was followed";
    }
    // A link to an existing folder is refused as well; nothing lands in it.
    cvtest::TempDir dir;
    std::filesystem::create_directories(dir / "p/drive_c");
    std::filesystem::create_directory(dir / "outside");
    // This link points to a folder that exists: mkdir reports EEXIST, and the lstat in
    // makeInnerFolder sees the link.
    std::filesystem::create_symlink(dir / "outside", dir / "p/drive_c/windows");
    std::string error;
    EXPECT_FALSE(Prefix::open(dir / "p", error, fakeEnv({})));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
}

// Whether a prefix is seeded is read from its registry: a registry that is lost or emptied is seeded again.
TEST(Prefix, ALostOrEmptiedRegistryIsSeededAgain) {
    for (bool emptied : {false, true}) {
        cvtest::TempDir dir;
        std::string error;
        ASSERT_TRUE(Prefix::open(dir / "p", error, fakeEnv({}))) << error;
        // The seed mark lives in the registry, so removing the database and its side files also
        // removes the record that seeding happened.
        for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
            std::filesystem::remove(dir / "p" / file);
        }
        if (emptied) {
            // The emptied case leaves a zero-byte registry.db in place of the deleted one.
            std::ofstream(dir / "p/registry.db").close();
        }
        auto again = Prefix::open(dir / "p", error, fakeEnv({}));
        ASSERT_TRUE(again) << error;
        EXPECT_TRUE(again->createdNow()) << (emptied ? "emptied" : "deleted");
        for (const char* path : seedKeys()) {
            cvreg::Key key;
            EXPECT_EQ(again->registry().openKey(path, key), cvreg::Status::Ok) << path;
        }
    }
}

}  // namespace
}  // namespace cvprefix
