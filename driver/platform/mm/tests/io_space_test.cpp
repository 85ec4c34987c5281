/*
 * Tests the emulated device-memory space. A fake register target is registered for a physical
 * range, MmMapIoSpace hands out a window over it, and READ_REGISTER_ULONG/WRITE_REGISTER_ULONG on
 * that window reach the target as byte offsets into the range. The fixture registers the range
 * before each test and unregisters it afterwards, so every test maps inside that one span. Tests
 * that capture rules check which broken rules come from accesses outside every window, wrong unmap
 * lengths and windows whose range went away, and that such accesses read all ones and never reach
 * the target.
 */
#include "driver/platform/mm/device_memory.h"
#include "driver/platform/testing/io_fixture.h"

#include <map>
#include <utility>
#include <vector>

namespace cvkernel {
namespace {

using testing::IoTest;

// Physical start of the range the fixture registers; the tests map at it, inside it and around it.
constexpr ULONGLONG kWindowBase = 0xF7E00000;
// One page, used both as the registered range length and as a full window; offset kWindowLength -
// 4 is the last ULONG in it.
constexpr ULONG kWindowLength = 0x1000;

// A register file that remembers every access.
class FakeRegisters final : public RegisterTarget {
public:
    // Logs the read as 'r' with its offset from the start of the registered range, then returns
    // the stored value. std::map::operator[] inserts and returns 0 for an offset never written.
    ULONG Read32(ULONGLONG offset) override {
        accesses.emplace_back('r', offset);
        return values[offset];
    }
    // Logs the write before storing it, so the log keeps the order in which the target was
    // touched.
    void Write32(ULONGLONG offset, ULONG value) override {
        accesses.emplace_back('w', offset);
        values[offset] = value;
    }
    // Register contents keyed by byte offset into the registered range; tests may preset them
    // directly, which is not logged.
    std::map<ULONGLONG, ULONG> values;
    // Every access in order; tests compare the whole vector, so any extra or missing access fails
    // them.
    std::vector<std::pair<char, ULONGLONG>> accesses;
};

// QuadPart is signed, hence the cast from the unsigned address.
PHYSICAL_ADDRESS Physical(ULONGLONG address) {
    PHYSICAL_ADDRESS physical{};
    physical.QuadPart = static_cast<LONGLONG>(address);
    return physical;
}

class IoSpaceTest : public IoTest {
protected:
    // A constructor cannot use fatal assertions, so a failed registration is only reported with
    // EXPECT and the test body still runs.
    IoSpaceTest() { EXPECT_EQ(io().space().registerRange(kWindowBase, kWindowLength, registers), STATUS_SUCCESS); }
    // Frees kWindowBase so the next test's constructor can register it again; the returned status
    // is ignored.
    ~IoSpaceTest() override { io().space().unregisterRange(kWindowBase); }

