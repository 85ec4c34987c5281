/*
 * Tests the .reg text export and import through the RegistryTest fixture, which supplies
 * `registry` and a `create(path[, isVolatile])` helper returning a Key. The export tests compare
 * exact text: the header, bracketed sections with the long root spelling, quoted strings with
 * escapes, dword lines, and hex(n) lines wrapped at 80 columns. The round-trip test imports an
 * export into a second, empty database and checks that each value's type and bytes are unchanged.
 * The import tests cover merging, deletion, UTF-16LE input and a table of malformed inputs, where
 * each failure must name its line and leave a full export identical to the snapshot taken before.
 */
#include "os/registry/testing/registry_fixture.h"
#include "os/registry/value_codec.h"

namespace cvreg {
namespace {

using cvtest::RegistryTest;
using Bytes = std::vector<std::uint8_t>;

// EXPECT_EQ does not stop the test, so a failed export is reported with its path and the returned
// text (possibly empty) then fails the caller's own comparison.
std::string exportOf(Registry& registry, const std::string& path) {
    std::string text;
    EXPECT_EQ(registry.exportText(path, text), Status::Ok) << path;
    return text;
}

// The export is asked for with differently cased root and key names, yet the sections show the
// stored case and the long root name, which shows that lookup folds case and output keeps the case
// each key was created with.
TEST_F(RegistryTest, ExportWritesRegeditText) {
    Key key = create("HKCU\\Software\\tavrin\\Corvel MK");
    ASSERT_EQ(registry->setString(key, "", "default"), Status::Ok);
    // Both the value name and the data hold quotes and backslashes, and the expected line escapes
    // each of them the same way: a backslash before every quote and every backslash doubled.
    ASSERT_EQ(registry->setString(key, "Path \"quoted\"", "C:\\Windows\\ \"x\""), Status::Ok);
    ASSERT_EQ(registry->setDword(key, "Top", 0x1A), Status::Ok);
    ASSERT_EQ(registry->setBinary(key, "Blob", Bytes{0, 0xAB}), Status::Ok);
    ASSERT_EQ(registry->setMultiString(key, "Multi", {"a"}), Status::Ok);
    ASSERT_EQ(registry->setString(key, "Exp", "%x%", ValueType::ExpandSz), Status::Ok);
    ASSERT_EQ(registry->setQword(key, "Q", 1), Status::Ok);
    // The bytes are encoded directly, bypassing setString, and the expected output is hex(1)
    // rather than a quoted string, since the quoted form has no escape for a line break (the
    // import table below rejects `\n`).
    ASSERT_EQ(registry->setValue(key, "Crlf", ValueType::Sz, *encodeString("a\r\nb")), Status::Ok);
    // A subkey with no values still gets its own section, followed by the blank line that ends
    // every section.
    create("HKCU\\Software\\tavrin\\Corvel MK\\frmMain");

    EXPECT_EQ(exportOf(*registry, "hkcu\\software\\TAVRIN\\corvel mk"),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin\\Corvel MK]\n"
              "@=\"default\"\n"
              "\"Path \\\"quoted\\\"\"=\"C:\\\\Windows\\\\ \\\"x\\\"\"\n"
              "\"Top\"=dword:0000001a\n"
              "\"Blob\"=hex:00,ab\n"
              "\"Multi\"=hex(7):61,00,00,00,00,00\n"
              "\"Exp\"=hex(2):25,00,78,00,25,00,00,00\n"
              "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
              "\"Crlf\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n"
              "\n"
              "[HKEY_CURRENT_USER\\Software\\tavrin\\Corvel MK\\frmMain]\n"
              "\n");
}

// There are 100 bytes, each written as "hh," (3 characters), so about 300 characters of data. At
// fewer than 80 per line this needs about four lines, and at least three of them must be
// continuations.
TEST_F(RegistryTest, LongHexDataWrapsAtEightyColumns) {
    Key key = create("HKLM\\Software\\Wrap");
    Bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(registry->setBinary(key, "Data", data), Status::Ok);
    std::string text = exportOf(*registry, "HKLM\\Software\\Wrap");
    std::size_t lines = 0;
    std::size_t start = 0;
    // Every line, including the header and the blank separators, must fit in 80 characters. Lines
    // that start with the two-space indent are counted as continuations.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        EXPECT_LE(line.size(), 80u) << line;
        if (line.rfind("  ", 0) == 0) {
            ++lines;
        }
        start = end + 1;
    }
    EXPECT_GE(lines, 3u) << text;
    EXPECT_NE(text.find("\"Data\"=hex:00,01,02,"), std::string::npos);
    // A wrap is a comma, a backslash, a newline and then the indent, so a break always falls after
    // a whole byte.
    EXPECT_NE(text.find(",\\\n  "), std::string::npos);
}

