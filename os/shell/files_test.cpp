/*
 * Tests the Windows file layer inside the temporary prefix SystemTest provides: path resolution
 * and its refusals, the read-only rule for deleting and writing, link handling for whole-file
 * reads and writes, wildcard matching and sorted folder listings. Each test creates its files on
 * the host side with writeFile, then works only through Windows paths and checks both the results
 * and the last error.
 */
#include "os/shell/files.h"
#include "os/shell/testing/system_fixture.h"
#include "os/shell/windows_paths.h"

#include <gtest/gtest.h>

namespace cvshell {
namespace {

using cvtest::SystemTest;
namespace fs = std::filesystem;

TEST_F(SystemTest, WindowsPathsFindTheirFileWithoutRegardToCaseAndNeverLeaveThePrefix) {
    const fs::path file = writeFile("windows/SysWOW64/corvelmkm.exe", "x");
    Win32Error error = ERROR_SUCCESS;
    // Each component of the Windows path is matched without regard to case against the existing
    // host names, so the host file's own spelling comes back.
    EXPECT_EQ(hostPath("c:\\WINDOWS\\syswow64\\CORVELMKM.EXE", error), file);
    EXPECT_EQ(hostPath("C:\\windows\\\\SysWOW64\\corvelmkm.exe", error), file) << "a doubled backslash is one";
    // A missing final component still resolves, keeping the spelling given, so a file can be
    // created there.
    EXPECT_EQ(hostPath("C:\\windows\\system32\\new.ini", error), prefix().systemDir() / "new.ini");

    fs::create_directory_symlink("/etc", prefix().windowsDir() / "linked");
    struct Case {
        const char* path;
        Win32Error error;
    };
    // Every case is refused: climbing out with .., a . component, a forward slash, another drive,
    // a relative path and a path through a symbolic link; only a missing middle folder gives
    // ERROR_PATH_NOT_FOUND.
    const Case refused[] = {
        {"C:\\windows\\..\\..\\registry.db", ERROR_BAD_PATHNAME},
        {"C:\\windows\\.\\win.ini", ERROR_BAD_PATHNAME},
        {"C:\\windows\\a/b", ERROR_BAD_PATHNAME},
        {"D:\\windows\\win.ini", ERROR_BAD_PATHNAME},
        {"windows\\win.ini", ERROR_BAD_PATHNAME},
        {"C:\\windows\\linked\\passwd", ERROR_BAD_PATHNAME},
        {"C:\\windows\\missing\\x.ini", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(hostPath(c.path, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST_F(SystemTest, AReadOnlyFileOrAFolderIsNotDeletedUntilItsAttributeIsCleared) {
    const fs::path file = writeFile("windows/system32/CorvelMk1.jcf", "x", fs::perms::owner_read);
    const std::string path = "C:\\windows\\system32\\CorvelMk1.jcf";
    EXPECT_EQ(GetFileAttributes(path) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(file));
    // FILE_ATTRIBUTE_NORMAL lacks the read-only bit, so this restores the owner's write permission
    // that DeleteFile checks.
    ASSERT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_FALSE(DeleteFile(path));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A folder is refused as a file with access denied and stays in place.
    EXPECT_FALSE(DeleteFile("C:\\windows\\system32"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_directory(prefix().systemDir()));
}

TEST_F(SystemTest, WritingAReadOnlyFileIsRefusedAndALinkIsNeverFollowed) {
    const fs::path file = writeFile("windows/system.ini", "[drivers32]\r\n", fs::perms::owner_read);
    EXPECT_FALSE(WriteWholeFile("C:\\windows\\system.ini", "changed"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string text;
    ASSERT_TRUE(ReadWholeFile("C:\\windows\\system.ini", text));
    EXPECT_EQ(text, "[drivers32]\r\n");

    const fs::path outside = dir.path() / "outside.txt";
    // writeFile creates the folders; the file is then replaced by a link pointing outside the
    // prefix.
    writeFile("windows/control.ini", "");
    fs::remove(prefix().windowsDir() / "control.ini");
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, prefix().windowsDir() / "control.ini");
    // Both the write and the read refuse the final link, so the outside file keeps its content.
    EXPECT_FALSE(WriteWholeFile("C:\\windows\\control.ini", "changed"));
    EXPECT_FALSE(ReadWholeFile("C:\\windows\\control.ini", text));
    std::ifstream in(outside);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

TEST(Wildcards, MatchAsFindFirstFileDoes) {
    const std::string manyA(200, 'a');
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The last case puts several stars against 200 letters and no b; it must fail, and the single
    // resume point keeps the matcher from backtracking into earlier stars.
    const Case cases[] = {
        {"CorvelMk*.jcf", "CorvelMk.jcf", true},     {"CorvelMk*.jcf", "corvelmk_4444.JCF", true},
        {"CorvelMk*.jcf", "CorvelMk.jcf.bak", false}, {"CorvelMk*.jcf", "XCorvelMk.jcf", false},
        {"a?c", "abc", true},                         {"a?c", "ac", false},
        {"*", "", true},                              {"*a*a*a*b", manyA.c_str(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

TEST_F(SystemTest, FindFilesListsTheMatchingNamesInOrder) {
    writeFile("windows/system32/CorvelMk_b.jcf", "");
    writeFile("windows/system32/corvelmk_a.JCF", "");
    writeFile("windows/system32/other.jcf", "");
    // A trailing backslash on the folder is accepted; names come back in byte order with their own
    // case.
    EXPECT_EQ(FindFiles("C:\\windows\\system32\\", "CorvelMk*.jcf"),
              (std::vector<std::string>{"CorvelMk_b.jcf", "corvelmk_a.JCF"}));
    // An existing folder with no match differs from a missing folder only in the last error.
    EXPECT_TRUE(FindFiles("C:\\windows\\SysWOW64", "CorvelMk*.jcf").empty());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FindFiles("C:\\windows\\nowhere", "*").empty());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace cvshell
