// TConfig over setup files and registry keys: the path stack and its misuse, sections as windows and frames
// nest them, a setup written and read back key for key, a file edited by hand, bad files refused without
// touching good settings, and registry values of the wrong kind.
#include "panel/core/config/t_config.h"

#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace cvpanel {
namespace {

// Three distinct objects give three distinct owner addresses; their values are never read.
const int kForm = 0, kWindow = 0, kFrame = 0;
const void* const form = &kForm;
const void* const window = &kWindow;
const void* const frame = &kFrame;

// Binary mode, so "\r\n" comes back as it was written.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// What a window's save does: its own keys below the clock mode, a frame's below the window.
void SaveWindow(TConfig& config, const std::string& clockMode, const std::string& name, int value) {
    config.WriteBool("Exists", true);
    config.PushPath(window);
    // An empty clock mode leaves the path at the caller's section.
    config.ChangePath(clockMode, window);
    // This is a second entry under the same owner, so the window's name lands one level below the
    // clock mode.
    config.PushPath(window);
    // Erasing before writing drops keys left by an earlier save; sections below the window's
    // section stay.
    config.DeletePath(name, window);
    config.ChangePath(name, window);
    // With "Corvel MK Setup\" as the caller's path, "CM96", "Mixer#1" and 10, this writes to
    // "Corvel MK Setup\CM96\Mixer#1", and Height=11 goes to its "Titlebar" below.
    config.WriteInteger("Top", value);
    config.PushPath(frame);
    config.ChangePath("Titlebar", frame);
    config.WriteInteger("Height", value + 1);
    // Pops run in the reverse order of the pushes, each with the owner that pushed.
    config.PopPath(frame);
    config.PopPath(window);
    config.PopPath(window);
}

TEST(TConfigPaths, TheStackFollowsItsOwnersAndRefusesMisuse) {
    cvtest::TempDir dir;
    // a.mxi does not exist yet, so the store starts empty.
    auto config = TConfig::CreateForFile(dir / "a.mxi", form, "Corvel MK Setup");
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup");
    config->PushPath(window);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup") << "a push keeps the path";
    config->ChangePath("CM96", window);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup\\CM96");
    config->ChangePath("", window);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup\\CM96") << "no clock mode: the path stays";
    config->ChangePath("CM48", window);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup\\CM48") << "a change replaces the last level";

    const std::pair<const char*, std::function<void()>> misuse[] = {
        {"TConfig.PopPath: Invalid Owner.", [&] { config->PopPath(frame); }},
        {"TConfig.ChangePath: Allowed for Owners only..", [&] { config->ChangePath("x", frame); }},
        {"TConfig.DeletePath: Allowed for Owners only..", [&] { config->DeletePath("x", frame); }},
    };
    // Each call must raise with exactly its message; a call that returns counts as a failure.
    for (const auto& [message, call] : misuse) {
        try {
            call();
            ADD_FAILURE() << message;
        } catch (const EConfigError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup\\CM48") << "misuse changed nothing";
    config->PopPath(window);
    EXPECT_EQ(config->GetPath(), "Corvel MK Setup");
    try {
        // With one entry left, the depth check comes first, so this raises Stack Underrun even
        // though form owns entry 0.
        config->PopPath(form);
        ADD_FAILURE() << "entry 0 cannot be popped";
    } catch (const EConfigError& e) {
        EXPECT_STREQ(e.what(), "TConfig.PopPath: Stack Underrun.");
    }
    // A change on entry 0 starts a path of its own from the top.
    config->ChangePath("Other", form);
    // Entry 0 has no entry below it, so the path begins with a backslash.
    EXPECT_EQ(config->GetPath(), "\\Other");

    auto bare = TConfig::CreateForFile(dir / "b.mxi", form, "");
    // An empty root section gives entry 0 an empty path.
    EXPECT_EQ(bare->GetPath(), "");
}

TEST(TConfigFile, ASetupRoundTripKeepsEveryKey) {
    cvtest::TempDir dir;
    const auto file = dir / "setup.mxi";
    {
        auto config = TConfig::CreateForFile(file, form, "Corvel MK Setup");
        // Writes Mixer#1 with Top=10, and Titlebar with Height=11, below CM96.
        SaveWindow(*config, "CM96", "Mixer#1", 10);
        // No clock mode, so Outputs#1 lies directly below the root.
        SaveWindow(*config, "", "Outputs#1", 20);
        config->PushPath(window);
        config->ChangePath("Floats", window);
        config->WriteFloat("Decay", 0.1);
        // The value has 14 significant digits, within the 15 that FormatFloat writes, so it reads
        // back equal.
        config->WriteFloat("Big", -12345.678901234);
        config->WriteInteger("Min", INT32_MIN);
        config->WriteBool("Off", false);
        // TConfig has no string write. A '=' and a ';' inside the value survive, since the parser
        // splits at the first '=' and a ';' only marks a comment as a line's first character.
        config->Store().WriteString(config->GetPath(), "Name", "a = b ; c");
        config->PopPath(window);
        // Flushed here so that a failed write raises; the destructor would only print it.
        config->Flush();
    }
    const std::string written = ReadFile(file);
    EXPECT_NE(written.find("[Corvel MK Setup\\CM96\\Mixer#1\\Titlebar]\r\nHeight=11\r\n"), std::string::npos) << written;
    // Top=20 sits directly under the root section because the clock mode was empty.
    EXPECT_NE(written.find("[Corvel MK Setup\\Outputs#1]\r\nTop=20\r\n"), std::string::npos) << written;

    auto config = TConfig::CreateForFile(file, form, "Corvel MK Setup");
    // Both saves wrote Exists into the root section.
    EXPECT_TRUE(config->ReadBool("Exists", false));
    config->PushPath(window);
    config->ChangePath("CM96", window);
    EXPECT_TRUE(config->SectionExists("Mixer#1"));
    EXPECT_TRUE(config->ValueExists("Mixer#1", "Top"));
    EXPECT_FALSE(config->ValueExists("Mixer#1", "Left"));
    config->ChangePath("Floats", window);
    EXPECT_DOUBLE_EQ(config->ReadFloat("Decay", 0), 0.1);
    EXPECT_DOUBLE_EQ(config->ReadFloat("Big", 0), -12345.678901234);
    EXPECT_EQ(config->ReadInteger("Min", 0), INT32_MIN);
    EXPECT_FALSE(config->ReadBool("Off", true));
    EXPECT_EQ(config->ReadString("Name", ""), "a = b ; c");
    EXPECT_EQ(config->ReadInteger("Missing", -7), -7);
    config->PopPath(window);

    // Written again unchanged, the file is the same byte for byte.
    auto& store = dynamic_cast<IniFileStore&>(config->Store());
    EXPECT_EQ(store.Document().Serialize(), written);
}

TEST(TConfigFile, DeletePathErasesOneSectionAndSavingAWindowReplacesIt) {
    cvtest::TempDir dir;
    auto config = TConfig::CreateForFile(dir / "s.mxi", form, "Corvel MK Setup");
    // The first save gives Mixer#1 Top=1 and its Titlebar Height=2.
    SaveWindow(*config, "CM96", "Mixer#1", 1);
    config->PushPath(window);
    config->ChangePath("CM96\\Mixer#1", window);
    config->WriteInteger("Stale", 5);
    config->PopPath(window);
    // The second save's DeletePath erases Mixer#1, and Stale with it, before Top=2 is written.
    SaveWindow(*config, "CM96", "Mixer#1", 2);
    config->PushPath(window);
    config->ChangePath("CM96\\Mixer#1", window);
    EXPECT_FALSE(config->ValueExists("Stale")) << "the window's section was written afresh";
    EXPECT_EQ(config->ReadInteger("Top", 0), 2);
    // Titlebar is a section of its own, untouched when Mixer#1 is erased, and the second save
    // writes it again too.
    EXPECT_TRUE(config->SectionExists("Titlebar")) << "sections below it stay";
    config->PopPath(window);
}

TEST(TConfigFile, AHandEditedFileIsReadAsTheProfileFunctionsWould) {
    cvtest::TempDir dir;
    const auto file = dir / "edited.mxi";
    // Each line tests one parser rule: a comment, a padded lower-case header, bare "\n" endings,
    // tabs, a repeated key, lines with no '=' or no key, hex forms, a word, and a last line with
    // no end.
    WriteFile(file,
              "; made by hand\r\n"
              "  [ corvel mk setup ]   \r\n"
              "Exists =   1   \r\n"
              "\r\n"
              "[Corvel MK Setup\\Hotkeys\\Mixer]\n"
              "MOD_01= mod_ctrl \n"
              "\tKEY\t=\t77\n"
              "KEY=78\n"
              "no equals sign here\n"
              "=no key\n"
              "[Corvel MK Setup\\CM48\\Mixer#2]\r\n"
              "Top=$10\r\n"
              "Left=0x20\r\n"
              "Width=twelve\r\n"
              "Height=  -3");
    auto config = TConfig::CreateForFile(file, form, "Corvel MK Setup");
    // The header " corvel mk setup " is trimmed and matches the root without regard to case.
    // "Exists =   1" gives key Exists with value 1.
    EXPECT_TRUE(config->ReadBool("exists", false)) << "names are compared without case";
    config->PushPath(window);
    config->ChangePath("Hotkeys\\Mixer", window);
    // The value's blanks were trimmed during parsing.
    EXPECT_EQ(config->ReadString("MOD_01", ""), "mod_ctrl");
    EXPECT_EQ(config->ReadInteger("key", 0), 77) << "the first of two equal keys counts";
    config->ChangePath("CM48\\Mixer#2", window);
    EXPECT_EQ(config->ReadInteger("Top", 0), 16);
    EXPECT_EQ(config->ReadInteger("Left", 0), 32);
    EXPECT_EQ(config->ReadInteger("Width", 99), 99) << "not a number: the default";
    EXPECT_EQ(config->ReadInteger("Height", 0), -3) << "the last line needs no line end";
    config->PopPath(window);
    // Width is the one read that failed on a value that is present, so one problem is noted.
    EXPECT_EQ(config->Store().Problems().size(), 1u);
}

TEST(TConfigFile, BadFilesAreRefusedWithAReasonAndLeaveTheFileAlone) {
    cvtest::TempDir dir;
    const struct {
        const char* what;
        std::string text;
        const char* reason;
    } cases[] = {
        {"binary", std::string("[Corvel MK Setup]\r\nExists=1\r\n") + std::string(1, '\0') + "\x01\x02\xff", "binary data"},
        {"10 MB", std::string(10 * 1024 * 1024, 'x'), "at most"},
    };
    // The binary case puts its zero byte after a good section, and the whole file is still
    // refused. The 10 MB case is over kMaxIniBytes, which is 4 MiB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / (std::string(c.what) + ".mxi");
        WriteFile(file, c.text);
        try {
            // The constructor raises, so no TConfig exists and nothing is flushed.
            TConfig::CreateForFile(file, form, "Corvel MK Setup");
            ADD_FAILURE() << "taken";
        } catch (const EConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFile(file), c.text);
    }
    // A file cut off in the middle gives what it still holds; the cut line counts for nothing.
    const auto cut = dir / "cut.mxi";
    // The last header has no ']', so it opens nothing and only the one section stays.
    WriteFile(cut, "[Corvel MK Setup]\r\nExists=1\r\n[Corvel MK Setup\\CM96\\Mix");
    auto config = TConfig::CreateForFile(cut, form, "Corvel MK Setup");
    EXPECT_TRUE(config->ReadBool("Exists", false));
    EXPECT_EQ(dynamic_cast<IniFileStore&>(config->Store()).Document().Sections().size(), 1u);
}

TEST(TConfigFile, AWriteThatCannotBeMadeKeepsTheOldFileAndWhatStandsInTheWay) {
    const std::string good = "[Corvel MK Setup]\r\nExists=1\r\n";
    enum class InTheWay { Folder, Link, LeftOver };
    const struct {
        const char* what;
        InTheWay inTheWay;
        bool written;
    } cases[] = {
        {"a folder where the new file goes stays", InTheWay::Folder, false},
        {"a link there is not followed", InTheWay::Link, false},
        {"a new file an earlier save left is replaced", InTheWay::LeftOver, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cvtest::TempDir dir;
        const auto file = dir / "good.mxi";
        // Flush writes this file first and then lets it replace good.mxi.
        const auto next = dir / "good.mxi.new";
        const auto target = dir / "target.txt";
        WriteFile(file, good);
        WriteFile(target, "elsewhere");
        if (c.inTheWay == InTheWay::Folder) std::filesystem::create_directory(next);
        // The link points at a file elsewhere; the write must not go through it.
        if (c.inTheWay == InTheWay::Link) std::filesystem::create_symlink(target, next);
        // A half-written file from before; it is overwritten and then takes good.mxi's place.
        if (c.inTheWay == InTheWay::LeftOver) WriteFile(next, "[half");
        auto config = TConfig::CreateForFile(file, form, "Corvel MK Setup");
        config->WriteInteger("Top", 5);
        if (c.written) {
            config->Flush();
            // Top=5 is appended to the existing section, followed by the section's blank line.
            EXPECT_EQ(ReadFile(file), "[Corvel MK Setup]\r\nExists=1\r\nTop=5\r\n\r\n");
            EXPECT_FALSE(std::filesystem::exists(next));
            continue;
        }
        // At the end of this pass the TConfig is destroyed and flushes again; that failure is
        // caught there and only printed.
        try {
            config->Flush();
            ADD_FAILURE() << "written";
        } catch (const EConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("cannot be written"), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadFile(file), good);
        EXPECT_EQ(ReadFile(target), "elsewhere");
        // symlink_status looks at the entry itself, so the link and the folder both count as still
        // being there.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(next)));
    }
}

// There are 200 sections of one key each; the last is found by the same linear scan as the first.
TEST(TConfigFile, TwoHundredCardsAreJustSections) {
    cvtest::TempDir dir;
    const auto file = dir / "many.mxi";
    std::string text;
    for (int card = 1; card <= 200; ++card) {
        text += "[Corvel MK Setup\\CM96\\Mixer#" + std::to_string(card) + "]\r\nTop=" + std::to_string(card) + "\r\n";
    }
    WriteFile(file, text);
    auto config = TConfig::CreateForFile(file, form, "Corvel MK Setup");
    config->PushPath(window);
    config->ChangePath("CM96\\Mixer#200", window);
    // Top holds the card number, so 200 shows the last section was read.
    EXPECT_EQ(config->ReadInteger("Top", 0), 200);
    config->PopPath(window);
}

TEST(TConfigRegistry, SectionsAreSubkeysAndWrongTypesGiveTheDefault) {
    cvtest::TempDir dir;
    std::string error;
    auto registry = cvreg::Registry::open(dir / "registry.db", error);
    ASSERT_TRUE(registry) << error;
    {
        // The root section Snaps#001 makes every section a subkey below Snaps#001 under the given
        // key.
        auto config = TConfig::CreateForRegistry(*registry, "HKEY_CURRENT_USER", form, "Snaps#001",
                                                 "software\\tavrin\\Corvel MK\\CM96\\Mixer#1");
        SaveWindow(*config, "CM96", "Mixer#1", 30);
        config->WriteFloat("Decay", 2.5);
    }
    const std::string base = "HKEY_CURRENT_USER\\software\\tavrin\\Corvel MK\\CM96\\Mixer#1\\Snaps#001";
    cvreg::Key key;
    ASSERT_EQ(registry->openKey(base + "\\CM96\\Mixer#1\\Titlebar", key), cvreg::Status::Ok);
    std::uint32_t height = 0;
    EXPECT_EQ(registry->getDword(key, "Height", height), cvreg::Status::Ok);
    // Top was 30, so Height is 31, stored as a DWORD.
    EXPECT_EQ(height, 31u);

    // Values a user or another program left with another type.
    ASSERT_EQ(registry->openKey(base, key), cvreg::Status::Ok);
    // AsText holds a number as text and reads as 42 without a problem.
    ASSERT_EQ(registry->setString(key, "AsText", "42"), cvreg::Status::Ok);
    // The other three cannot be read as asked: a word as an integer, bytes as an integer or a
    // float, and a DWORD as a string.
    ASSERT_EQ(registry->setString(key, "Words", "forty-two"), cvreg::Status::Ok);
    ASSERT_EQ(registry->setBinary(key, "Bytes", std::vector<std::uint8_t>{1, 2, 3}), cvreg::Status::Ok);
    ASSERT_EQ(registry->setDword(key, "Number", 7), cvreg::Status::Ok);

    auto config = TConfig::CreateForRegistry(*registry, "HKEY_CURRENT_USER", form, "Snaps#001",
                                             "software\\tavrin\\Corvel MK\\CM96\\Mixer#1");
    EXPECT_DOUBLE_EQ(config->ReadFloat("Decay", 0), 2.5);
    EXPECT_TRUE(config->ReadBool("Exists", false));
    EXPECT_EQ(config->ReadInteger("AsText", 0), 42);
    EXPECT_EQ(config->ReadInteger("Words", -1), -1);
    EXPECT_EQ(config->ReadInteger("Bytes", -2), -2);
    EXPECT_EQ(config->ReadString("Number", "dflt"), "dflt");
    EXPECT_DOUBLE_EQ(config->ReadFloat("Bytes", 1.5), 1.5);
    // Words, Bytes twice and Number give the four problems; AsText, Decay and Exists give none.
    EXPECT_EQ(config->Store().Problems().size(), 4u);
    for (const std::string& problem : config->Store().Problems()) {
        EXPECT_NE(problem.find("registry value"), std::string::npos) << problem;
    }

    // Deleting a section takes its values only.
    config->PushPath(window);
    config->ChangePath("CM96", window);
    config->DeletePath("Mixer#1", window);
    EXPECT_FALSE(config->ValueExists("Mixer#1", "Top"));
    // The Titlebar subkey below Mixer#1 outlives the deletion.
    EXPECT_TRUE(config->SectionExists("Mixer#1\\Titlebar"));
    config->PopPath(window);
}

}  // namespace
}  // namespace cvpanel