// The table holds inputs a typed form could damage: Sz data shorter than a UTF-16 terminator,
// embedded NULs, a one-byte DWORD, empty data, None, and the unknown type 0x1234. The test
// requires exact bytes back, so whatever form the export picks for each value must keep every
// byte.
TEST_F(RegistryTest, ExportImportRoundTripsEveryTypeAndEscape) {
    Key key = create("HKLM\\Software\\tavrin\\Round \"Trip\"");
    const Value values[] = {
        {"", ValueType::Sz, *encodeString("the default")},
        {"back\\slash \"and quotes\"", ValueType::Sz, *encodeString("C:\\dir\\\"file\"\\")},
        {"unicode", ValueType::Sz, *encodeString("L\xC3\xA4ngere Zeit \xE2\x82\xAC \xF0\x9F\x8E\xB5")},
        {"empty", ValueType::Sz, *encodeString("")},
        {"no terminator", ValueType::Sz, Bytes{'a', 0}},
        {"embedded nul", ValueType::Sz, Bytes{'a', 0, 0, 0, 'b', 0, 0, 0}},
        {"dword", ValueType::Dword, encodeDword(0xFFFFFFFF)},
        {"short dword", ValueType::Dword, Bytes{1}},
        {"binary", ValueType::Binary, Bytes(300, 0x5A)},
        {"empty binary", ValueType::Binary, Bytes{}},
        {"expand", ValueType::ExpandSz, *encodeString("%SystemRoot%\\system32")},
        {"multi", ValueType::MultiSz, *encodeMultiString({"one", "two"})},
        {"qword", ValueType::Qword, encodeQword(0x8000000000000001ull)},
        {"none", ValueType::None, Bytes{}},
        {"type 0x1234", static_cast<ValueType>(0x1234), Bytes{1, 2}},
    };
    for (const Value& v : values) {
        ASSERT_EQ(registry->setValue(key, v.name, v.type, v.data), Status::Ok) << v.name;
    }
    Key sub;
    ASSERT_EQ(registry->createKey(key, "Sub\\Deeper", {}, sub), Status::Ok);
    ASSERT_EQ(registry->setDword(sub, "x", 7), Status::Ok);
    // The export starts two levels above the value-bearing key, so the text also has sections for
    // the ancestors and for the two nested subkeys.
    std::string text = exportOf(*registry, "HKLM\\Software\\tavrin");

    // A fresh temporary directory gives an empty database, so anything the import got wrong cannot
    // be hidden by data already present.
    cvtest::TempDir otherDir;
    std::string error;
    auto other = Registry::open(otherDir / "registry.db", error);
    ASSERT_TRUE(other) << error;
    ImportResult result = other->importText(text);
    ASSERT_TRUE(result.ok()) << result.message;
    // Export is deterministic and import loses nothing, so re-exporting the copy must reproduce
    // the text exactly.
    EXPECT_EQ(exportOf(*other, "HKLM\\Software\\tavrin"), text);
    Key copied;
    ASSERT_EQ(other->openKey("HKLM\\Software\\tavrin\\Round \"Trip\"", copied), Status::Ok);
    for (const Value& v : values) {
        Value got;
        ASSERT_EQ(other->queryValue(copied, v.name, got), Status::Ok) << v.name;
        EXPECT_EQ(got.type, v.type) << v.name;
        EXPECT_EQ(got.data, v.data) << v.name;
    }
}

TEST_F(RegistryTest, WholeRegistryExportCoversBothTrees) {
    create("HKCU\\Software\\A");
    create("HKLM\\Software\\B");
    // An empty path exports the whole registry as two trees, HKEY_LOCAL_MACHINE first and then
    // HKEY_USERS. Keys created under HKCU appear under HKEY_USERS with the current user's SID.
    std::string text = exportOf(*registry, "");
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE]\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\B]\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_USERS\\S-1-5-21-0-0-0-1000\\Software\\A]\n"), std::string::npos);
    EXPECT_LT(text.find("[HKEY_LOCAL_MACHINE]"), text.find("[HKEY_USERS]"));
    std::string ignored;
    // A well-formed path to an absent key gives NotFound, while an unknown root gives InvalidName.
    EXPECT_EQ(registry->exportText("HKLM\\Software\\Missing", ignored), Status::NotFound);
    EXPECT_EQ(registry->exportText("nonsense", ignored), Status::InvalidName);
}

