/*
 * Tests the configuration block's field table and byte layout. Each named field sits at a fixed
 * four-byte offset, and the defaults block must match expected raw bytes. A set must write only
 * its own word, little-endian, and FromBytes, wordAt and setWordAt must refuse any length or
 * offset that is not a whole word of one block. Raw bytes are read through BytesAt rather than the
 * accessors, so a fault in get cannot hide a layout fault.
 */
#include "shared/config_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvwire {
namespace {

// Assembles the little-endian word at offset straight from the raw bytes, independent of
// ConfigBlock::get; bytes 44 AC 00 00 give 0xAC44, which is 44100.
std::uint32_t BytesAt(const ConfigBlock& block, std::size_t offset) {
    const auto b = block.bytes();
    return static_cast<std::uint32_t>(b[offset]) | static_cast<std::uint32_t>(b[offset + 1]) << 8 |
           static_cast<std::uint32_t>(b[offset + 2]) << 16 | static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// Offsets as the registry table of the driver lists them.
TEST(ConfigBlock, RegistryFieldsSitAtTheirListedOffsets) {
    const struct {
        const char* name;
        std::uint16_t offset;
    } listed[] = {
        {"StartApp", 0x014},          {"SyncBusMaster", 0x018},        {"SyncBusClock", 0x01C},
        {"MsgRate", 0x020},           {"MsgDevConflict", 0x024},       {"ClockMode", 0x028},
        {"RestrictedRateMin", 0x02C}, {"RestrictedRateMax", 0x030},    {"DefaultRate", 0x034},
        {"KeepLastRate", 0x038},      {"csrc0_csrcSynced", 0x03C},     {"csrc4_csrcSynced", 0x04C},
        {"cnd0_PrefCsrc", 0x07C},     {"cnd0_ClockSwitchMode", 0x080}, {"cnt0_StartStopMode", 0x084},
        {"AsioDefClkSrc", 0x088},     {"AsioLostBufCompensation", 0x08C}, {"GsifDefClkSrc", 0x09C},
        {"DmaNumBlocks", 0x184},      {"AcceptAnyRevId", 0x188},       {"DmaLoopback", 0x18C},
        {"AllowSrcUse_Src_0", 0x198}, {"WcTerm", 0x1A0},               {"WcMode", 0x1A4},
    };
    // Every listed name must resolve, sit at its listed offset and have a persistence class other
    // than kNone.
    for (const auto& f : listed) {
        const ConfigField* field = FindConfigField(f.name);
        ASSERT_NE(field, nullptr) << f.name;
        EXPECT_EQ(field->offset, f.offset) << f.name;
        EXPECT_NE(field->store, ConfigStore::kNone) << f.name;
    }
    // The lookup returns a pointer into kConfigFields itself, and DefaultRate must stay the
    // table's fourteenth entry, so reordering the table fails here.
    EXPECT_EQ(FindConfigField("DefaultRate"), &kConfigFields[13]);
    // The name lookup is case-sensitive.
    EXPECT_EQ(FindConfigField("defaultrate"), nullptr);
    EXPECT_EQ(FindConfigField("Unknown"), nullptr);
}

// The panel addresses the same block by decimal offsets; both sides must meet on the same words.
TEST(ConfigBlock, PanelOffsetsNameTheSameWords) {
    // The decimal offsets are the registry table's hex ones: 52 is 0x034 and 420 is 0x1A4.
    const struct {
        std::size_t panelOffset;
        const ConfigField& field;
    } panel[] = {
        {24, cfg::kSyncBusMaster},  {28, cfg::kSyncBusClock},   {40, cfg::kClockMode},
        {52, cfg::kDefaultRate},    {56, cfg::kKeepLastRate},   {124, cfg::kPrefCsrc},
        {128, cfg::kClockSwitchMode}, {132, cfg::kStartStopMode}, {136, cfg::kAsioDefClkSrc},
        {152, cfg::kGsifLatency},   {156, cfg::kGsifDefClkSrc}, {388, cfg::kDmaNumBlocks},
        {392, cfg::kAcceptAnyRevId}, {396, cfg::kDmaLoopback},  {408, cfg::kAllowSrcUse[0]},
        {412, cfg::kSrcActive[0]},  {416, cfg::kWcTerm},        {420, cfg::kWcMode},
    };
    for (const auto& p : panel) EXPECT_EQ(p.field.offset, p.panelOffset) << p.field.name;
}

TEST(ConfigBlock, DefaultsAreTheStartingBlockByteForByte) {
    const ConfigBlock block = ConfigBlock::Defaults();
    // Values a card starts from with an empty registry, read from the raw bytes.
    EXPECT_EQ(BytesAt(block, 0x034), 44100u);
    // 44100 is 0xAC44, so the low byte 0x44 comes first at 0x034 and 0xAC follows at 0x035.
    EXPECT_EQ(block.bytes()[0x034], 0x44);
    EXPECT_EQ(block.bytes()[0x035], 0xAC);
    EXPECT_EQ(BytesAt(block, 0x02C), 6000u);
    EXPECT_EQ(BytesAt(block, 0x030), 192000u);
    EXPECT_EQ(BytesAt(block, 0x184), 16u);
    EXPECT_EQ(BytesAt(block, 0x1A4), 4u);
    EXPECT_EQ(BytesAt(block, 0x1A0), 1u);
    EXPECT_EQ(BytesAt(block, 0x198), 1u);
    EXPECT_EQ(BytesAt(block, 0x014), 1u);
    EXPECT_EQ(BytesAt(block, 0x028), 2u);
    EXPECT_EQ(BytesAt(block, 0x038), 1u);
    EXPECT_EQ(BytesAt(block, 0x080), 1u);
    EXPECT_EQ(BytesAt(block, 0x084), 2u);
    EXPECT_EQ(BytesAt(block, 0x03C), 0u);  // clock source 0 is not counted as synchronised
    // Clock sources 1 to 4, the words 0x040 to 0x04C, start out counted as synchronised.
    for (std::size_t off = 0x040; off <= 0x04C; off += 4) EXPECT_EQ(BytesAt(block, off), 1u) << off;
    // The eleven words from 0x050 to 0x078 also default to 1.
    for (std::size_t off = 0x050; off <= 0x078; off += 4) EXPECT_EQ(BytesAt(block, off), 1u) << off;
    EXPECT_EQ(BytesAt(block, 0x090), 2u);
    EXPECT_EQ(BytesAt(block, 0x094), 4u);
    EXPECT_EQ(BytesAt(block, 0x098), 2u);
    // The words between the GSIF source at 0x09C and the DMA block count at 0x184 start at zero,
    // as do the words after WcMode at 0x1A4 up to the block's end and the five words before
    // StartApp.
    for (std::size_t off = 0x0A0; off <= 0x180; off += 4) EXPECT_EQ(BytesAt(block, off), 0u) << off;
    for (std::size_t off = 0x1A8; off < kConfigBlockSize; off += 4) EXPECT_EQ(BytesAt(block, off), 0u) << off;
    for (std::size_t off = 0; off < 0x014; off += 4) EXPECT_EQ(BytesAt(block, off), 0u) << off;

    // Every named field answers its default through the accessor as well.
    for (const ConfigField& f : kConfigFields) EXPECT_EQ(block.get(f), f.defaultValue) << f.name;
}

TEST(ConfigBlock, EachFieldWritesOnlyItsOwnFourBytesLittleEndian) {
    const ConfigBlock start = ConfigBlock::Defaults();
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        const ConfigField& f = kConfigFields[i];
        SCOPED_TRACE(f.name);
        ConfigBlock block = start;
        // Each field gets a distinct value whose low byte is its index: index 13 gives 0xA1B2C30D,
        // stored as 0D C3 B2 A1.
        const std::uint32_t value = 0xA1B2C300u + static_cast<std::uint32_t>(i);
        block.set(f, value);
        EXPECT_EQ(block.get(f), value);
        EXPECT_EQ(block.bytes()[f.offset], static_cast<std::uint8_t>(i));
        EXPECT_EQ(block.bytes()[f.offset + 1], 0xC3);
        EXPECT_EQ(block.bytes()[f.offset + 2], 0xB2);
        EXPECT_EQ(block.bytes()[f.offset + 3], 0xA1);
        // Every byte outside the field's four must match the starting block, which catches a write
        // that spills into a neighbour.
        for (std::size_t b = 0; b < kConfigBlockSize; ++b) {
            if (b < f.offset || b >= f.offset + 4u) {
                ASSERT_EQ(block.bytes()[b], start.bytes()[b]) << "byte " << b;
            }
        }
        // Round trip through the wire form.
        const auto copy = ConfigBlock::FromBytes(block.bytes());
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, block);
    }
}

