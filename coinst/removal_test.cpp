/*
 * Tests the co-installer's DIF_REMOVE handling by comparing the system as it was before the
 * product was laid down with the system after removal. registryEntries flattens the registry into
 * "[key]" and "[key] value" lines, and fileTree maps each path under drive_c to its contents, so
 * minus can list what appeared or vanished. The fixture snapshots both right after building a
 * stock prefix and before installProduct runs. It then adds a leftover entry that the removal must
 * also take. playWindows sets the Windows version that the removal's behaviour depends on, ahead
 * of each DIF_REMOVE call.
 */
#include "coinst/registry_access.h"
#include "coinst/removal.h"
#include "coinst/testing/coinst_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace cvmkci {
namespace {

using namespace cvsetupapi;
using cvtest::CoinstTest;
namespace fs = std::filesystem;

// The registry as a set of "[key]" and "[key] value" lines, so two states can be compared entry by entry.
std::set<std::string> registryEntries(cvreg::Registry& registry) {
    std::string text;
    EXPECT_EQ(registry.exportText("", text), cvreg::Status::Ok);
    std::set<std::string> entries;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        // Exports may end lines in CRLF; dropping the '\r' keeps entries equal whatever the line
        // ending.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A header line starts a new key, and each later non-empty line is stored with that header
        // in front. Lines before the first header are dropped. Example: "[A]" then "x=1" gives
        // "[A]" and "[A] x=1".
        if (line.rfind("[", 0) == 0) {
            section = line;
            entries.insert(section);
        } else if (!line.empty() && !section.empty()) {
            entries.insert(section + " " + line);
        }
    }
    return entries;
}

// Every file below the prefix's drive_c with its contents.
std::map<std::string, std::string> fileTree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Folders map to "<folder>", so an empty folder left behind or taken away also shows as a
    // difference. Keys are paths relative to root.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), root).string()] =
            entry.is_regular_file() ? cvtest::ReadFileText(entry.path()) : std::string("<folder>");
    }
    return files;
}

// Entries of a that are not in b; std::set keeps both ranges sorted, as set_difference requires.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Case-sensitive; rfind from position 0 only matches at the start.
bool anyStartsWith(const std::set<std::string>& entries, const std::string& prefix) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

