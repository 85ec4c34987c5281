/*
 * Tests key-level behaviour of the registry store through the fixture's open connection: creating
 * and opening keys by absolute and relative paths, the spellings of roots and aliases, case
 * handling, path checks with their explanation text, the depth limit, delete rules, handles of
 * deleted keys, enumeration order with key statistics, and persistence across a reopen. Tests use
 * the fixture's registry pointer, its dir, and its create and openStatus helpers alongside direct
 * calls. Several tests probe with openStatus after a refused call to show that the call left no
 * keys behind.
 */
#include "os/registry/testing/registry_fixture.h"

namespace cvreg {
namespace {

using cvtest::RegistryTest;

TEST_F(RegistryTest, CreateReportsNewThenExistingAndOpenFindsIt) {
    Key first, second, opened;
    Disposition how{};
    // The first create of a path reports CreatedNew. A second create of the same path must report
    // OpenedExisting and return an equal Key, because a Key is only the key's row id.
    ASSERT_EQ(registry->createKey("HKLM\\Software\\Tavrin\\Corvel MK", {}, first, &how), Status::Ok);
    EXPECT_EQ(how, Disposition::CreatedNew);
    ASSERT_EQ(registry->createKey("HKLM\\Software\\Tavrin\\Corvel MK", {}, second, &how), Status::Ok);
    EXPECT_EQ(how, Disposition::OpenedExisting);
    EXPECT_EQ(first, second);
    // HKLM and HKEY_LOCAL_MACHINE are two spellings of one root, so the long form opens the key
    // that was made through the short one.
    ASSERT_EQ(registry->openKey("HKEY_LOCAL_MACHINE\\Software\\Tavrin\\Corvel MK", opened), Status::Ok);
    EXPECT_EQ(opened, first);
    // A well-formed path to an absent key answers NotFound, not InvalidName.
    EXPECT_EQ(openStatus("HKLM\\Software\\Tavrin\\Missing"), Status::NotFound);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    Key key = create("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters");
    Key same;
    // Every component here differs in case from how it was created, and \REGISTRY\MACHINE names
    // the same root as HKLM. The lookup must still land on the same row.
    ASSERT_EQ(registry->openKey("\\REGISTRY\\MACHINE\\SYSTEM\\currentcontrolset\\services\\CORVELMK\\parameters", same),
              Status::Ok);
    EXPECT_EQ(same, key);
    std::string path;
    // keyPath rebuilds the path from the names as they were first created, with the root in its
    // long HKEY_ form. It does not use the spelling of the later open.
    ASSERT_EQ(registry->keyPath(key, path), Status::Ok);
    EXPECT_EQ(path, "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters");

    ASSERT_EQ(registry->setDword(key, "IRQ_TIMERINTERVAL", 500), Status::Ok);
    // Value names also match case-insensitively, so this lower-case set overwrites the value set
    // just above instead of adding a second one.
    ASSERT_EQ(registry->setDword(key, "irq_timerinterval", 250), Status::Ok);
    Value value;
    ASSERT_EQ(registry->queryValue(key, "Irq_TimerInterval", value), Status::Ok);
    EXPECT_EQ(value.name, "IRQ_TIMERINTERVAL") << "overwriting keeps the first spelling";
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(key, info), Status::Ok);
    // A count of one value, not two, confirms that both spellings named the same value.
    EXPECT_EQ(info.values, 1u);
}

TEST_F(RegistryTest, RootsAndAliasesReachTheSameKeys) {
    struct Case {
        const char* written;
        const char* read;
    };
    // Each pair writes through one spelling and reads through another. HKCU maps below HKEY_USERS
    // to the kCurrentUserSid user, and HKCR maps to HKLM\SOFTWARE\Classes. \Registry\Machine and
    // \Registry\User are the native forms of HKLM and HKEY_USERS, and HKU is short for HKEY_USERS.
    const Case cases[] = {
        {"HKCU\\Software\\tavrin\\Corvel MK", "HKEY_USERS\\S-1-5-21-0-0-0-1000\\Software\\tavrin\\Corvel MK"},
        {"HKEY_CURRENT_USER\\Software\\A", "\\Registry\\User\\S-1-5-21-0-0-0-1000\\Software\\A"},
        {"HKCR\\CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}",
         "HKLM\\SOFTWARE\\Classes\\CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}"},
        {"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm",
         "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\TavrinTdm"},
        {"HKU\\.DEFAULT\\Software", "HKEY_USERS\\.default\\software"},
    };
    for (const Case& c : cases) {
        Key written = create(c.written);
        Key read;
        ASSERT_EQ(registry->openKey(c.read, read), Status::Ok) << c.read;
        // The written and read paths never share a spelling, so equal Keys can only come from both
        // paths resolving to one row.
        EXPECT_EQ(read, written) << c.written;
    }
}

TEST_F(RegistryTest, BadPathsAndNamesAreRefusedAndExplained) {
    // This name is one character past kMaxKeyNameLength (255), so the component is refused. The
    // 255-character create near the end of the test shows that the limit itself is allowed.
    const std::string longName(256, 'k');
    std::string deep = "HKCU";
    // This builds 1000 components of \a below HKCU, far past kMaxKeyDepth of 512.
    for (int i = 0; i < 1000; ++i) {
        deep += "\\a";
    }
    struct Case {
        std::string path;
        std::string why;  // part of what explainKeyPath says
    };
    // Each bad path must be refused by both createKey and openKey with InvalidName, and the text
    // from explainKeyPath must contain the given phrase. The NUL case is built with an explicit
    // length so the embedded zero byte is kept instead of ending the string. A lone 0xFF byte can
    // never occur in UTF-8.
    const Case cases[] = {
        {"", "the key path is empty"},
        {"Software\\x", "unknown root \"Software\""},  // no root
        {"HKEY_CURRENT_CONFIG\\x", "unknown root"},     // a root this system does not have
        {"HKLM\\", "ends with a backslash"},
        {"HKLM\\a\\\\b", "empty part"},
        {"\\Registry", "must start with \\Registry\\Machine"},  // no hive
        {"\\Registry\\Machines\\x", "unknown root \\Registry\\Machines"},
        {"HKLM\\" + longName, "is 256 characters long; at most 255"},
        {std::string("HKLM\\a\0b", 9), "NUL"},
        {"HKLM\\\xFF", "not valid UTF-8"},
        {deep, "1000 keys deep; at most 512"},
    };
    for (const Case& c : cases) {
        Key key;
        EXPECT_EQ(registry->createKey(c.path, {}, key), Status::InvalidName) << testing::PrintToString(c.path);
        EXPECT_EQ(registry->openKey(c.path, key), Status::InvalidName) << testing::PrintToString(c.path);
        // explainKeyPath is static, so it judges the text alone without a connection. It returns
        // an empty string for a valid path, as checked after the loop.
        const std::string why = Registry::explainKeyPath(c.path);
        EXPECT_NE(why.find(c.why), std::string::npos) << testing::PrintToString(c.path) << ": " << why;
        // The 256-character name and the 1000-level path would make a long message if quoted
        // whole. Staying under 300 characters requires the explanation to shorten them.
        EXPECT_LT(why.size(), 300u) << "long names are shortened: " << why;
    }
    EXPECT_EQ(Registry::explainKeyPath("HKLM\\Software\\x"), "");
    Key ok;
    EXPECT_EQ(registry->createKey("HKLM\\" + std::string(255, 'k'), {}, ok), Status::Ok) << "255 is allowed";
    Key software = create("HKLM\\Software");
    Key child;
    // A relative subpath must not begin with a backslash.
    EXPECT_EQ(registry->openKey(software, "\\x", child), Status::InvalidName);
    // A default Key has id 0 and tests false, so it is refused as InvalidParameter rather than
    // resolved to anything.
    EXPECT_EQ(registry->createKey(Key{}, "x", {}, child), Status::InvalidParameter);
}

TEST_F(RegistryTest, RelativePathsAndEmptySubpath) {
    Key services = create("HKLM\\System\\CurrentControlSet\\Services");
    Key params, again, self;
    Disposition how{};
    // A relative create from an open key makes both missing components. The relative open below
    // then matches them case-insensitively.
    ASSERT_EQ(registry->createKey(services, "corvelmk\\parameters", {}, params, &how), Status::Ok);
    EXPECT_EQ(how, Disposition::CreatedNew);
    ASSERT_EQ(registry->openKey(services, "CORVELMK\\Parameters", again), Status::Ok);
    EXPECT_EQ(again, params);
    // An empty subpath opens the starting key itself and yields an equal Key.
    ASSERT_EQ(registry->openKey(params, "", self), Status::Ok);
    EXPECT_EQ(self, params);
}

TEST_F(RegistryTest, CreateWithoutParentsNeedsTheParent) {
    // The kernel's create makes one key only; the driver creates TavrinTdm first when a claim key fails.
    CreateOptions kernel;
    // With createParents off, only the last component may be created, so a missing parent answers
    // NotFound.
    kernel.createParents = false;
    Key key;
    const char* claim = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm\\usage-chn2";
    EXPECT_EQ(registry->createKey(claim, kernel, key), Status::NotFound);
    // HKLM\System is the highest missing component of the claim path, so its absence shows that no
    // partial chain was built before the parent check failed.
    EXPECT_EQ(openStatus("HKLM\\System"), Status::NotFound) << "a failed create leaves nothing behind";
    create("HKLM\\System\\CurrentControlSet\\Control\\TavrinTdm");
    // Once the parent exists, the same single-level create succeeds.
    EXPECT_EQ(registry->createKey(claim, kernel, key), Status::Ok);
}

TEST_F(RegistryTest, DeleteRefusesKeysWithSubkeysAndTreeDeletesAll) {
    Key tavrin = create("HKCU\\Software\\TAVRIN");
    Key product = create("HKCU\\Software\\TAVRIN\\Corvel MK\\frmMain");
    ASSERT_EQ(registry->setDword(product, "mnOnTop", 1), Status::Ok);
    // The top key still has a subkey, so plain deleteKey refuses with HasSubkeys, and the deeper
    // key must stay reachable.
    EXPECT_EQ(registry->deleteKey(tavrin), Status::HasSubkeys);
    EXPECT_EQ(openStatus("HKCU\\Software\\TAVRIN\\Corvel MK\\frmMain"), Status::Ok);

    // The leaf has a value but no subkeys, so deleteKey succeeds: only subkeys block a plain
    // delete.
    ASSERT_EQ(registry->deleteKey(product), Status::Ok);
    EXPECT_EQ(openStatus("HKCU\\Software\\TAVRIN\\Corvel MK\\frmMain"), Status::NotFound);
    create("HKCU\\Software\\TAVRIN\\Corvel MK\\frmMain\\Snaps#001");
    // deleteTree removes the key and every descendant, including the key recreated just above it,
    // but leaves the key's parent in place.
    ASSERT_EQ(registry->deleteTree(tavrin), Status::Ok);
    EXPECT_EQ(openStatus("HKCU\\Software\\TAVRIN"), Status::NotFound);
    EXPECT_EQ(openStatus("HKCU\\Software"), Status::Ok);
}

TEST_F(RegistryTest, HandlesOfDeletedKeysAnswerKeyDeleted) {
    Key key = create("HKLM\\Software\\Gone");
    ASSERT_EQ(registry->deleteKey(key), Status::Ok);
    Value value;
    KeyInfo info;
    Key child;
    // Each operation on the dead handle answers KeyDeleted, not NotFound, because the handle's row
    // no longer exists.
    EXPECT_EQ(registry->setDword(key, "x", 1), Status::KeyDeleted);
    EXPECT_EQ(registry->queryValue(key, "x", value), Status::KeyDeleted);
    EXPECT_EQ(registry->queryKey(key, info), Status::KeyDeleted);
    EXPECT_EQ(registry->createKey(key, "child", {}, child), Status::KeyDeleted);
    EXPECT_EQ(registry->deleteKey(key), Status::KeyDeleted);
    // A new key of the same name is another key: the old handle stays dead.
    Key again = create("HKLM\\Software\\Gone");
    // Ids are not reused, so recreating the same path gives a different Key.
    EXPECT_NE(again, key);
    EXPECT_EQ(registry->queryKey(key, info), Status::KeyDeleted);
}

TEST_F(RegistryTest, RootsAndAliasTargetsCannotBeDeleted) {
    // Covers the long and short root spellings and HKLM\Software, which holds the HKCR alias
    // target. Deleting any of them as a tree must answer AccessDenied.
    for (const char* path : {"HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKCU", "HKCR", "HKLM\\Software"}) {
        Key key;
        ASSERT_EQ(registry->openKey(path, key), Status::Ok) << path;
        EXPECT_EQ(registry->deleteTree(key), Status::AccessDenied) << path;
    }
    // Nor can a tree containing one, and rules do not lift the protection.
    Key software;
    ASSERT_EQ(registry->openKey("HKLM\\Software", software), Status::Ok);
    // Clearing all rules leaves the protection in force, so it does not come from any KeyRules
    // flag.
    ASSERT_EQ(registry->setRules(software, KeyRules{}), Status::Ok);
    EXPECT_EQ(registry->deleteKey(software), Status::AccessDenied);
}

TEST_F(RegistryTest, TreesAreAtMost512KeysDeep) {
    std::string path = "HKLM";
    // This gives kMaxKeyDepth - 1 = 511 components below the root, one short of the limit. The
    // root is not counted, as the 1000-deep message in the path test shows.
    for (std::size_t i = 0; i < kMaxKeyDepth - 1; ++i) {
        path += "\\k";
    }
    Key deep = create(path);
    Key child;
    EXPECT_EQ(registry->createKey(deep, "last", {}, child), Status::Ok);
    // child sits at depth 512, exactly kMaxKeyDepth, so a subkey at 513 is refused. The absolute
    // create below would need levels 512 and 513.
    EXPECT_EQ(registry->createKey(child, "one too many", {}, child), Status::InvalidName);
    EXPECT_EQ(registry->createKey(path + "\\a\\b", {}, child), Status::InvalidName);
    // Level 512 alone would fit, yet it is absent, so the depth of the whole path is checked
    // before any key is made.
    EXPECT_EQ(openStatus(path + "\\a"), Status::NotFound) << "a refused create leaves nothing behind";
}

TEST_F(RegistryTest, EnumerationIsStableAndCounted) {
    Key parent = create("HKLM\\Software\\Enum");
    for (const char* name : {"card1", "Card0", "devices", "BUS"}) {
        Key child;
        ASSERT_EQ(registry->createKey(parent, name, {}, child), Status::Ok);
    }
    std::vector<std::string> names;
    KeyInfo info;
    std::uint32_t i = 0;
    Status s;
    // Indices run from 0 until enumKey answers NoMoreItems. The expected order sorts the names
    // case-insensitively (BUS, Card0, card1, devices), not in creation order.
    while ((s = registry->enumKey(parent, i++, info)) == Status::Ok) {
        names.push_back(info.name);
    }
    EXPECT_EQ(s, Status::NoMoreItems);
    EXPECT_EQ(names, (std::vector<std::string>{"BUS", "Card0", "card1", "devices"}));

    for (const char* name : {"z", "a", "M"}) {
        ASSERT_EQ(registry->setDword(parent, name, 1), Status::Ok);
    }
    // Values instead enumerate in the order they were first set, and an overwrite keeps its place,
    // giving z, a, M.
    ASSERT_EQ(registry->setDword(parent, "a", 2), Status::Ok);  // overwriting keeps the place
    std::vector<std::string> values;
    Value value;
    for (i = 0; registry->enumValue(parent, i, value) == Status::Ok; ++i) {
        values.push_back(value.name);
    }
    EXPECT_EQ(registry->enumValue(parent, i, value), Status::NoMoreItems);
    EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "M"}));

    ASSERT_EQ(registry->setBinary(parent, "longest value name", std::vector<std::uint8_t>(40)), Status::Ok);
    ASSERT_EQ(registry->queryKey(parent, info), Status::Ok);
    EXPECT_EQ(info.name, "Enum");
    EXPECT_EQ(info.subkeys, 4u);
    EXPECT_EQ(info.values, 4u);
    // The longest subkey name is devices at 7 characters. The longest value name is the
    // 18-character one set above, and its 40 bytes are the largest data.
    EXPECT_EQ(info.maxSubkeyNameLength, 7u);
    EXPECT_EQ(info.maxValueNameLength, 18u);
    EXPECT_EQ(info.maxValueDataBytes, 40u);
    // lastWriteTime counts 100 ns units since 1601, so any real write leaves it positive.
    EXPECT_GT(info.lastWriteTime, 0);
}