    FakeRegisters registers;
};

TEST_F(IoSpaceTest, RegisterAccessesReachTheTargetAtTheirOffset) {
    // The pointer is volatile ULONG*, so adding n moves 4 * n bytes; window + 0x84 / 4 is byte
    // offset 0x84.
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(Physical(kWindowBase), kWindowLength, MmNonCached));
    ASSERT_NE(window, nullptr);
    registers.values[0x84] = 0x1234;
    EXPECT_EQ(READ_REGISTER_ULONG(window + 0x84 / 4), 0x1234u);
    WRITE_REGISTER_ULONG(window + 0x88 / 4, 0xCAFE);
    EXPECT_EQ(registers.values[0x88], 0xCAFEu);
    // The last ULONG of the window, at offset 0xFFC, is still accepted.
    WRITE_REGISTER_ULONG(window + (kWindowLength - 4) / 4, 1);
    // Exactly three accesses: the preset on the map and the EXPECT on values are not accesses
    // through the target.
    EXPECT_EQ(registers.accesses,
              (std::vector<std::pair<char, ULONGLONG>>{{'r', 0x84}, {'w', 0x88}, {'w', kWindowLength - 4}}));
    MmUnmapIoSpace(const_cast<ULONG*>(window), kWindowLength);
    // Unmapping the only window leaves the I/O space with no mappings.
    EXPECT_EQ(io().space().mappings(), 0u);
}

TEST_F(IoSpaceTest, APartialWindowKeepsItsOffsetIntoTheRange) {
    // A 16-byte window that starts 0x100 bytes into the registered range.
    auto* part = static_cast<volatile ULONG*>(MmMapIoSpace(Physical(kWindowBase + 0x100), 0x10, MmNonCached));
    ASSERT_NE(part, nullptr);
    READ_REGISTER_ULONG(part + 1);
    // part + 1 is byte 4 of the window, which the target sees as 0x100 + 4 = 0x104: offsets are
    // relative to the range, not to the window.
    EXPECT_EQ(registers.accesses, (std::vector<std::pair<char, ULONGLONG>>{{'r', 0x104}}));
    MmUnmapIoSpace(const_cast<ULONG*>(part), 0x10);
}

TEST_F(IoSpaceTest, OnlyRegisteredRangesCanBeMapped) {
    // Refused in turn: a range wholly before the registered one, one that starts inside it but
    // runs 0x800 bytes past its end, and a zero length.
    EXPECT_EQ(MmMapIoSpace(Physical(kWindowBase - 0x1000), 0x1000, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(Physical(kWindowBase + 0x800), kWindowLength, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(Physical(kWindowBase), 0, MmNonCached), nullptr);
    FakeRegisters other;
    // Overlaps the last 4 bytes of the existing range, so registration is refused.
    EXPECT_EQ(io().space().registerRange(kWindowBase + 0xFFC, 8, other), STATUS_INVALID_PARAMETER);
    // A range starting exactly at the end of the existing one is accepted, so range ends are
    // exclusive.
    EXPECT_EQ(io().space().registerRange(kWindowBase + kWindowLength, 8, other), STATUS_SUCCESS);
    EXPECT_EQ(io().space().unregisterRange(kWindowBase + kWindowLength), STATUS_SUCCESS);
}

TEST_F(IoSpaceTest, AccessesOutsideEveryWindowAreBrokenRulesThatReadAllOnes) {
    // Collects broken rules so the test can take and compare them at the end.
    kernel.captureRules();
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(Physical(kWindowBase), 0x100, MmNonCached));
    ASSERT_NE(window, nullptr);
    volatile ULONG local = 0;
    // A local variable lies in no window, so the read is a broken rule and yields all ones.
    EXPECT_EQ(READ_REGISTER_ULONG(&local), 0xFFFFFFFFu);
    EXPECT_EQ(READ_REGISTER_ULONG(window + 0x100 / 4), 0xFFFFFFFFu);  // just past the mapped length
    WRITE_REGISTER_ULONG(window + 0x100 / 4, 5);
    // A length other than the mapped one is an UnknownMapping, and the window stays mapped, since
    // the next call unmaps it with no further rule.
    MmUnmapIoSpace(const_cast<ULONG*>(window), 0x80);  // not the length that was mapped
    MmUnmapIoSpace(const_cast<ULONG*>(window), 0x100);
    // The same pointer after a correct unmap is no longer a window.
    EXPECT_EQ(READ_REGISTER_ULONG(window), 0xFFFFFFFFu);  // unmapped now
    // None of these misuses reached the fake target.
    EXPECT_TRUE(registers.accesses.empty());
    // Rules in call order: the two reads and the write outside any window, the wrong unmap length,
    // then the read after unmapping.
    EXPECT_EQ(kernel->rules().takeRules(),
              (std::vector<Rule>{Rule::BadRegisterAddress, Rule::BadRegisterAddress, Rule::BadRegisterAddress,
                                 Rule::UnknownMapping, Rule::BadRegisterAddress}));
}

TEST_F(IoSpaceTest, AWindowWhoseDeviceWentAwayIsABrokenRuleAndAnUnmappedOneALeak) {
    kernel.captureRules();
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(Physical(kWindowBase), 0x100, MmNonCached));
    ASSERT_NE(window, nullptr);
    // A window still mapped is listed as a leak; its length of 0x100 shows as 256 bytes.
    EXPECT_EQ(io().leaks(),
              std::vector<std::string>{"device memory window at physical 0xF7E00000 (256 bytes) was never unmapped"});
    // The range can be unregistered while a window over it is still mapped.
    ASSERT_EQ(io().space().unregisterRange(kWindowBase), STATUS_SUCCESS);
    // A window whose range went away reads all ones and raises one BadRegisterAddress.
    EXPECT_EQ(READ_REGISTER_ULONG(window), 0xFFFFFFFFu);
    EXPECT_EQ(kernel->rules().takeRules(), std::vector<Rule>{Rule::BadRegisterAddress});
    MmUnmapIoSpace(const_cast<ULONG*>(window), 0x100);
    // Registered again because the fixture's destructor unregisters kWindowBase.
    ASSERT_EQ(io().space().registerRange(kWindowBase, kWindowLength, registers), STATUS_SUCCESS);
}

TEST_F(IoSpaceTest, TouchingAWindowDirectlyFaults) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    auto* window = static_cast<volatile ULONG*>(MmMapIoSpace(Physical(kWindowBase), 0x100, MmNonCached));
    ASSERT_NE(window, nullptr);
    // Dereferencing the window directly, instead of through the register macros, must end the
    // process.
    EXPECT_DEATH({ [[maybe_unused]] ULONG value = window[0]; }, "");
    MmUnmapIoSpace(const_cast<ULONG*>(window), 0x100);
}

}  // namespace
}  // namespace cvkernel
