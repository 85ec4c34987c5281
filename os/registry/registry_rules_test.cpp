/*
 * Tests the per-key KeyRules flags and key volatility. It checks what each deny flag blocks and
 * what it leaves alone, how grantFullAccess clears the flags of one key's subtree, and how rules
 * set through one connection bind another. It also checks that volatile keys survive a reopen but
 * vanish at the store's next boot. Tests use the fixture's registry, dir, and create and
 * openStatus helpers; setRules writes the flags, getRules reads them back, and boot advances the
 * store's boot count.
 */
#include "os/registry/testing/registry_fixture.h"

namespace cvreg {
namespace {

using cvtest::RegistryTest;

TEST_F(RegistryTest, DenyOpenRefusesOpenAndCreateButNotEnumeration) {
    Key parent = create("HKLM\\System\\CurrentControlSet\\Enum\\PCI");
    Key locked = create("HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382");
    // denyOpen blocks only reaching the key by path. The parent's enumeration still lists the key,
    // and getRules works on the handle already held.
    ASSERT_EQ(registry->setRules(locked, KeyRules{.denyOpen = true}), Status::Ok);
    Key key;
    EXPECT_EQ(registry->openKey("HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382", key), Status::AccessDenied);
    // createKey on an existing key acts as an open, so it is refused the same way.
    EXPECT_EQ(registry->createKey("HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382", {}, key),
              Status::AccessDenied);
    KeyInfo info;
    ASSERT_EQ(registry->enumKey(parent, 0, info), Status::Ok);
    EXPECT_EQ(info.name, "VEN_1382");
    KeyRules rules;
    ASSERT_EQ(registry->getRules(locked, rules), Status::Ok);
    EXPECT_EQ(rules, KeyRules{.denyOpen = true});
    // Default KeyRules clear every flag, so the same open then succeeds.
    ASSERT_EQ(registry->setRules(locked, KeyRules{}), Status::Ok);
    EXPECT_EQ(registry->openKey("HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382", key), Status::Ok);
}

TEST_F(RegistryTest, DenyDeleteProtectsTheKeyAndEveryTreeHoldingIt) {
    Key top = create("HKLM\\Software\\ASIO");
    Key locked = create("HKLM\\Software\\ASIO\\ASIO Corvel MK");
    create("HKLM\\Software\\ASIO\\Other");
    ASSERT_EQ(registry->setRules(locked, KeyRules{.denyDelete = true}), Status::Ok);
    EXPECT_EQ(registry->deleteKey(locked), Status::AccessDenied);
    // The tree delete from the parent is refused because a key inside the tree has denyDelete. The
    // whole tree is checked before anything is removed, so the unprotected sibling survives.
    EXPECT_EQ(registry->deleteTree(top), Status::AccessDenied);
    EXPECT_EQ(openStatus("HKLM\\Software\\ASIO\\Other"), Status::Ok) << "a refused tree delete deletes nothing";
    // Writing is still allowed.
    EXPECT_EQ(registry->setDword(locked, "x", 1), Status::Ok);
}

TEST_F(RegistryTest, DenyWriteRefusesValueChangesAndNewSubkeys) {
    Key key = create("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
    ASSERT_EQ(registry->setString(key, "wave3", "cvmkusr.DLL"), Status::Ok);
    create("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32\\Existing");
    ASSERT_EQ(registry->setRules(key, KeyRules{.denyWrite = true}), Status::Ok);

    Key child;
    // denyWrite covers overwriting, adding and deleting values, and making new subkeys.
    EXPECT_EQ(registry->setString(key, "wave3", "other.dll"), Status::AccessDenied);
    EXPECT_EQ(registry->setDword(key, "new", 1), Status::AccessDenied);
    EXPECT_EQ(registry->deleteValue(key, "wave3"), Status::AccessDenied);
    EXPECT_EQ(registry->createKey(key, "New", {}, child), Status::AccessDenied);
    // Reading and opening existing subkeys go on.
    std::string text;
    EXPECT_EQ(registry->getString(key, "wave3", text), Status::Ok);
    EXPECT_EQ(text, "cvmkusr.DLL");
    // createKey on an existing subkey is only an open, so denyWrite does not stop it.
    EXPECT_EQ(registry->createKey(key, "Existing", {}, child), Status::Ok);
}

TEST_F(RegistryTest, GrantingFullAccessLiftsTheDenyRulesOfTheTreeUnlessItsAccessListIsLocked) {
    Key pci = create("HKLM\\System\\CurrentControlSet\\Enum\\PCI");
    Key instance = create("HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1382&DEV_4444\\4&0");
    Key sibling = create("HKLM\\System\\CurrentControlSet\\Enum\\USB");
    ASSERT_EQ(registry->setRules(pci, KeyRules{.denyWrite = true}), Status::Ok);
    ASSERT_EQ(registry->setRules(instance, KeyRules{.denyDelete = true, .denyWrite = true}), Status::Ok);
    ASSERT_EQ(registry->setRules(sibling, KeyRules{.denyDelete = true}), Status::Ok);
    // grantFullAccess on the parent resets the rules of the parent and its whole subtree,
    // including the instance two levels down. The sibling outside that subtree keeps its flag.
    ASSERT_EQ(registry->grantFullAccess(pci), Status::Ok);
    KeyRules rules;
    for (Key key : {pci, instance}) {
        ASSERT_EQ(registry->getRules(key, rules), Status::Ok);
        EXPECT_EQ(rules, KeyRules{});
    }
    ASSERT_EQ(registry->getRules(sibling, rules), Status::Ok);
    EXPECT_EQ(rules, KeyRules{.denyDelete = true}) << "only the key's own tree";
    // With denyDelete cleared, the instance key now deletes.
    EXPECT_EQ(registry->deleteKey(instance), Status::Ok);

    ASSERT_EQ(registry->setRules(pci, KeyRules{.denyWrite = true, .denySecurityChange = true}), Status::Ok);
    // denySecurityChange on the key itself refuses grantFullAccess entirely, so denyWrite stays
    // set.
    EXPECT_EQ(registry->grantFullAccess(pci), Status::AccessDenied);
    ASSERT_EQ(registry->getRules(pci, rules), Status::Ok);
    EXPECT_TRUE(rules.denyWrite);
}

TEST_F(RegistryTest, RulesAreSharedThroughTheDatabase) {
    Key key = create("HKLM\\Software\\Shared");
    std::string error;
    auto other = Registry::open(dir / "registry.db", error);
    ASSERT_TRUE(other) << error;
    // Rules live in the database, so rules set through a second connection bind the fixture's
    // connection too.
    ASSERT_EQ(other->setRules(key, KeyRules{.denyDelete = true, .denyWrite = true}), Status::Ok);
    EXPECT_EQ(registry->setDword(key, "x", 1), Status::AccessDenied);
    EXPECT_EQ(registry->deleteKey(key), Status::AccessDenied);
}

TEST_F(RegistryTest, VolatileKeysLastUntilTheNextBoot) {
    Key params = create("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters");
    Key devices, state;
    // The designated initializer sets isVolatile and leaves createParents at its default of true.
    CreateOptions volatileKey{.isVolatile = true};
    ASSERT_EQ(registry->createKey(params, "Devices", volatileKey, devices), Status::Ok);
    ASSERT_EQ(registry->setDword(devices, "corvelmkAsio000", 0xC216), Status::Ok);
    ASSERT_EQ(registry->createKey(devices, "State", volatileKey, state), Status::Ok);
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(devices, info), Status::Ok);
    EXPECT_TRUE(info.isVolatile);

    // Reopening the database is not a boot: the keys stay.
    registry.reset();
    std::string error;
    registry = Registry::open(dir / "registry.db", error);
    ASSERT_TRUE(registry) << error;
    std::uint32_t type = 0;
    EXPECT_EQ(registry->getDword(devices, "corvelmkAsio000", type), Status::Ok);
    EXPECT_EQ(type, 0xC216u);

    // A fresh store counts as boot 1. Each boot call adds one and reports the new count.
    std::uint64_t boot = 0;
    ASSERT_EQ(registry->bootCount(boot), Status::Ok);
    EXPECT_EQ(boot, 1u);
    ASSERT_EQ(registry->boot(&boot), Status::Ok);
    EXPECT_EQ(boot, 2u);
    // After the boot, both volatile keys are gone and their handles answer KeyDeleted, while their
    // non-volatile parent stays.
    EXPECT_EQ(registry->queryKey(devices, info), Status::KeyDeleted);
    EXPECT_EQ(registry->queryKey(state, info), Status::KeyDeleted);
    EXPECT_EQ(openStatus("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters\\Devices"),
              Status::NotFound);
    EXPECT_EQ(openStatus("HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters"), Status::Ok);

    // Created in this boot: survives nothing but the next one.
    ASSERT_EQ(registry->createKey(params, "Devices", volatileKey, devices), Status::Ok);
    ASSERT_EQ(registry->boot(&boot), Status::Ok);
    EXPECT_EQ(boot, 3u);
    EXPECT_EQ(registry->queryKey(devices, info), Status::KeyDeleted);
}

TEST_F(RegistryTest, NonVolatileChildOfVolatileKeyIsRefused) {
    // The fixture's create takes the volatility as its second argument.
    Key state = create("HKLM\\Software\\State", /*isVolatile=*/true);
    Key child;
    // The volatile parent is removed at boot, so a non-volatile child under it is refused with
    // ChildMustBeVolatile.
    EXPECT_EQ(registry->createKey(state, "Child", {}, child), Status::ChildMustBeVolatile);
    EXPECT_EQ(registry->createKey(state, "Child", {.isVolatile = true}, child), Status::Ok);
    // Opening an existing volatile key without the flag is fine, as on Windows.
    Key again;
    Disposition how{};
    EXPECT_EQ(registry->createKey("HKLM\\Software\\State", {}, again, &how), Status::Ok);
    EXPECT_EQ(how, Disposition::OpenedExisting);
    // Intermediate keys created on the way take the requested volatility.
    Key deep = create("HKLM\\Software\\VolatileTree\\a\\b", /*isVolatile=*/true);
    Key mid;
    ASSERT_EQ(registry->openKey("HKLM\\Software\\VolatileTree", mid), Status::Ok);
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(mid, info), Status::Ok);
    EXPECT_TRUE(info.isVolatile);
    // boot can be called without an argument when the new count is not needed.
    ASSERT_EQ(registry->boot(), Status::Ok);
    EXPECT_EQ(openStatus("HKLM\\Software\\VolatileTree"), Status::NotFound);
    EXPECT_EQ(registry->queryKey(deep, info), Status::KeyDeleted);
}

}  // namespace
}  // namespace cvreg
