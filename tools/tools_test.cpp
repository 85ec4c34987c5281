// Runs the built `corvelmk` program in a fresh prefix and checks its exit codes and output.
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"
#include "tools/tool_run_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

namespace {

using cvtools::testing::ToolRun;

class ToolTest : public ::testing::Test {
protected:
    // Runs corvelmk with `args`; `env` entries replace (or, when empty, remove) variables of this process. The
    // prefix is never chosen by an inherited CORVELMK_PREFIX.
    ToolRun run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        // emplace leaves a CORVELMK_PREFIX that the caller passed in place. Otherwise the empty
        // value makes RunTool remove the inherited variable, so the default or --prefix decides.
        env.emplace("CORVELMK_PREFIX", "");
        // dir.path() is the scratch folder, so each run overwrites the stdout and stderr files of
        // the previous one.
        return cvtools::testing::RunTool(CORVELMK_TOOL, args, env, dir.path());
    }

    // Only a path under the test's temporary folder. Nothing creates it until a command runs
    // against it.
    std::string prefix() const { return (dir / "prefix").string(); }

    void writeFile(const std::string& name, const std::string& text) {
        // Binary mode writes the text byte for byte, with no newline translation.
        std::ofstream(dir / name, std::ios::binary) << text;
    }

    // A fresh temporary folder for each test, holding the prefix, the input files and the captured
    // output.
    cvtest::TempDir dir;
};

