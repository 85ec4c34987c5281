// The card configuration block: all settings of one card in one 920-byte record of 32-bit little-endian words.
// It travels whole between the driver and the control panel, so every offset is part of the format. Fields the
// driver persists carry their registry value name; the other words keep their place and travel unchanged.
#pragma once

#include "shared/fixed_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cvwire {

inline constexpr std::size_t kConfigBlockSize = 920;
inline constexpr std::size_t kConfigBlockWords = kConfigBlockSize / 4;

enum class ConfigKind : std::uint8_t {
    kUint32,
    kBool,  // 0 or 1 as the driver writes it; any non-zero value counts as set (the panel writes -1)
    kHz,    // a sample rate in Hz
};

enum class ConfigStore : std::uint8_t {
    kNone,      // not a registry value: identity, live and context words
    kRegistry,  // loaded at card start and saved with the card settings
    kLoadOnly,  // loaded at card start, never written back: a switch that belongs to the user
};

namespace config_detail {
// Deliberately not constexpr: reaching it while a field is built makes the definition fail to compile.
void FieldOffsetMustBeAWordInsideTheBlock();
}  // namespace config_detail

struct ConfigField {
    std::string_view name;  // the registry value name for persisted fields
    std::uint16_t offset;
    ConfigKind kind;
    ConfigStore store;
    std::uint32_t defaultValue;

    // Fields exist only as the constants below, so a field always names a whole word inside the block.
    consteval ConfigField(std::string_view n, std::uint16_t off, ConfigKind k, ConfigStore s, std::uint32_t def)
        : name(n), offset(off), kind(k), store(s), defaultValue(def) {
        if (off % 4 != 0 || off + 4u > kConfigBlockSize) config_detail::FieldOffsetMustBeAWordInsideTheBlock();
    }

    // A value as the registry or the panel gave it, in the form the driver keeps (bools become 0 or 1).
    constexpr std::uint32_t normalized(std::uint32_t v) const {
        return kind == ConfigKind::kBool ? (v != 0 ? 1u : 0u) : v;
    }
};