// The import text mixes several features: comments, deletion of a key tree and of a key that never
// existed (no error), value deletion with "=-" for present and absent names, a hex continuation
// with a wider indent, an uppercase DWORD keyword and digits, spaces around '=', and non-ASCII
// string data.
TEST_F(RegistryTest, ImportMergesDeletesAndAcceptsRegeditVariants) {
    Key old = create("HKLM\\Software\\Old\\Sub");
    Key keep = create("HKLM\\Software\\Keep");
    ASSERT_EQ(registry->setDword(keep, "gone", 1), Status::Ok);
    ASSERT_EQ(registry->setDword(keep, "stays", 2), Status::Ok);
    // UTF-16LE with a byte order mark and CRLF line ends, as regedit saves it.
    std::string utf8 =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "; a comment\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
        "[-HKEY_LOCAL_MACHINE\\Software\\NeverThere]\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Keep]\r\n"
        "\"gone\"=-\r\n"
        "\"missing\"=-\r\n"
        "\"Hex\"=hex:01,02,\\\r\n"
        "    03\r\n"
        "\"Upper\"=DWORD:ABCDEF\r\n"
        "@ = \"spaced\"\r\n"
        "\"Umlaut\"=\"\xC3\xA4\"\r\n";
    std::u16string wide = *utf8ToUtf16(utf8);
    Bytes bytes = utf16ToBytes(wide);
    // The two bytes FF FE are the UTF-16LE byte order mark, which the import uses to tell this
    // form apart from UTF-8.
    std::string file = "\xFF\xFE" + std::string(bytes.begin(), bytes.end());
    ImportResult result = registry->importText(file);
    ASSERT_TRUE(result.ok()) << result.message;

    KeyInfo info;
    // The handle to Old\Sub, taken before the import, now reports KeyDeleted because its parent's
    // tree was deleted.
    EXPECT_EQ(registry->queryKey(old, info), Status::KeyDeleted);
    Value v;
    EXPECT_EQ(registry->queryValue(keep, "gone", v), Status::NotFound);
    std::uint32_t dword = 0;
    // "stays" is not named in the text, so its survival shows that the import merges into the key
    // instead of replacing it.
    EXPECT_EQ(registry->getDword(keep, "stays", dword), Status::Ok);
    EXPECT_EQ(registry->getDword(keep, "Upper", dword), Status::Ok);
    // The digits after "dword:" are read as hex, so ABCDEF gives 0xABCDEF.
    EXPECT_EQ(dword, 0xABCDEFu);
    std::vector<std::uint8_t> hex;
    EXPECT_EQ(registry->getBinary(keep, "Hex", hex), Status::Ok);
    EXPECT_EQ(hex, (Bytes{1, 2, 3}));
    std::string text;
    EXPECT_EQ(registry->getString(keep, "", text), Status::Ok);
    EXPECT_EQ(text, "spaced");
    EXPECT_EQ(registry->getString(keep, "Umlaut", text), Status::Ok);
    EXPECT_EQ(text, "\xC3\xA4");
}