TEST_F(ToolTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "unknown command: frobnicate"},
        {{"reg"}, "A subcommand is required"},
        {{"reg", "export", "a", "b"}, "The following argument was not expected: b"},
        {{"reg", "import"}, "FILE is required"},
        {{"prefix"}, "A subcommand is required"},
        {{"prefix", "init", "--bogus"}, "The following argument was not expected: --bogus"},
        {{"--prefix"}, "--prefix: 1 required TEXT missing"},
        {{"--prefix", prefix(), "reg", "export", "NotARoot\\x"},
         "invalid key path: unknown root \"NotARoot\" (use HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, "
         "HKEY_CLASSES_ROOT or HKLM, HKCU, HKU, HKCR)\n"},
    };
    // Every case must exit 2, the exit code for a wrong argument, and its stderr must contain the
    // expected words.
    for (const auto& c : cases) {
        ToolRun r = run(c.args);
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << shown << "\n" << r.err;
    }
    // An unknown word names itself both at the top level and under a subcommand.
    for (const auto& args : {std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"reg", "bogus"}}) {
        EXPECT_NE(run(args).err.find("unknown command: " + args.back()), std::string::npos) << args.back();
    }
    ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("reg"), std::string::npos);
    // The version is asked of the program itself, with no command and no prefix.
    ToolRun version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    // regex_match must match the whole output, so any extra line or a missing trailing newline
    // fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("corvelmk [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST_F(ToolTest, PrefixInitCreatesOnceAndReports) {
    ToolRun first = run({"--prefix", prefix(), "prefix", "init"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("prefix: " + prefix() + "\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("state: created\n"), std::string::npos) << first.out;
    // A new prefix starts at boot 1.
    EXPECT_NE(first.out.find("boot: 1\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("registry: " + prefix() + "/registry.db\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("drivers: " + prefix() + "/drive_c/windows/system32/drivers\n"), std::string::npos);
    EXPECT_NE(first.out.find("syswow64: " + prefix() + "/drive_c/windows/SysWOW64\n"), std::string::npos);
    EXPECT_NE(first.out.find("runtime: " + prefix() + "/run\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "prefix/drive_c/windows/system32/drivers"));

    // --prefix is also accepted after the subcommand. A second init finds the prefix and reports
    // it as existing instead of creating it again.
    ToolRun second = run({"prefix", "init", "--prefix", prefix()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("state: existing\n"), std::string::npos) << second.out;
}

TEST_F(ToolTest, PrefixComesFromTheEnvironmentWithoutTheOption) {
    // The caller's CORVELMK_PREFIX survives run's emplace, so the variable chooses the prefix.
    ToolRun byVariable = run({"prefix", "init"}, {{"CORVELMK_PREFIX", prefix()}});
    ASSERT_EQ(byVariable.exitCode, 0) << byVariable.err;
    EXPECT_NE(byVariable.out.find("prefix: " + prefix() + "\n"), std::string::npos);

    const std::string home = (dir / "home").string();
    // With XDG_DATA_HOME removed, the default prefix falls back to
    // HOME/.local/share/corvelmk/prefix.
    ToolRun byDefault = run({"prefix", "init"}, {{"HOME", home}, {"XDG_DATA_HOME", ""}});
    ASSERT_EQ(byDefault.exitCode, 0) << byDefault.err;
    EXPECT_NE(byDefault.out.find("prefix: " + home + "/.local/share/corvelmk/prefix\n"), std::string::npos)
        << byDefault.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "home/.local/share/corvelmk/prefix/registry.db"));
}

TEST_F(ToolTest, ExportAndImportThroughTheCommand) {
    writeFile("in.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin\\Corvel MK\\frmMain]\n"
              "\"mnOnTop\"=dword:00000001\n"
              "\"Title\"=\"Corvel \\\"MK\\\"\"\n");
    ToolRun imported = run({"--prefix", prefix(), "reg", "import", (dir / "in.reg").string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    // Export accepts the short root name and writes the long one. Each parent key down to the
    // named one appears as an empty section, and each section ends with a blank line.
    ToolRun one = run({"--prefix", prefix(), "reg", "export", "HKCU\\Software\\tavrin"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.out,
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin]\n\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin\\Corvel MK]\n\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin\\Corvel MK\\frmMain]\n"
              "\"mnOnTop\"=dword:00000001\n"
              "\"Title\"=\"Corvel \\\"MK\\\"\"\n\n");

    ToolRun all = run({"--prefix", prefix(), "reg", "export"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_NE(all.out.find("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters]"),
              std::string::npos);
    // A key imported under HKEY_CURRENT_USER shows up in a full export under HKEY_USERS with this
    // SID.
    EXPECT_NE(all.out.find("[HKEY_USERS\\S-1-5-21-0-0-0-1000\\Software\\tavrin\\Corvel MK\\frmMain]"),
              std::string::npos);

    // The whole export imports into another prefix and exports the same.
    writeFile("all.reg", all.out);
    const std::string other = (dir / "other").string();
    ToolRun copy = run({"--prefix", other, "reg", "import", (dir / "all.reg").string()});
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    ToolRun again = run({"--prefix", other, "reg", "export"});
    // A full export that imports into an empty prefix and exports byte for byte the same shows
    // that nothing is lost in the round trip.
    EXPECT_EQ(again.out, all.out);

    ToolRun missing = run({"--prefix", prefix(), "reg", "export", "HKLM\\Software\\NoSuchKey"});
    // The path is well formed but absent, so this is a failed request (exit 1), not a wrong
    // argument (exit 2).
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("no such key"), std::string::npos) << missing.err;
}

TEST_F(ToolTest, BadImportFileFailsWithTheLineAndChangesNothing) {
    ASSERT_EQ(run({"--prefix", prefix(), "prefix", "init"}).exitCode, 0);
    const std::string before = run({"--prefix", prefix(), "reg", "export"}).out;
    writeFile("bad.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\New]\n"
              "\"ok\"=dword:1\n"
              "\"bad\"=dword:nothex\n");
    ToolRun r = run({"--prefix", prefix(), "reg", "import", (dir / "bad.reg").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("line 5:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad.reg"), std::string::npos) << r.err;
    // Even the valid "ok" value before the bad line is not applied, because the import is all or
    // nothing.
    EXPECT_EQ(run({"--prefix", prefix(), "reg", "export"}).out, before);
}

// A script whose prefix variable came out empty must not act on the user's real prefix.
TEST_F(ToolTest, AnEmptyPrefixIsAWrongArgument) {
    const std::string home = (dir / "home").string();
    for (const auto& args : {std::vector<std::string>{"--prefix", "", "prefix", "init"},
                             std::vector<std::string>{"reg", "export", "--prefix", ""}}) {
        // HOME points into the temporary folder, so any fall back to the default prefix would
        // create dir/home, and that is checked below.
        ToolRun r = run(args, {{"HOME", home}, {"XDG_DATA_HOME", ""}});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.err.find("--prefix is empty"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "home")) << "the default prefix was used";
}

// `reg import` looks at a file before it reads it: what is no regular file, empty or too large is refused
// with what is wrong, and the registry is left as it was.
TEST_F(ToolTest, ImportRefusesFilesItShouldNotRead) {
    ASSERT_EQ(run({"--prefix", prefix(), "prefix", "init"}).exitCode, 0);
    const std::string before = run({"--prefix", prefix(), "reg", "export"}).out;
    writeFile("empty.reg", "");
    // The header plus kMaxImportTextBytes characters exceeds the limit by exactly the header's
    // length.
    writeFile("huge.reg", "Windows Registry Editor Version 5.00\n" + std::string(cvreg::kMaxImportTextBytes, ';'));
    ASSERT_EQ(mkfifo((dir / "fifo.reg").c_str(), 0600), 0);  // a FIFO nobody writes would block a plain open
    struct Case {
        std::string file;
        std::string said;
    };
    const Case cases[] = {
        {"/dev/zero", "is not a regular file"},
        {(dir / "fifo.reg").string(), "is not a regular file"},
        {(dir / "empty.reg").string(), "is empty"},
        {(dir / "huge.reg").string(), "is larger than 4 MiB"},
    };
    for (const Case& c : cases) {
        ToolRun r = run({"--prefix", prefix(), "reg", "import", c.file});
        EXPECT_EQ(r.exitCode, 1) << c.file;
        // The message must be the file's path followed by what is wrong with it.
        EXPECT_NE(r.err.find(c.file + " " + c.said), std::string::npos) << r.err;
    }
    EXPECT_EQ(run({"--prefix", prefix(), "reg", "export"}).out, before);
}

// A key path beyond the registry's limits is answered with the limit it breaks.
TEST_F(ToolTest, BadKeyPathsSayWhatIsWrong) {
    std::string deep = "HKLM";
    for (int i = 0; i < 1000; ++i) {
        deep += "\\a";
    }
    writeFile("deep.reg", "Windows Registry Editor Version 5.00\n\n[" + deep + "]\n");
    ToolRun imported = run({"--prefix", prefix(), "reg", "import", (dir / "deep.reg").string()});
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_NE(imported.err.find("line 3: bad key path"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("1000 keys deep; at most 512 are allowed"), std::string::npos) << imported.err;
    ToolRun exported = run({"--prefix", prefix(), "reg", "export", deep});
    // On the command line the same path is a wrong argument, so it exits 2, not 1.
    EXPECT_EQ(exported.exitCode, 2);
    EXPECT_NE(exported.err.find("1000 keys deep; at most 512 are allowed"), std::string::npos) << exported.err;
    // The path is about 2000 characters long, so a message under 300 bytes cannot contain it
    // whole.
    EXPECT_LT(exported.err.size(), 300u) << "the path is not repeated whole";
}

TEST_F(ToolTest, UnusablePrefixFails) {
    writeFile("plainfile", "x");
    // A regular file where the prefix folder should be makes the request fail (exit 1) with the
    // program's own message prefix.
    ToolRun r = run({"--prefix", (dir / "plainfile").string(), "prefix", "init"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("corvelmk: "), std::string::npos) << r.err;
}

}  // namespace