TEST_F(RegistryTest, DataPersistsAcrossReopen) {
    Key key = create("HKLM\\Software\\Persist");
    // An empty value name addresses the key's default value.
    ASSERT_EQ(registry->setString(key, "", "default value"), Status::Ok);
    // Dropping the connection and opening the file again shows the data reached disk. The old Key
    // still works because it is the key's row id.
    registry.reset();
    std::string error;
    registry = Registry::open(dir / "registry.db", error);
    ASSERT_TRUE(registry) << error;
    std::string text;
    ASSERT_EQ(registry->getString(key, "", text), Status::Ok) << "key handles are stable across connections";
    EXPECT_EQ(text, "default value");
}

TEST(RegistryOpen, UnusableFileGivesAClearError) {
    cvtest::TempDir dir;
    std::string error;
    // The error text for a folder that does not exist must name that folder.
    EXPECT_FALSE(Registry::open(dir / "missing-folder" / "registry.db", error));
    EXPECT_NE(error.find("missing-folder"), std::string::npos) << error;

    std::FILE* f = std::fopen((dir / "garbage.db").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("this is not a database, just some text long enough to look like a header.....", f);
    std::fclose(f);
    error.clear();
    // Plain text in place of a database must fail to open. The error must carry both the store's
    // own wording with the path and SQLite's "file is not a database".
    EXPECT_FALSE(Registry::open(dir / "garbage.db", error));
    EXPECT_NE(error.find("cannot use registry database " + (dir / "garbage.db").string()), std::string::npos) << error;
    EXPECT_NE(error.find("file is not a database"), std::string::npos) << error;
}

}  // namespace
}  // namespace cvreg
