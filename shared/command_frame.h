// The numbered-command protocol carried by the command requests: a command frame (int32 command, then the
// command's parameter words p[1], p[2], ...) answered by a response frame (int32 result, int32 payload length L,
// then L payload bytes). Also the small result codes shared by commands and mixer requests.
#pragma once

#include "shared/le.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvwire {

inline constexpr std::size_t kCommandHeaderBytes = 4;   // int32 command number
inline constexpr std::size_t kResponseHeaderBytes = 8;  // int32 result, int32 payload length
// The panel's own limits: at most 268 parameter bytes, at most 12600 payload bytes (a 12608-byte buffer).
inline constexpr std::size_t kCommandParamLimit = 268;
inline constexpr std::size_t kResponsePayloadLimit = 12600;
inline constexpr std::size_t kResponseBufferLimit = kResponseHeaderBytes + kResponsePayloadLimit;

// Results of commands, mixer and meter requests; 1 means done everywhere.
inline constexpr std::int32_t kResultDone = 1;
inline constexpr std::int32_t kResultNotSupported = -9;
inline constexpr std::int32_t kResultNotDone = -10;  // unknown command, bad arguments, buffer too small, failure
inline constexpr std::int32_t kResultCommand100 = -11;
// TDM channel claim results, passed through unchanged.
inline constexpr std::int32_t kResultRegistryKeyFailed = -7;
inline constexpr std::int32_t kResultFailed = -49;  // a registry write failed; for the panel: the request failed
inline constexpr std::int32_t kResultClaimedByOtherCard = -50;
inline constexpr std::int32_t kResultRateNotPossible = -62;

// Command numbers. The read group travels with the command-read codes, the write group with command-write.
namespace cmd {
inline constexpr std::int32_t kGsifSettings = 1;    // not carried out by the driver
inline constexpr std::int32_t kClockSourceList = 2;  // read
inline constexpr std::int32_t kClockStates = 8;      // read
inline constexpr std::int32_t kPairStatus = 11;      // write
inline constexpr std::int32_t kStreamStatus = 12;    // write
inline constexpr std::int32_t kDmaBlock = 13;        // read and write
inline constexpr std::int32_t kWindowWords = 14;     // read and write
inline constexpr std::int32_t kRegister = 15;        // read and write
inline constexpr std::int32_t kAsioDefClkSrc = 17;   // read and write
inline constexpr std::int32_t kHardwareId = 19;      // read
inline constexpr std::int32_t kBoardIdentity = 32;   // read
inline constexpr std::int32_t kTdmOwned = 68;        // write
inline constexpr std::int32_t kTdmClaim = 69;        // write
inline constexpr std::int32_t kCommand100 = 100;     // write
// 23, 25 and 26 are taken by the write group and answered "not done".
}  // namespace cmd

// Payload sizes the commands need (bytes after the response header; for write commands also the parameter bytes
// where the command reads them).
namespace cmd_size {
inline constexpr std::size_t kClockSourceList = 9220;
inline constexpr std::size_t kClockStates = 912;
inline constexpr std::size_t kGsifSettings = 172;
inline constexpr std::size_t kDmaBlock = 12;
inline constexpr std::size_t kWindowWords = 268;
inline constexpr std::size_t kWindowWordsMaxCount = 64;  // count x 4 must not exceed 256
inline constexpr std::size_t kRegister = 12;
inline constexpr std::size_t kAsioDefClkSrc = 4;
inline constexpr std::size_t kHardwareId = 512;
inline constexpr std::size_t kBoardIdentity = 20;
inline constexpr std::size_t kPairStatus = 16;
inline constexpr std::size_t kStreamStatus = 40;
inline constexpr std::size_t kTdmOwned = 8;
}  // namespace cmd_size