// Each test starts from the product installed on a prefix whose pre-install registry and drive_c
// are kept in registryBefore and filesBefore, and judges the removal against those.
class RemovalTest : public CoinstTest {
protected:
    // A prefix as Windows ships it, with system.ini and control.ini, and a media device of another maker; its
    // state is taken before the product goes in.
    void SetUp() override {
        // Calls SystemTest::SetUp rather than CoinstTest::SetUp, because the latter's
        // installProduct would run before the snapshot below.
        SystemTest::SetUp();
        const fs::path programs = dir.path() / "bin";
        fs::create_directories(programs);
        cvshell::setProgramFolder(programs);
        writeFile("windows/system.ini", "[boot]\r\nshell=explorer.exe\r\n[drivers32]\r\nwave=mmdrv.dll\r\n");
        writeFile("windows/control.ini", "[drivers.desc]\r\nmmdrv.dll=Windows Wave");
        const cvreg::Key other = key("HKLM\\System\\CurrentControlSet\\Control\\Class\\"
                                     "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000");
        ASSERT_EQ(registry().setString(other, "MatchingDeviceId", "pci\\ven_8086&dev_2668"), cvreg::Status::Ok);
        const cvreg::Key drivers32 = key("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
        ASSERT_EQ(registry().setString(drivers32, "midi1", "other.dll"), cvreg::Status::Ok);
        ASSERT_EQ(registry().setString(drivers32, "wave", "mmdrv.dll"), cvreg::Status::Ok);
        // Taken after the stock entries are written and before installProduct, so everything the
        // product adds shows up as a difference.
        registryBefore = registryEntries(registry());
        filesBefore = fileTree(prefix().root() / "drive_c");
        installProduct();
        // A leftover of an older version, in lower case and with blanks.
        ASSERT_EQ(registry().setString(drivers32, "wave3", "  cvmkusr.dll "), cvreg::Status::Ok);
    }

    // Writes CurrentVersion first and only then runs onLibraryLoad again, so the rebuilt library
    // state is made with that version already in the registry.
    void playWindows(const char* version) {
        ASSERT_EQ(registry().setString(key("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"),
                                       "CurrentVersion", version),
                  cvreg::Status::Ok);
        onLibraryLoad();
    }

    std::set<std::string> registryBefore;
    std::map<std::string, std::string> filesBefore;
};

TEST_F(RemovalTest, RemovingDeletesWhatTheProductLaidDownAndNothingElse) {
    playWindows("5.1");  // before Vista the co-installer deletes the device instances itself
    EXPECT_EQ(call(DIF_REMOVE), 0u);
    // The trace log is read whole, so each find only checks that the line appears somewhere in it.
    const std::string log = traced();
    EXPECT_NE(log.find("CORVELMK: Registry Cleanup Done."), std::string::npos);
    EXPECT_NE(log.find("CORVELMK: All driver files successfully removed."), std::string::npos);
    EXPECT_EQ(log.find("UINST Exception"), std::string::npos) << log;
    std::set<std::string> after = registryEntries(registry());
    // The version this test plays and the quota the removal's check raised are the system's, not the product's.
    for (std::set<std::string>* entries : {&after, &registryBefore}) {
        // Applied to both snapshots alike. The "CurrentVersion] " prefix, with its trailing space,
        // matches only that key's own values and not its subkeys. The unclosed "...\Windows"
        // prefix matches every key whose path begins that way, with their values.
        std::erase_if(*entries, [](const std::string& e) {
            return e.rfind("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion] ", 0) == 0 ||
                   e.rfind("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", 0) == 0;
        });
    }
    // Gone that the product did not add: only the driver's service key and its parameters, the product's own.
    EXPECT_EQ(minus(registryBefore, after),
              (std::set<std::string>{"[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\corvelmk]",
                                     "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters]"}));
    // Left of what the product added: the setup's texts and firmware names, the raised quota, and the empty
    // parent keys of removed ones; no device, driver, interface, ASIO, COM, autostart or legacy driver entry.
    const std::vector<std::string> mayStay = {
        "[HKEY_LOCAL_MACHINE\\software\\tavrin",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\ASIO]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Wow6432Node]",
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Wow6432Node\\CLSID]",
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\{",
        "[HKEY_USERS\\S-1-5-21-0-0-0-1000\\SOFTWARE\\TAVRIN]",
        "[HKEY_USERS\\S-1-5-21-0-0-0-1000\\SOFTWARE\\TAVRIN\\ASIO]",
        "[HKEY_USERS\\S-1-5-21-0-0-0-1000\\SOFTWARE\\Wow6432Node]",
        "[HKEY_USERS\\S-1-5-21-0-0-0-1000\\SOFTWARE\\Wow6432Node\\TAVRIN]",
    };
    // Each entry present now but absent before must start, ignoring case, with one mayStay prefix
    // and must not contain VEN_1382. A prefix ending in ']' admits only that key and its values. A
    // prefix left open, such as the DeviceClasses "{" one, admits a whole subtree.
    for (const std::string& left : minus(after, registryBefore)) {
        const bool allowed = std::any_of(mayStay.begin(), mayStay.end(), [&](const std::string& prefix) {
            return cvmkci::startsWithIgnoringCase(left, prefix) && left.find("VEN_1382") == std::string::npos;
        });
        EXPECT_TRUE(allowed) << left;
    }
    // Checked directly as well, since under the played 5.1 the removal deletes the device
    // instances itself.
    EXPECT_FALSE(anyStartsWith(after, "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382"));
    // Contents are compared too, so both ini files must come back byte for byte, CRLF included.
    EXPECT_EQ(fileTree(prefix().root() / "drive_c"), filesBefore) << "the files and both ini files as before";
}

// No playWindows here, so the version is whatever the prefix was laid down with. The trace shows
// the one PCI instance counted rather than deleted, and the removal still goes on to its later
// steps.
TEST_F(RemovalTest, FromVistaOnTheDeviceInstancesAreOnlyCounted) {
    EXPECT_EQ(call(DIF_REMOVE), 0u);
    EXPECT_NE(traced().find("CORVELMK: There are still 1 entries in the registry branch ENUM\\PCI.\n"),
              std::string::npos)
        << traced();
    EXPECT_TRUE(exists(cvsetupapi::enumKeyPath(cvsetup::instanceIdFor(board))));
    EXPECT_FALSE(exists("HKLM\\SOFTWARE\\ASIO\\ASIO Corvel MK")) << "the later steps ran";
}

