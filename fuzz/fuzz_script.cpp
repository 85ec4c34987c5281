#include "fuzz/fuzz_script.h"

#include "shared/command_frame.h"
#include "shared/ioctl_table.h"
#include "shared/meter_block.h"

#include <algorithm>
#include <array>

namespace corvelmk::fuzz {
namespace {

// Lengths around every record size of the protocol: the exact sizes and their neighbours.
constexpr std::array<std::uint32_t, 44> kInterestingLengths = {
    0,   1,   2,   3,   4,   5,   7,   8,   9,   12,   16,   19,   20,   21,   23,   24,   25,   36,   40,  44,  48, 52,
    56,  60,  61,  64,  268, 272, 276, 512, 520, 912,  919,  920,  921,  1000, 1735, 1736, 1737, 4000, 9220, 9228,
    12608, kMaxLength};

// Every command number either group knows, and 1, which neither carries out.
constexpr std::array<std::int32_t, 19> kCommands = {1, 2, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 25, 26, 32, 68,
                                                    69, 100};

constexpr std::array<std::uint32_t, 4> kDeviceTypes = {cvwire::kDeviceTypeSys, cvwire::kDeviceTypeCard,
                                                       cvwire::kDeviceTypeAsio, cvwire::kDeviceTypeOwnLast};

constexpr std::array<std::uint32_t, 3> kMeterCodes = {cvwire::kIoctlMeterAttach, cvwire::kIoctlMeterRead,
                                                      cvwire::kIoctlMeterRelease};

bool IsCommandCode(std::uint32_t code) {
    return code == cvwire::kIoctlCommandRead || code == cvwire::kIoctlCommandWrite ||
           code == cvwire::kIoctlCommandReadUnlocked || code == cvwire::kIoctlCommandWriteUnlocked;
}

std::uint32_t TableLength(const cvwire::BufferRule& rule) {
    return rule.rule == cvwire::LengthRule::kExactly || rule.rule == cvwire::LengthRule::kAtLeast ? rule.bytes : 0;
}

}  // namespace

std::uint8_t ScriptReader::Byte() { return Done() ? 0 : bytes_[pos_++]; }

std::uint16_t ScriptReader::U16() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t ScriptReader::U32() {
    const std::uint32_t low = U16();
    return low | static_cast<std::uint32_t>(U16()) << 16;
}

std::uint32_t ScriptReader::Code() {
    const std::uint8_t choice = Byte();
    if (choice < 192) return cvwire::kCardIoctls[choice % cvwire::kCardIoctls.size()].code;
    if (choice < 224) {
        // A neighbour of the table: another own device type, function or method.
        const std::uint32_t type = kDeviceTypes[choice % kDeviceTypes.size()];
        const std::uint32_t function = 0x800 + Byte() % 32;
        return cvwire::CtlCode(type, function, Byte() % 4, cvwire::kFileReadWriteAccess);
    }
    return U32();
}

std::uint32_t ScriptReader::Length(std::uint32_t tableLength) {
    const std::uint8_t choice = Byte();
    if (choice < 96) return tableLength;
    if (choice < 224) return kInterestingLengths[choice % kInterestingLengths.size()];
    return U16() % (kMaxLength + 1);
}

std::vector<std::uint8_t> ScriptReader::Input(std::uint32_t code, std::uint32_t count) {
    std::vector<std::uint8_t> input(count, 0);
    std::size_t at = 0;
    if (IsCommandCode(code) && count >= cvwire::kCommandHeaderBytes) {
        const std::uint8_t choice = Byte();
        const std::uint32_t command =
            choice < 224 ? static_cast<std::uint32_t>(kCommands[choice % kCommands.size()]) : U32();
        for (int i = 0; i < 4; ++i) input[at++] = static_cast<std::uint8_t>(command >> (8 * i));
    }
    const std::size_t fill = std::min<std::size_t>(U16(), count - at);
    for (std::size_t i = 0; i < fill && !Done(); ++i) input[at++] = Byte();
    return input;
}

Op ScriptReader::NextOp() {
    Op op;
    const std::uint8_t kind = Byte() % 16;
    if (kind < 2) {
        op.kind = Op::Kind::Open;
        op.target = Byte();
        op.variant = Byte();
    } else if (kind == 2) {
        op.kind = Op::Kind::Close;
        op.slot = Byte();
    } else if (kind < 11) {
        op.kind = Op::Kind::DeviceControl;
        op.slot = Byte();
        op.code = Code();
        const cvwire::IoctlInfo* info = cvwire::FindIoctlByCode(op.code);
        op.outputLength = Length(info != nullptr ? TableLength(info->output) : 0);
        op.data = Input(op.code, Length(info != nullptr ? TableLength(info->input) : 0));
    } else if (kind == 11) {
        op.kind = Op::Kind::MeterEcho;
        op.slot = Byte();
        op.code = kMeterCodes[Byte() % kMeterCodes.size()];
        const int edits = Byte() % 4;
        for (int i = 0; i < edits; ++i) {
            const std::uint16_t offset = static_cast<std::uint16_t>(U16() % cvwire::kMeterBlockSize);
            op.edits.emplace_back(offset, Byte());
        }
    } else if (kind == 12) {
        op.kind = Op::Kind::Read;
        op.slot = Byte();
        op.outputLength = Length(0);
    } else if (kind == 13) {
        op.kind = Op::Kind::Write;
        op.slot = Byte();
        op.data = Input(0, Length(0));
    } else {
        op.kind = Op::Kind::Advance;
        op.advance = (Byte() % 64) * cvclock::kMillisecond;
    }
    return op;
}

}  // namespace corvelmk::fuzz