TEST(ConfigBlock, FromBytesTakesExactlyOneBlock) {
    std::vector<std::uint8_t> bytes(kConfigBlockSize + 1, 0x5A);
    // A span one byte short, the vector one byte too long and an empty span are all refused; only
    // exactly kConfigBlockSize bytes are taken.
    EXPECT_FALSE(ConfigBlock::FromBytes(std::span(bytes).first(kConfigBlockSize - 1)));
    EXPECT_FALSE(ConfigBlock::FromBytes(bytes));
    EXPECT_FALSE(ConfigBlock::FromBytes({}));
    const auto block = ConfigBlock::FromBytes(std::span(bytes).first(kConfigBlockSize));
    ASSERT_TRUE(block);
    // Every word of the filled block reads 0x5A5A5A5A, so the bytes are taken as they are.
    EXPECT_EQ(block->get(cfg::kWcMode), 0x5A5A5A5Au);
}

TEST(ConfigBlock, RuntimeOffsetsMustBeWordsOfTheBlock) {
    ConfigBlock block = ConfigBlock::Defaults();
    const ConfigBlock before = block;
    // Offsets given at run time must be multiples of four with the whole word inside the block;
    // 916 is the last word read here, and 920 lies past it.
    EXPECT_EQ(block.wordAt(0x034), 44100u);
    EXPECT_EQ(block.wordAt(916), 0u);
    // 0x035 is not a multiple of four.
    EXPECT_FALSE(block.wordAt(0x035));
    EXPECT_FALSE(block.wordAt(920));
    EXPECT_FALSE(block.wordAt(918));
    EXPECT_FALSE(block.setWordAt(0x036, 1));
    EXPECT_FALSE(block.setWordAt(920, 1));
    // The offset -4 as size_t is so large that adding 4 wraps to zero; it must still be refused.
    EXPECT_FALSE(block.setWordAt(static_cast<std::size_t>(-4), 1));
    // The refused writes must leave the block unchanged.
    EXPECT_EQ(block, before);
    EXPECT_TRUE(block.setWordAt(0x1A4, 6));
    EXPECT_EQ(block.get(cfg::kWcMode), 6u);
}

