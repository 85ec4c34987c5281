/*
 * Tests the registry's value calls against a fixture that supplies `registry` and creates keys.
 * Raw set and query must keep the type and bytes exactly. The typed setters and getters must
 * round-trip, and must report TypeMismatch, InvalidData and NotFound on mismatched input. Refused
 * writes must leave the stored values unchanged, the size and name limits are inclusive, and names
 * match without regard to case.
 */
#include "os/registry/testing/registry_fixture.h"
#include "os/registry/value_codec.h"

namespace cvreg {
namespace {

using cvtest::RegistryTest;
using Bytes = std::vector<std::uint8_t>;

// Covers an unknown type number, empty data, the empty (default) name, a backslash inside a name,
// and a Dword shorter than 4 bytes. All of these must come back unchanged.
TEST_F(RegistryTest, RawValuesKeepTypeAndBytesExactly) {
    Key key = create("HKLM\\Software\\Raw");
    const Value cases[] = {
        {"dword", ValueType::Dword, {0x46, 0xE0, 0x11, 0xC2}},
        {"short dword", ValueType::Dword, {1, 2}},  // Windows stores whatever size it is given
        {"sz", ValueType::Sz, {'h', 0, 'i', 0, 0, 0}},
        {"expand", ValueType::ExpandSz, {'%', 0, 0, 0}},
        {"multi", ValueType::MultiSz, {'a', 0, 0, 0, 0, 0}},
        {"binary", ValueType::Binary, {0, 1, 2, 0xFF}},
        {"empty binary", ValueType::Binary, {}},
        {"none", ValueType::None, {7}},
        {"qword", ValueType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"odd type", static_cast<ValueType>(0x12345678), {9}},
        {"", ValueType::Sz, {'d', 0, 0, 0}},
        {"with\\backslash", ValueType::Binary, {1}},
    };
    for (const Value& c : cases) {
        ASSERT_EQ(registry->setValue(key, c.name, c.type, c.data), Status::Ok) << c.name;
    }
    for (const Value& c : cases) {
        Value got;
        ASSERT_EQ(registry->queryValue(key, c.name, got), Status::Ok) << c.name;
        // The name is read back with the case it was stored under.
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.data, c.data) << c.name;
    }
}

// Every setter is paired with its getter. The ExpandSz path comes back through getString, which
// accepts both string types.
TEST_F(RegistryTest, TypedCallsRoundTripAndCheckTypes) {
    Key key = create("HKLM\\Software\\Typed");
    ASSERT_EQ(registry->setDword(key, "DefaultRate", 44100), Status::Ok);
    ASSERT_EQ(registry->setQword(key, "Big", 0x1122334455667788ull), Status::Ok);
    ASSERT_EQ(registry->setString(key, "InitMsg", "CreateNewCardInstance: Ok."), Status::Ok);
    ASSERT_EQ(registry->setString(key, "Path", "%SystemRoot%\\x", ValueType::ExpandSz), Status::Ok);
    // The second element is UTF-8 with a two-byte character, so the multi-string codec must handle
    // non-ASCII text.
    ASSERT_EQ(registry->setMultiString(key, "List", {"one", "zw\xC3\xB6lf"}), Status::Ok);
    ASSERT_EQ(registry->setBinary(key, "Blob", Bytes{1, 2, 3}), Status::Ok);

    std::uint32_t dword = 0;
    std::uint64_t qword = 0;
    std::string text;
    std::vector<std::string> list;
    Bytes blob;
    EXPECT_EQ(registry->getDword(key, "DefaultRate", dword), Status::Ok);
    EXPECT_EQ(dword, 44100u);
    EXPECT_EQ(registry->getQword(key, "Big", qword), Status::Ok);
    EXPECT_EQ(qword, 0x1122334455667788ull);
    EXPECT_EQ(registry->getString(key, "InitMsg", text), Status::Ok);
    EXPECT_EQ(text, "CreateNewCardInstance: Ok.");
    EXPECT_EQ(registry->getString(key, "Path", text), Status::Ok);
    EXPECT_EQ(text, "%SystemRoot%\\x");
    EXPECT_EQ(registry->getMultiString(key, "List", list), Status::Ok);
    EXPECT_EQ(list, (std::vector<std::string>{"one", "zw\xC3\xB6lf"}));
    EXPECT_EQ(registry->getBinary(key, "Blob", blob), Status::Ok);
    EXPECT_EQ(blob, (Bytes{1, 2, 3}));

    Value raw;
    ASSERT_EQ(registry->queryValue(key, "InitMsg", raw), Status::Ok);
    // Sz data is two bytes per character plus a two-byte terminator. The 26-character message
    // gives 2 * 27 = 54 bytes.
    EXPECT_EQ(raw.data.size(), 2 * (std::string("CreateNewCardInstance: Ok.").size() + 1));

    // Wrong type or size, and malformed data.
    ASSERT_EQ(registry->setValue(key, "Short", ValueType::Dword, Bytes{1, 2}), Status::Ok);
    // Three bytes of Sz data can't be decoded, so getString on "Odd" must give InvalidData rather
    // than TypeMismatch.
    ASSERT_EQ(registry->setValue(key, "Odd", ValueType::Sz, Bytes{'a', 0, 'b'}), Status::Ok);
    EXPECT_EQ(registry->getDword(key, "InitMsg", dword), Status::TypeMismatch);
    // The type is Dword but the length is 2 rather than 4, so the size check in typed refuses it.
    EXPECT_EQ(registry->getDword(key, "Short", dword), Status::TypeMismatch);
    EXPECT_EQ(registry->getString(key, "DefaultRate", text), Status::TypeMismatch);
    EXPECT_EQ(registry->getMultiString(key, "InitMsg", list), Status::TypeMismatch);
    EXPECT_EQ(registry->getBinary(key, "DefaultRate", blob), Status::TypeMismatch);
    EXPECT_EQ(registry->getQword(key, "DefaultRate", qword), Status::TypeMismatch);
    EXPECT_EQ(registry->getString(key, "Odd", text), Status::InvalidData);
    EXPECT_EQ(registry->getDword(key, "Missing", dword), Status::NotFound);
    // getDword on "Missing" fails, and dword still holds 44100 from the earlier read.
    EXPECT_EQ(dword, 44100u) << "a failed read leaves the output alone";
}

// Each refused write targets the existing value "kept". Afterwards the value must still read as 1
// and the key must still hold exactly one value.
TEST_F(RegistryTest, BadValueInputIsRefusedAndChangesNothing) {
    Key key = create("HKLM\\Software\\Bad");
    ASSERT_EQ(registry->setDword(key, "kept", 1), Status::Ok);
    EXPECT_EQ(registry->setString(key, "kept", std::string("a\0b", 3)), Status::InvalidParameter);
    EXPECT_EQ(registry->setString(key, "kept", "x", ValueType::Binary), Status::InvalidParameter);
    EXPECT_EQ(registry->setMultiString(key, "kept", {"a", ""}), Status::InvalidParameter);
    EXPECT_EQ(registry->setBinary(key, "kept", Bytes(kMaxValueDataBytes + 1)), Status::InvalidParameter);
    // Names are checked by checkValueName: one character over kMaxValueNameLength, or an embedded
    // NUL, gives InvalidName.
    EXPECT_EQ(registry->setDword(key, std::string(kMaxValueNameLength + 1, 'v'), 1), Status::InvalidName);
    EXPECT_EQ(registry->setDword(key, std::string("a\0b", 3), 1), Status::InvalidName);
    std::uint32_t v = 0;
    ASSERT_EQ(registry->getDword(key, "kept", v), Status::Ok);
    EXPECT_EQ(v, 1u);
    KeyInfo info;
    ASSERT_EQ(registry->queryKey(key, info), Status::Ok);
    EXPECT_EQ(info.values, 1u);

    // Both limits are inclusive: a name of exactly kMaxValueNameLength characters and data of
    // exactly kMaxValueDataBytes bytes are accepted.
    EXPECT_EQ(registry->setDword(key, std::string(kMaxValueNameLength, 'v'), 1), Status::Ok);
    EXPECT_EQ(registry->setBinary(key, "max", Bytes(kMaxValueDataBytes)), Status::Ok);
}

TEST_F(RegistryTest, DeleteValue) {
    Key key = create("HKLM\\Software\\Del");
    ASSERT_EQ(registry->setDword(key, "", 5), Status::Ok);
    ASSERT_EQ(registry->setDword(key, "Other", 6), Status::Ok);
    // Value names match by their folded form, so "OTHER" deletes "Other". A second delete then
    // finds nothing.
    EXPECT_EQ(registry->deleteValue(key, "OTHER"), Status::Ok);
    EXPECT_EQ(registry->deleteValue(key, "Other"), Status::NotFound);
    Value v;
    EXPECT_EQ(registry->queryValue(key, "Other", v), Status::NotFound);
    EXPECT_EQ(registry->queryValue(key, "", v), Status::Ok) << "the default value is untouched";
    // The empty name is a value of its own, and it can be deleted like any other.
    EXPECT_EQ(registry->deleteValue(key, ""), Status::Ok);
    EXPECT_EQ(registry->queryValue(key, "", v), Status::NotFound);
}

}  // namespace
}  // namespace cvreg