// Each case injects one failure. In every case the call returns 0, the cleanup-done and
// files-removed lines are traced, and the driver and firmware files are deleted.
TEST_F(RemovalTest, ARemovalErrorEndsTheRegistryPartButTheFilesStillGo) {
    const std::string deviceClass = "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
                                    "{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    // asioKeyGone false means the traced error stopped the registry part before the ASIO key step.
    // The ini cases trace an error yet keep it true.
    struct Case {
        const char* name;
        const char* version;
        std::function<void()> arrange;
        const char* traced;  // the removal error, or nullptr when the cleanup goes on
        bool asioKeyGone;    // a later step ran
    };
    const Case cases[] = {
        {"XP: a device interface key that will not go", "5.1",
         [&] {
             // Deleting this interface key is refused. Under 5.1 that is a traced error, while the
             // 6.1 case below, with the same rule, counts the key and goes on.
             ASSERT_EQ(registry().setRules(key(deviceClass + "\\##?#PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#4&1382&0&00#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"),
                                             cvreg::KeyRules{.denyDelete = true}),
                       cvreg::Status::Ok);
         },
         "Could not remove registry key \\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-"
         "a3cc-00a0c9223196}\\##?#PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#4&1382&0&00#{6994ad04-93ef-11d0-a3cc-"
         "00a0c9223196}. Please logon as administrator.",
         false},
        {"Windows 7: the same key is counted and the cleanup goes on", "6.1",
         [&] {
             ASSERT_EQ(registry().setRules(key(deviceClass + "\\##?#PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#4&1382&0&00#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"),
                                             cvreg::KeyRules{.denyDelete = true}),
                       cvreg::Status::Ok);
         },
         nullptr, true},
        {"a device class key that does not open", "6.1",
         [&] {
             // Refusing to open the class key is an error even under 6.1, unlike a key that only
             // refuses deletion.
             ASSERT_EQ(registry().setRules(key(deviceClass), cvreg::KeyRules{.denyOpen = true}), cvreg::Status::Ok);
         },
         "Could not open registry key \\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-a3cc-"
         "00a0c9223196}. Please logon as administrator.",
         false},
        {"XP: the PCI branch's access list is locked", "5.1",
         [&] {
             // With both writing and access-list changes refused, the removal traces the access
             // error.
             ASSERT_EQ(registry().setRules(key("HKLM\\System\\CurrentControlSet\\Enum\\PCI"),
                                             cvreg::KeyRules{.denyWrite = true, .denySecurityChange = true}),
                       cvreg::Status::Ok);
         },
         "Could not set access value for registry key \\SYSTEM\\CurrentControlSet\\Enum\\PCI. Please logon as "
         "administrator.",
         false},
        {"XP: a locked PCI branch whose access list may change", "5.1",
         [&] {
             // Writing and deleting are refused but the access list may change; here the cleanup
             // finishes without an error.
             ASSERT_EQ(registry().setRules(key("HKLM\\System\\CurrentControlSet\\Enum\\PCI"),
                                             cvreg::KeyRules{.denyDelete = true, .denyWrite = true}),
                       cvreg::Status::Ok);
         },
         nullptr, true},
        {"system.ini read-only", "6.1",
         [&] { fs::permissions(prefix().windowsDir() / "system.ini", fs::perms::owner_read); },
         "Could not update \"system.ini\".", true},
        {"control.ini a folder", "6.1",
         [&] {
             // A folder under the file's name cannot be rewritten as a file.
             fs::remove(prefix().windowsDir() / "control.ini");
             fs::create_directory(prefix().windowsDir() / "control.ini");
         },
         "Could not update \"control.ini\".", true},
        {"ini files missing", "6.1",
         [&] {
             // Missing ini files are no error at all.
             fs::remove(prefix().windowsDir() / "control.ini");
             fs::remove(prefix().windowsDir() / "system.ini");
         },
         nullptr, true},
    };
    // The first case uses the fixture's prefix, and each later one gets a new prefix. n is 0 on
    // the first pass, so the second case builds "case2" and the third "case3".
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (n++) {
            freshPrefix("case" + std::to_string(n));
            // The fresh prefix gets a system.ini with only a drivers32 section, written before the
            // product is laid down on it once more.
            writeFile("windows/system.ini", "[drivers32]\r\nwave=mmdrv.dll\r\n");
            std::string error;
            ASSERT_TRUE(cvsetup::layDown(board, error)) << error;
        }
        playWindows(c.version);
        c.arrange();
        EXPECT_EQ(call(DIF_REMOVE), 0u) << "removal errors are not the installer's";
        const std::string log = traced();
        if (c.traced) {
            // Expected line: the fixed lead-in, then the case's error text, then a closing period.
            EXPECT_NE(log.find(std::string("CORVELMK: UINST Exception: Error while removing Corvel MK components. ") +
                               c.traced + "."),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("UINST Exception"), std::string::npos) << log;
        }
        // exists() only opens the key, so it never creates the key it checks.
        EXPECT_EQ(exists("HKLM\\SOFTWARE\\ASIO\\ASIO Corvel MK"), !c.asioKeyGone);
        EXPECT_NE(log.find("CORVELMK: Registry Cleanup Done."), std::string::npos);
        EXPECT_NE(log.find("CORVELMK: All driver files successfully removed."), std::string::npos);
        EXPECT_FALSE(fs::exists(prefix().driversDir() / "corvelmk.SYS"));
        EXPECT_FALSE(fs::exists(prefix().systemDir() / "CorvelMk_4444.jcf")) << "read-only firmware goes too";
    }
}