// Payload layouts, as byte offsets into the response payload.
namespace cmd_layout {
// Command 2: int32 count, 256 int32 ids, 256 names of 32 characters (not always terminated).
inline constexpr std::size_t kClockListEntries = 256;
inline constexpr std::size_t kClockListNameBytes = 32;
inline constexpr std::size_t kClockListCount = 0;
inline constexpr std::size_t kClockListIds = 4;
inline constexpr std::size_t kClockListNames = kClockListIds + 4 * kClockListEntries;
static_assert(kClockListNames + kClockListEntries * kClockListNameBytes == cmd_size::kClockSourceList);

// Command 8: four card words, then one 56-byte record per clock source.
inline constexpr std::size_t kClockState = 0;
inline constexpr std::size_t kClockCurrentSource = 4;
inline constexpr std::size_t kClockSyncBusMaster = 8;
inline constexpr std::size_t kClockCardWord = 12;      // the source the SyncBus is clocked from ("SyncBusClock")
inline constexpr std::size_t kClockSourceRecords = 16;
inline constexpr std::size_t kClockSourceRecordSize = 56;
inline constexpr std::size_t kClockSourceCount = 5;
inline constexpr std::size_t kClockSourceActive = 0;   // within a source record
inline constexpr std::size_t kClockSourceValue = 4;
inline constexpr std::size_t kClockSourceWord = 8;     // the source's marks (0x10000: its rate changed)
inline constexpr std::size_t kClockSourceStatus = 12;  // 44 bytes of status words, one int32 each:
inline constexpr std::size_t kClockStatusSettable = kClockSourceStatus + 0;
inline constexpr std::size_t kClockStatusMeasured = kClockSourceStatus + 4;  // watched for lock ("csrcSynced")
inline constexpr std::size_t kClockStatusLock = kClockSourceStatus + 8;      // 2 locked, 1 not
inline constexpr std::size_t kClockStatusMinimum = kClockSourceStatus + 12;
inline constexpr std::size_t kClockStatusDefault = kClockSourceStatus + 16;
inline constexpr std::size_t kClockStatusMaximum = kClockSourceStatus + 20;
inline constexpr std::size_t kClockStatusRequested = kClockSourceStatus + 24;
inline constexpr std::size_t kClockStatusSet = kClockSourceStatus + 28;
inline constexpr std::size_t kClockStatusMeasuredRate = kClockSourceStatus + 32;
inline constexpr std::size_t kClockStatusUsers = kClockSourceStatus + 36;
inline constexpr std::size_t kClockStatusSelected = kClockSourceStatus + 40;  // the selection register points at it
static_assert(kClockStatusSelected + 4 == kClockSourceRecordSize);
static_assert(kClockSourceRecords + kClockSourceCount * kClockSourceRecordSize <= cmd_size::kClockStates);

// Commands 11 and 12 select a pair with p[1] interface, p[2] list (0 input, 1 output), p[3] position.
inline constexpr std::size_t kPairStatusWord = 12;
inline constexpr std::size_t kStreamState = 12;
inline constexpr std::size_t kStreamWord16 = 16;
inline constexpr std::size_t kStreamWord20 = 20;
inline constexpr std::size_t kStreamWord24 = 24;
inline constexpr std::size_t kStreamWord28 = 28;  // uint64
inline constexpr std::size_t kStreamDmaStatus = 36;
static_assert(kStreamDmaStatus + 4 == cmd_size::kStreamStatus);

// Command 13: block size, accept-any-revision, loopback.
inline constexpr std::size_t kDmaBlockSize = 0;
inline constexpr std::size_t kDmaAcceptAnyRevId = 4;
inline constexpr std::size_t kDmaLoopback = 8;

// Command 14: window, byte offset, count, then the words.
inline constexpr std::size_t kWindowIndex = 0;
inline constexpr std::size_t kWindowOffset = 4;
inline constexpr std::size_t kWindowCount = 8;
inline constexpr std::size_t kWindowData = 12;
static_assert(kWindowData + 4 * cmd_size::kWindowWordsMaxCount == cmd_size::kWindowWords);

// Command 15: selector (1 the window, 0 a register slot), byte offset, value.
inline constexpr std::size_t kRegisterSelector = 0;
inline constexpr std::size_t kRegisterOffset = 4;
inline constexpr std::size_t kRegisterValue = 8;
inline constexpr std::int32_t kRegisterFromSlot = 0;
inline constexpr std::int32_t kRegisterFromWindow = 1;

// Command 68: word 1 is 1 when the card claims the TDM channel.
inline constexpr std::size_t kTdmOwnedFlag = 4;
}  // namespace cmd_layout

// A received command frame, read-only: a view over the caller's buffer, which must outlive it. Parameter words are numbered as the protocol numbers them: p[0] is the
// command, p[1] the first word after it.
class CommandFrame {
public:
    // nullopt when the buffer cannot hold the command number.
    static constexpr std::optional<CommandFrame> Parse(std::span<const std::uint8_t> bytes) {
        if (bytes.size() < kCommandHeaderBytes) return std::nullopt;
        return CommandFrame(bytes);
    }

    constexpr std::int32_t command() const { return LoadI32(bytes_.first<4>()); }
    // n: the bytes after the command number.
    constexpr std::size_t paramBytes() const { return bytes_.size() - kCommandHeaderBytes; }
    constexpr std::span<const std::uint8_t> params() const { return bytes_.subspan(kCommandHeaderBytes); }
    // p[i] for i >= 1; nullopt when the frame ends before it.
    constexpr std::optional<std::int32_t> param(std::size_t i) const {
        if (i == 0) return std::nullopt;
        if (i > (bytes_.size() - kCommandHeaderBytes) / 4) return std::nullopt;
        return ReadI32(bytes_, 4 * i);
    }

private:
    constexpr explicit CommandFrame(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> bytes_;
};

// Writes the command number and the parameter bytes into `out`; the frame length, or nullopt (out untouched)
// when `out` is too small.
constexpr std::optional<std::size_t> EncodeCommandFrame(std::int32_t command, std::span<const std::uint8_t> params,
                                                        std::span<std::uint8_t> out) {
    if (out.size() < kCommandHeaderBytes || out.size() - kCommandHeaderBytes < params.size()) return std::nullopt;
    StoreI32(out.first<4>(), command);
    for (std::size_t i = 0; i < params.size(); ++i) out[kCommandHeaderBytes + i] = params[i];
    return kCommandHeaderBytes + params.size();
}

struct ResponseHeader {
    std::int32_t result;
    std::int32_t length;  // payload bytes that follow the header
};

// nullopt when the buffer cannot hold the header.
constexpr std::optional<ResponseHeader> ReadResponseHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kResponseHeaderBytes) return std::nullopt;
    return ResponseHeader{LoadI32(bytes.first<4>()), LoadI32(bytes.subspan(4).first<4>())};
}

// false (nothing written) when the buffer cannot hold the header.
constexpr bool WriteResponseHeader(std::span<std::uint8_t> bytes, const ResponseHeader& header) {
    if (bytes.size() < kResponseHeaderBytes) return false;
    StoreI32(bytes.first<4>(), header.result);
    StoreI32(bytes.subspan(4).first<4>(), header.length);
    return true;
}

// The payload capacity m of a response buffer (0 when it cannot even hold the header).
constexpr std::span<std::uint8_t> ResponsePayload(std::span<std::uint8_t> bytes) {
    if (bytes.size() < kResponseHeaderBytes) return {};
    return bytes.subspan(kResponseHeaderBytes);
}

}  // namespace cvwire