// The setup is a plain key, a key denying writes and a volatile key. `before` snapshots the whole
// registry so each case below can prove that nothing changed.
TEST_F(RegistryTest, BadImportNamesTheLineAndChangesNothing) {
    Key key = create("HKLM\\Software\\Target");
    ASSERT_EQ(registry->setDword(key, "v", 1), Status::Ok);
    Key locked = create("HKLM\\Software\\Locked");
    ASSERT_EQ(registry->setRules(locked, KeyRules{.denyWrite = true}), Status::Ok);
    create("HKLM\\Software\\State", /*isVolatile=*/true);
    const std::string before = exportOf(*registry, "");

    const std::string head = "Windows Registry Editor Version 5.00\n\n[HKLM\\Software\\Target]\n\"v\"=dword:2\n"
                             "[HKLM\\Software\\New]\n";
    std::string deep = "HKLM";
    for (int i = 0; i < 1000; ++i) {
        deep += "\\a";
    }
    // kMaxKeyDepth - 1 components are within the limit as written, but HKCR resolves to
    // HKLM\Software\Classes. That adds two components, giving kMaxKeyDepth + 1 below HKLM.
    std::string classesDeep = "HKCR";  // HKCR lies two keys below HKLM
    for (std::size_t i = 0; i < kMaxKeyDepth - 1; ++i) {
        classesDeep += "\\c";
    }
    struct Case {
        std::string text;
        int line;
        std::string fragment;
    };
    const Case cases[] = {
        {"REGEDIT4\n", 1, "REGEDIT4"},
        {"", 1, "expected"},
        {"\n\n[HKLM\\x]\n", 3, "expected \"Windows Registry Editor"},
        {head + "\"a\"=dword:123456789\n", 6, "dword"},
        {head + "\"a\"=dword:xyz\n", 6, "dword"},
        {head + "\"a\"=hex:1,2,zz\n", 6, "bad hex byte \"zz\""},
        {head + "\"a\"=hex:100\n", 6, "bad hex byte"},
        {head + "\"a\"=hex(q):00\n", 6, "hex(n)"},
        {head + "\"a\"=hex:01,\\\n", 6, "continues onto an empty line"},
        {head + "\"a\"=hex:01,\\", 6, "continues past the end"},
        {head + "\"a\"=\"unterminated\n", 6, "closing quote"},
        {head + "\"a\"=\"bad \\n escape\"\n", 6, "escape"},
        {head + "\"a\"=\"x\" trailing\n", 6, "after the closing quote"},
        {head + "\"a\"=str:1\n", 6, "unknown data format"},
        {head + "\"a\" dword:1\n", 6, "expected ="},
        {head + "\"\"=\"x\"\n", 6, "@"},
        {head + "garbage\n", 6, "unexpected text"},
        {head + "[HKLM\\Software\\x\n", 6, "[path]"},
        {head + "[-HKLM\\Software\\Gone]\n\"a\"=dword:1\n", 7, "outside a key"},
        {"Windows Registry Editor Version 5.00\n\"a\"=dword:1\n", 2, "outside a key"},
        {head + "[HKEY_CURRENT_CONFIG\\x]\n", 6, "bad key path"},
        {head + "[HKLM\\Software\\Locked]\n\"a\"=dword:1\n", 7, "access denied"},
        {head + "[HKLM\\Software\\Locked\\Child]\n", 6, "access denied"},
        {head + "[HKLM\\Software\\State\\Child]\n", 6, "volatile"},
        {head + "[-HKLM\\Software]\n", 6, "access denied"},
        {head + "\"a\"=\"\xFF\"\n", 6, "UTF-8"},
        {head + "[" + deep + "]\n", 6, "1000 keys deep; at most 512 are allowed"},
        {head + "[HKLM\\Software\\" + std::string(300, 'n') + "]\n", 6, "is 300 characters long; at most 255"},
        {head + "[HKLM\\Software\\\\x]\n", 6, "empty part"},
        {head + "[" + classesDeep + "]\n", 6, "more than 512 keys below its root"},
        {head + "\"" + std::string(16384, 'v') + "\"=dword:1\n", 6, "16384 characters long; at most 16383"},
    };
    for (const Case& c : cases) {
        ImportResult result = registry->importText(c.text);
        EXPECT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.line, c.line) << c.text << "\n" << result.message;
        EXPECT_NE(result.message.find(c.fragment), std::string::npos) << result.message;
        // Every message begins with "line N: ", where N is the reported line.
        EXPECT_EQ(result.message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << result.message;
        EXPECT_EQ(exportOf(*registry, ""), before) << "changed by: " << c.text;
    }
    // A byte order mark followed by a single byte leaves an odd number of UTF-16 bytes; this is
    // rejected as InvalidData.
    EXPECT_EQ(registry->importText(std::string("\xFF\xFE\x00", 3)).status, Status::InvalidData) << "odd UTF-16 length";
    // The text is `head` plus kMaxImportTextBytes semicolons, so it exceeds the limit by head's
    // length and is refused with InvalidParameter.
    ImportResult huge = registry->importText(head + std::string(kMaxImportTextBytes, ';'));
    EXPECT_EQ(huge.status, Status::InvalidParameter);
    EXPECT_NE(huge.message.find("at most 4 MiB"), std::string::npos) << huge.message;
}

}  // namespace
}  // namespace cvreg