// Before the removal, the helper executable is deleted, the driver file is replaced by a folder,
// and a read-only old firmware file is added under windows.
TEST_F(RemovalTest, AFileThatCannotBeDeletedIsListedAndAMissingOneIsNoError) {
    fs::remove(prefix().sysWow64Dir() / "corvelmkm.exe");
    fs::remove(prefix().driversDir() / "corvelmk.SYS");
    fs::create_directory(prefix().driversDir() / "corvelmk.SYS");  // a folder is never deleted as a file
    writeFile("windows/CorvelMkOld.jcf", "", fs::perms::owner_read);
    EXPECT_EQ(call(DIF_REMOVE), 0u);
    const std::string log = traced();
    // The failed delete is traced with its C: path, then listed under "Files not deleted:" with a
    // CRLF after the heading.
    EXPECT_NE(log.find("CORVELMK: Error while removing Corvel MK components. Could not delete file "
                       "C:\\windows\\system32\\drivers\\corvelmk.SYS.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CORVELMK: Files not deleted:\r\nC:\\windows\\system32\\drivers\\corvelmk.SYS\n"),
              std::string::npos);
    EXPECT_EQ(log.find("corvelmkm.exe"), std::string::npos) << "a missing file is not mentioned";
    // The failed delete does not stop the other deletions: the read-only old firmware file and the
    // library file are both gone.
    EXPECT_FALSE(fs::exists(prefix().windowsDir() / "CorvelMkOld.jcf"));
    EXPECT_FALSE(fs::exists(prefix().systemDir() / "cvmkci.dll"));
}

// Values and keys that only resemble the product's must survive the removal, while the product's
// own driver entries go.
TEST_F(RemovalTest, OnlyDriverEntriesOfTheProductGoAndValuesOfOtherTypesStay) {
    const cvreg::Key drivers32 = key("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
    // A wave name holding a DWORD rather than a string; it stays.
    ASSERT_EQ(registry().setDword(drivers32, "wave7", 1), cvreg::Status::Ok);
    // Names the product's library but is not a wave or midi entry, so it stays.
    ASSERT_EQ(registry().setString(drivers32, "aux", "cvmkusr.DLL"), cvreg::Status::Ok);
    const cvreg::Key media = key("HKLM\\System\\CurrentControlSet\\Control\\Class\\"
                                 "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0007");
    // Same value name as the string in 0008, but a DWORD; this key stays while 0008 is removed.
    ASSERT_EQ(registry().setDword(media, "MatchingDeviceId", 4444), cvreg::Status::Ok);
    const cvreg::Key bare = key("HKLM\\System\\CurrentControlSet\\Control\\Class\\"
                                "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0008");
    ASSERT_EQ(registry().setString(bare, "MatchingDeviceId", "4448"), cvreg::Status::Ok);
    const cvreg::Key category = key("HKLM\\System\\CurrentControlSet\\Control\\MediaCategories\\{other}");
    // A binary value; the MediaCategories key holding it stays.
    ASSERT_EQ(registry().setBinary(category, "TAVRIN_PID", std::vector<std::uint8_t>{'4', '4', '4', '4'}),
              cvreg::Status::Ok);
    EXPECT_EQ(call(DIF_REMOVE), 0u);

    std::string text;
    // wave3, the spaced lower-case leftover from SetUp, is gone, so the match trims blanks and
    // ignores case.
    for (const char* name : {"wave3", "wave1"}) {
        EXPECT_EQ(registry().getString(drivers32, name, text), cvreg::Status::NotFound) << name;
    }
    std::uint32_t number = 0;
    EXPECT_EQ(registry().getDword(drivers32, "wave7", number), cvreg::Status::Ok);
    EXPECT_EQ(registry().getString(drivers32, "aux", text), cvreg::Status::Ok) << "only wave and midi entries go";
    EXPECT_EQ(registry().getString(drivers32, "midi1", text), cvreg::Status::Ok);
    EXPECT_EQ(text, "other.dll");
    EXPECT_TRUE(exists("HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0007"));
    EXPECT_FALSE(exists("HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0008"));
    EXPECT_TRUE(exists("HKLM\\System\\CurrentControlSet\\Control\\MediaCategories\\{other}"));
}

}  // namespace
}  // namespace cvmkci
