/*
 * Checks the card's I/O control codes against the values clients already send, the bit layout
 * CtlCode packs them into, the table that describes each request, and the ASIO codes whose command
 * number comes from the function field. kListed is the reference list that the code, table-size,
 * lookup and name-uniqueness tests all walk. Adding a request therefore needs a row here as well
 * as an entry in kCardIoctls, or the size check fails.
 */
#include "shared/asio_wire.h"
#include "shared/ioctl_codes.h"
#include "shared/ioctl_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cvwire {
namespace {

// The codes as clients already send them, with their function and method.
struct ListedCode {
    // The named constant, which must equal the listed wire value.
    std::uint32_t constant;
    std::uint32_t listed;
    std::uint32_t function;
    std::uint32_t method;
};

// One row per card request, in rising function order. Functions 0x801, 0x805-0x807 and 0x80F are
// absent. Functions 0x80B-0x80C and 0x810 onward use the out-direct method; the rest are buffered.
constexpr ListedCode kListed[] = {
    {kIoctlInterfaceVersion, 0xC211E000, 0x800, kMethodBuffered},
    {kIoctlConfigurableQuery, 0xC211E008, 0x802, kMethodBuffered},
    {kIoctlConfigurationRead, 0xC211E00C, 0x803, kMethodBuffered},
    {kIoctlConfigurationWrite, 0xC211E010, 0x804, kMethodBuffered},
    {kIoctlRestartGroups, 0xC211E020, 0x808, kMethodBuffered},
    {kIoctlDmaBufferAlloc, 0xC211E024, 0x809, kMethodBuffered},
    {kIoctlDmaBufferFree, 0xC211E028, 0x80A, kMethodBuffered},
    {kIoctlDmaBufferRead, 0xC211E02E, 0x80B, kMethodOutDirect},
    {kIoctlDmaBufferWrite, 0xC211E032, 0x80C, kMethodOutDirect},
    {kIoctlWindowMap, 0xC211E034, 0x80D, kMethodBuffered},
    {kIoctlWindowUnmap, 0xC211E038, 0x80E, kMethodBuffered},
    {kIoctlParameterGet, 0xC211E042, 0x810, kMethodOutDirect},
    {kIoctlParameterSet, 0xC211E046, 0x811, kMethodOutDirect},
    {kIoctlCommandRead, 0xC211E04A, 0x812, kMethodOutDirect},
    {kIoctlCommandWrite, 0xC211E04E, 0x813, kMethodOutDirect},
    {kIoctlMeterUnsupported, 0xC211E052, 0x814, kMethodOutDirect},
    {kIoctlMeterRelease, 0xC211E056, 0x815, kMethodOutDirect},
    {kIoctlMeterRead, 0xC211E05A, 0x816, kMethodOutDirect},
    {kIoctlMeterAttach, 0xC211E05E, 0x817, kMethodOutDirect},
    {kIoctlCommandReadUnlocked, 0xC211E062, 0x818, kMethodOutDirect},
    {kIoctlCommandWriteUnlocked, 0xC211E066, 0x819, kMethodOutDirect},
};

TEST(IoctlCodes, EveryCodeMatchesItsListedValueAndParts) {
    for (const ListedCode& c : kListed) {
        SCOPED_TRACE(testing::Message() << std::hex << c.listed);
        EXPECT_EQ(c.constant, c.listed);
        // Rebuilds each code from its parts. For example, 0xC211E000 is device 0xC211 in the top
        // half, access 3 shifted by 14 (0xC000), function 0x800 shifted by 2 (0x2000) and method
        // 0.
        EXPECT_EQ(CtlCode(0xC211, c.function, c.method, 3), c.listed);
        EXPECT_EQ(DeviceTypeOf(c.listed), kDeviceTypeCard);
        EXPECT_EQ(AccessOf(c.listed), kFileReadAccess | kFileWriteAccess);
        EXPECT_EQ(FunctionOf(c.listed), c.function);
        EXPECT_EQ(MethodOf(c.listed), c.method);
    }
}

// Each call sets one field alone, so the result shows where that field lands: method in bits 0-1,
// function in bits 2-13 (0xFFF becomes 0x3FFC), access in bits 14-15 (write becomes 0x8000), and
// device type from bit 16 up.
TEST(IoctlCodes, ComposesEveryFieldIntoItsOwnBits) {
    EXPECT_EQ(CtlCode(0, 0, kMethodNeither, 0), 0x3u);
    EXPECT_EQ(CtlCode(0, 0xFFF, 0, 0), 0x3FFCu);
    EXPECT_EQ(CtlCode(0, 0, 0, kFileWriteAccess), 0x8000u);
    EXPECT_EQ(CtlCode(kDeviceTypeSys, 0, 0, 0), 0xC2100000u);
    // All four fields at once: 0xC216 shifted by 16, read access 0x4000, function 0x81C shifted by
    // 2 (0x2070) and in-direct 1 sum to 0xC2166071.
    EXPECT_EQ(CtlCode(kDeviceTypeAsio, 0x81C, kMethodInDirect, kFileReadAccess), 0xC2166071u);
}

// The table must hold exactly the listed codes, lookup by code and by name must reach the same
// entry, and every name must be distinct. A code that is off in one field, the empty name and a
// differently cased name must all find nothing.
TEST(IoctlTable, HoldsEveryCardCodeOnceFindableByCodeAndName) {
    ASSERT_EQ(kCardIoctls.size(), std::size(kListed));
    std::set<std::string> names;
    for (const ListedCode& c : kListed) {
        const IoctlInfo* byCode = FindIoctlByCode(c.listed);
        ASSERT_NE(byCode, nullptr) << std::hex << c.listed;
        EXPECT_EQ(byCode->method, c.method);
        // Compares pointers, so name lookup must return the very entry found by code, not an equal
        // one.
        EXPECT_EQ(FindIoctlByName(byCode->name), byCode);
        names.insert(std::string(byCode->name));
    }
    // A duplicate name would leave the set smaller than the table.
    EXPECT_EQ(names.size(), kCardIoctls.size());
    EXPECT_EQ(FindIoctlByName("parameter-set")->code, 0xC211E046u);
    EXPECT_EQ(FindIoctlByCode(0xC211E004), nullptr);                               // function 0x801 is not a request
    EXPECT_EQ(FindIoctlByCode(CtlCode(0xC210, 0x800, kMethodBuffered, 3)), nullptr);  // same function, Sys device
    EXPECT_EQ(FindIoctlByCode(CtlCode(0xC211, 0x800, kMethodBuffered, 0)), nullptr);  // wrong access
    EXPECT_EQ(FindIoctlByName(""), nullptr);
    EXPECT_EQ(FindIoctlByName("Parameter-Set"), nullptr);
}

// Each case asks whether a buffer of that length is accepted on the input or output side. The
// pairs bracket limits: configuration read output takes 920 and 1024 but not 919, so 920 is a
// minimum. DMA allocation input takes 52 but not 60. DMA read output takes an arbitrary 12345.
// Meter read input takes the full 1736-byte meter block but not 1000.
TEST(IoctlTable, LengthRulesOfTheDirectRequests) {
    struct Case {
        std::uint32_t code;
        bool input;
        std::size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {kIoctlInterfaceVersion, false, 2, true},
        {kIoctlInterfaceVersion, false, 4, false},  // a 4-byte output: buffer too small
        {kIoctlConfigurableQuery, false, 4, true},
        {kIoctlConfigurableQuery, false, 8, false},
        {kIoctlConfigurationRead, false, 919, false},
        {kIoctlConfigurationRead, false, 920, true},
        {kIoctlConfigurationRead, false, 1024, true},
        {kIoctlConfigurationWrite, true, 919, false},
        {kIoctlConfigurationWrite, true, 920, true},
        {kIoctlRestartGroups, true, 3, false},
        {kIoctlDmaBufferAlloc, true, 52, true},
        {kIoctlDmaBufferAlloc, true, 60, false},
        {kIoctlDmaBufferAlloc, false, 51, false},
        {kIoctlDmaBufferRead, true, 60, true},
        {kIoctlDmaBufferRead, true, 52, false},
        {kIoctlDmaBufferRead, false, 12345, true},
        {kIoctlWindowMap, true, 8, true},
        {kIoctlWindowMap, false, 4, false},
        {kIoctlWindowUnmap, true, 16, false},
        {kIoctlParameterGet, true, 16, false},
        {kIoctlParameterGet, true, 20, true},
        {kIoctlParameterSet, true, 24, true},
        {kIoctlParameterSet, false, 8, true},
        {kIoctlCommandRead, true, 3, false},
        {kIoctlCommandRead, true, 4, true},
        {kIoctlCommandWrite, false, 7, false},
        {kIoctlCommandWrite, false, 12608, true},
        {kIoctlMeterRead, true, 1000, false},
        {kIoctlMeterRead, true, 1736, true},
        {kIoctlMeterAttach, false, 1737, false},
    };
    for (const Case& c : cases) {
        const IoctlInfo* info = FindIoctlByCode(c.code);
        ASSERT_NE(info, nullptr);
        SCOPED_TRACE(testing::Message() << info->name << (c.input ? " input " : " output ") << c.length);
        // Chooses the entry's input or output rule by the case's flag before asking whether the
        // length is accepted.
        EXPECT_EQ((c.input ? info->input : info->output).accepts(c.length), c.accepted);
    }
}

// Gathers every entry whose takesConfigLock is false. Exactly the interface version and the two
// unlocked command codes (functions 0x818 and 0x819) may run without the lock.
TEST(IoctlTable, OnlyTheVersionAndUnlockedCommandCodesSkipTheConfigurationLock) {
    std::set<std::uint32_t> unlocked;
    for (const IoctlInfo& info : kCardIoctls) {
        if (!info.takesConfigLock) unlocked.insert(info.code);
    }
    EXPECT_EQ(unlocked, (std::set<std::uint32_t>{0xC211E000, 0xC211E062, 0xC211E066}));
}

// The ten handler codes are functions 0x810-0x819 with the out-direct method, and each bucket is
// the code's position, that is function minus 0x810. The rejected codes cover several cases:
// functions 0x800, 0x80B and 0x80E lie below the range, and 0xC211E040 has function 0x810 but the
// buffered method. 0xC211E06A is one function past the end, and 0xC210E042 is on the Sys device.
TEST(IoctlCodes, HandlerCodesFillTheTenBucketsInOrder) {
    const std::uint32_t handlerCodes[] = {0xC211E042, 0xC211E046, 0xC211E04A, 0xC211E04E, 0xC211E052,
                                          0xC211E056, 0xC211E05A, 0xC211E05E, 0xC211E062, 0xC211E066};
    for (std::uint32_t i = 0; i < std::size(handlerCodes); ++i) {
        EXPECT_TRUE(IsHandlerCode(handlerCodes[i]));
        EXPECT_EQ(HandlerBucketOf(handlerCodes[i]), i);
    }
    for (std::uint32_t code : {0xC211E000u, 0xC211E02Eu, 0xC211E038u, 0xC211E040u, 0xC211E06Au, 0xC210E042u}) {
        EXPECT_FALSE(IsHandlerCode(code)) << std::hex << code;
    }
}

// The ASIO command is the function minus 0x800: kOpen is function 0x800 and kCreateBuffers is
// 0x80F. The loops show that method and access never change the command, and a card-type code with
// function 0x800 still gives command 0.
TEST(AsioCodes, CommandComesFromTheFunctionWhateverTypeMethodOrAccess) {
    EXPECT_EQ(AsioCode(asio::kOpen), 0xC216E000u);
    EXPECT_EQ(AsioCode(asio::kCreateBuffers), 0xC216E03Cu);
    for (std::uint32_t method : {kMethodBuffered, kMethodInDirect, kMethodOutDirect, kMethodNeither}) {
        for (std::uint32_t access : {kFileAnyAccess, kFileReadAccess, kFileWriteAccess, kFileReadWriteAccess}) {
            EXPECT_EQ(AsioCommandOf(CtlCode(kDeviceTypeAsio, 0x80F, method, access)), 15u);
            EXPECT_EQ(AsioCommandOf(CtlCode(kDeviceTypeCard, 0x800, method, access)), 0u);
        }
    }
    // Beyond the last command, and below the command range, there is no command entry.
    ASSERT_NE(asio::FindCommand(AsioCommandOf(AsioCode(28))), nullptr);
    EXPECT_EQ(asio::FindCommand(AsioCommandOf(AsioCode(28)))->name, "set-status-buffer");
    EXPECT_EQ(asio::FindCommand(AsioCommandOf(AsioCode(29))), nullptr);
    EXPECT_EQ(asio::FindCommand(AsioCommandOf(CtlCode(kDeviceTypeAsio, 0x7FF, 0, 0))), nullptr);
}

}  // namespace
}  // namespace cvwire