TEST(ConfigBlock, BoolFieldsCountAnyNonZeroAsSet) {
    ConfigBlock block;
    block.set(cfg::kWcTerm, 0xFFFFFFFF);  // the panel writes -1 for a checked box
    EXPECT_TRUE(block.flag(cfg::kWcTerm));
    EXPECT_EQ(cfg::kMsgRate.normalized(5), 1u);  // a stored 5 is loaded as 1
    EXPECT_EQ(cfg::kMsgRate.normalized(0), 0u);
    // Fields that are not flags pass any value through normalized unchanged.
    EXPECT_EQ(cfg::kWcMode.normalized(5), 5u);
    EXPECT_EQ(cfg::kDefaultRate.normalized(48000), 48000u);
}

TEST(ConfigBlock, PersistenceClassOfTheFields) {
    std::vector<std::string> loadOnly;
    std::size_t registry = 0;
    for (const ConfigField& f : kConfigFields) {
        if (f.store == ConfigStore::kLoadOnly) loadOnly.emplace_back(f.name);
        if (f.store == ConfigStore::kRegistry) ++registry;
    }
    // Only AcceptAnyRevId and DmaLoopback are of class kLoadOnly, listed in table order.
    EXPECT_EQ(loadOnly, (std::vector<std::string>{"AcceptAnyRevId", "DmaLoopback"}));
    EXPECT_EQ(registry, 25u);
    // The board vendor and the interrupt count have no persistence class at all.
    EXPECT_EQ(cfg::kBoardVendor.store, ConfigStore::kNone);
    EXPECT_EQ(cfg::kBlockInterruptCount.store, ConfigStore::kNone);
}

}  // namespace
}  // namespace cvwire