namespace cfg {

using enum ConfigKind;
using enum ConfigStore;

// Board identity, filled from the identification at card start (vendor, device, revision, build, edition).
inline constexpr ConfigField kBoardVendor{"BoardVendor", 0x000, kUint32, kNone, 0};
inline constexpr ConfigField kBoardDevice{"BoardDevice", 0x004, kUint32, kNone, 0};
inline constexpr ConfigField kBoardRevision{"BoardRevision", 0x008, kUint32, kNone, 0};
inline constexpr ConfigField kBoardBuild{"BoardBuild", 0x00C, kUint32, kNone, 0};
inline constexpr ConfigField kEdition{"Edition", 0x010, kUint32, kNone, 0};  // 0 base, 1 LX
inline constexpr std::size_t kBoardIdentityBytes = 20;

inline constexpr ConfigField kStartApp{"StartApp", 0x014, kBool, kRegistry, 1};
inline constexpr ConfigField kSyncBusMaster{"SyncBusMaster", 0x018, kBool, kRegistry, 0};
inline constexpr ConfigField kSyncBusClock{"SyncBusClock", 0x01C, kUint32, kRegistry, 0};
inline constexpr ConfigField kMsgRate{"MsgRate", 0x020, kBool, kRegistry, 0};
inline constexpr ConfigField kMsgDevConflict{"MsgDevConflict", 0x024, kBool, kRegistry, 0};
inline constexpr ConfigField kClockMode{"ClockMode", 0x028, kUint32, kRegistry, 2};
inline constexpr ConfigField kRestrictedRateMin{"RestrictedRateMin", 0x02C, kHz, kRegistry, 6000};
inline constexpr ConfigField kRestrictedRateMax{"RestrictedRateMax", 0x030, kHz, kRegistry, 192000};
inline constexpr ConfigField kDefaultRate{"DefaultRate", 0x034, kHz, kRegistry, 44100};
inline constexpr ConfigField kKeepLastRate{"KeepLastRate", 0x038, kBool, kRegistry, 1};

// Clock source i counts as synchronised (0 Internal, 1 Word/Super-Clock, 2 AES Input 1, 3 SyncBus, 4 TDM Bus).
inline constexpr std::array<ConfigField, 5> kCsrcSynced = {{
    {"csrc0_csrcSynced", 0x03C, kBool, kRegistry, 0},
    {"csrc1_csrcSynced", 0x040, kBool, kRegistry, 1},
    {"csrc2_csrcSynced", 0x044, kBool, kRegistry, 1},
    {"csrc3_csrcSynced", 0x048, kBool, kRegistry, 1},
    {"csrc4_csrcSynced", 0x04C, kBool, kRegistry, 1},
}};

inline constexpr ConfigField kPrefCsrc{"cnd0_PrefCsrc", 0x07C, kUint32, kRegistry, 0};
inline constexpr ConfigField kClockSwitchMode{"cnd0_ClockSwitchMode", 0x080, kUint32, kRegistry, 1};
inline constexpr ConfigField kStartStopMode{"cnt0_StartStopMode", 0x084, kUint32, kRegistry, 2};
inline constexpr ConfigField kAsioDefClkSrc{"AsioDefClkSrc", 0x088, kUint32, kRegistry, 0};
inline constexpr ConfigField kAsioLostBufCompensation{"AsioLostBufCompensation", 0x08C, kBool, kRegistry, 0};
// Kept for the panel's GSIF page (latency in blocks); the driver stores it and returns it unchanged.
inline constexpr ConfigField kGsifLatency{"GsifLatency", 0x098, kUint32, kNone, 2};
inline constexpr ConfigField kGsifDefClkSrc{"GsifDefClkSrc", 0x09C, kUint32, kRegistry, 0};

inline constexpr ConfigField kDmaNumBlocks{"DmaNumBlocks", 0x184, kUint32, kRegistry, 16};
inline constexpr ConfigField kAcceptAnyRevId{"AcceptAnyRevId", 0x188, kBool, kLoadOnly, 0};
inline constexpr ConfigField kDmaLoopback{"DmaLoopback", 0x18C, kBool, kLoadOnly, 0};
// Copied into the card context whenever the block is applied.
inline constexpr ConfigField kCardContextWord{"CardContextWord", 0x190, kUint32, kNone, 0};
// Live on read: the card's block interrupts since start.
inline constexpr ConfigField kBlockInterruptCount{"BlockInterruptCount", 0x194, kUint32, kNone, 0};

// One word per input pair of the AES interface (channel group 1, which has one input pair).
inline constexpr std::array<ConfigField, 1> kAllowSrcUse = {{
    {"AllowSrcUse_Src_0", 0x198, kBool, kRegistry, 1},
}};
// Live on read: whether that input pair's sample-rate converter is active.
inline constexpr std::array<ConfigField, 1> kSrcActive = {{
    {"SrcActive_Src_0", 0x19C, kBool, kNone, 0},
}};

inline constexpr ConfigField kWcTerm{"WcTerm", 0x1A0, kBool, kRegistry, 1};
inline constexpr ConfigField kWcMode{"WcMode", 0x1A4, kUint32, kRegistry, 4};

}  // namespace cfg

// Every named field, in offset order, for tools that walk the block.
inline constexpr std::array<ConfigField, 36> kConfigFields = {{
    cfg::kBoardVendor,    cfg::kBoardDevice,      cfg::kBoardRevision,       cfg::kBoardBuild,
    cfg::kEdition,        cfg::kStartApp,         cfg::kSyncBusMaster,       cfg::kSyncBusClock,
    cfg::kMsgRate,        cfg::kMsgDevConflict,   cfg::kClockMode,           cfg::kRestrictedRateMin,
    cfg::kRestrictedRateMax, cfg::kDefaultRate,   cfg::kKeepLastRate,        cfg::kCsrcSynced[0],
    cfg::kCsrcSynced[1],  cfg::kCsrcSynced[2],    cfg::kCsrcSynced[3],       cfg::kCsrcSynced[4],
    cfg::kPrefCsrc,       cfg::kClockSwitchMode,  cfg::kStartStopMode,       cfg::kAsioDefClkSrc,
    cfg::kAsioLostBufCompensation, cfg::kGsifLatency, cfg::kGsifDefClkSrc,   cfg::kDmaNumBlocks,
    cfg::kAcceptAnyRevId, cfg::kDmaLoopback,      cfg::kCardContextWord,     cfg::kBlockInterruptCount,
    cfg::kAllowSrcUse[0], cfg::kSrcActive[0],     cfg::kWcTerm,              cfg::kWcMode,
}};

// Runs of unnamed words: stored and returned with the block, their meaning left to the user-mode components.
struct ConfigReservedRun {
    std::uint16_t offset;
    std::uint16_t words;
    std::uint32_t defaultValue;
};

inline constexpr std::array<ConfigReservedRun, 5> kConfigReservedRuns = {{
    {0x050, 11, 1},
    {0x090, 1, 2},
    {0x094, 1, 4},
    {0x0A0, 57, 0},
    {0x1A8, 124, 0},
}};

namespace config_detail {

// Every word of the block belongs to exactly one named field or reserved run, and the fields are in order.
constexpr bool LayoutCoversEveryWordOnce() {
    std::array<int, kConfigBlockWords> uses{};
    std::size_t previous = 0;
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        if (i > 0 && kConfigFields[i].offset <= previous) return false;
        previous = kConfigFields[i].offset;
        ++uses[kConfigFields[i].offset / 4];
    }
    for (const ConfigReservedRun& run : kConfigReservedRuns) {
        if (run.offset % 4 != 0 || run.offset / 4 + run.words > kConfigBlockWords) return false;
        for (std::size_t w = 0; w < run.words; ++w) ++uses[run.offset / 4 + w];
    }
    for (int n : uses) {
        if (n != 1) return false;
    }
    return true;
}

constexpr bool NamesAreUnique() {
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        for (std::size_t j = i + 1; j < kConfigFields.size(); ++j) {
            if (kConfigFields[i].name == kConfigFields[j].name) return false;
        }
    }
    return true;
}

}  // namespace config_detail

static_assert(config_detail::LayoutCoversEveryWordOnce(), "configuration block: words missing or overlapping");
static_assert(config_detail::NamesAreUnique());
static_assert(cfg::kWcMode.offset + 4 == kConfigReservedRuns.back().offset);
static_assert(kConfigReservedRuns.back().offset + 4 * kConfigReservedRuns.back().words == kConfigBlockSize);

class ConfigBlock {
public:
    static constexpr std::size_t kSize = kConfigBlockSize;

    // All words zero; Defaults() gives the block a card starts from.
    constexpr ConfigBlock() = default;

    static constexpr ConfigBlock Defaults() {
        ConfigBlock block;
        for (const ConfigField& f : kConfigFields) block.set(f, f.defaultValue);
        for (const ConfigReservedRun& run : kConfigReservedRuns) {
            for (std::size_t w = 0; w < run.words; ++w) SetU32(block.bytes_, run.offset + 4 * w, run.defaultValue);
        }
        return block;
    }

    // A block received from another process: exactly kSize bytes, else nullopt.
    static constexpr std::optional<ConfigBlock> FromBytes(std::span<const std::uint8_t> bytes) {
        ConfigBlock block;
        if (!CopyExact(bytes, block.bytes_)) return std::nullopt;
        return block;
    }

    constexpr std::uint32_t get(const ConfigField& f) const { return GetU32(bytes_, f.offset); }
    constexpr void set(const ConfigField& f, std::uint32_t v) { SetU32(bytes_, f.offset, v); }
    constexpr bool flag(const ConfigField& f) const { return get(f) != 0; }

    // A word at a byte offset chosen at run time (tools): nullopt / false unless the offset is a word of the block.
    constexpr std::optional<std::uint32_t> wordAt(std::size_t offset) const {
        if (offset % 4 != 0) return std::nullopt;
        return ReadU32(bytes_, offset);
    }
    constexpr bool setWordAt(std::size_t offset, std::uint32_t v) {
        return offset % 4 == 0 && WriteU32(bytes_, offset, v);
    }

    constexpr std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
    constexpr std::span<std::uint8_t, kSize> bytes() { return bytes_; }

    friend constexpr bool operator==(const ConfigBlock&, const ConfigBlock&) = default;

private:
    RecordBytes<kSize> bytes_{};
};

// The named field with this name (registry value name or the block's own name), or nullptr.
constexpr const ConfigField* FindConfigField(std::string_view name) {
    for (const ConfigField& f : kConfigFields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace cvwire
