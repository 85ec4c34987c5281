/*
 * Turns fuzz bytes into Op values, one op per NextOp call. Byte, U16 and U32 read little-endian
 * and yield zeros past the end. Code, Length and Input pick request codes, lengths and input
 * bytes, weighted toward table values. KsPropertyOp and PinCreateOp build KS structures through
 * ClientRangeList and DataFormat. For an Asio command, Code passes its fill bits and least sizes
 * back to NextOp through member fields, so NextOp clears asio_ before calling Code and reads those
 * fields right after it.
 */
#include "fuzz/fuzz_script.h"

#include "shared/asio_wire.h"
#include "shared/command_frame.h"
#include "shared/ioctl_table.h"
#include "shared/meter_block.h"
#include "driver/platform/portcls/ks.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvelmk::fuzz {
namespace {

// Lengths around every record size of the protocol: the exact sizes and their neighbours.
constexpr std::array<std::uint32_t, 52> kInterestingLengths = {
    0,   1,   2,   3,   4,   5,   7,   8,   9,   12,   16,   19,   20,   21,   23,   24,   25,   36,   40,  44,  48, 52,
    56,  60,  61,  64,  268, 272, 276, 512, 520, 912,  919,  920,  921,  1000, 1735, 1736, 1737, 4000, 9220, 9228,
    12608, kMaxLength, 88, 103, 104, 111, 112, 183, 184, 185};

// The KS properties the filters and pins answer, and the pin set's ids the port does not.
struct KsChoice {
    const GUID* set;
    std::uint32_t id;
};
// Several entries appear twice (Pin 4, Pin 13, Connection 1, Audio 0), so choice % 18 picks them
// twice as often.
constexpr std::array<KsChoice, 18> kKsProperties = {{
    {&KSPROPSETID_Pin, 0},  {&KSPROPSETID_Pin, 1},  {&KSPROPSETID_Pin, 2},  {&KSPROPSETID_Pin, 3},
    {&KSPROPSETID_Pin, 4},  {&KSPROPSETID_Pin, 4},  {&KSPROPSETID_Pin, 5},  {&KSPROPSETID_Pin, 7},
    {&KSPROPSETID_Pin, 9},  {&KSPROPSETID_Pin, 11}, {&KSPROPSETID_Pin, 12}, {&KSPROPSETID_Pin, 13},
    {&KSPROPSETID_Pin, 13}, {&KSPROPSETID_Connection, 1}, {&KSPROPSETID_Connection, 1},
    {&KSPROPSETID_Audio, 0}, {&KSPROPSETID_Audio, 0}, {&KSPROPSETID_Pin, 14}}};
// GET is listed twice, so it is drawn twice as often; 0 and GET|SET are included as flag values
// too.
constexpr std::array<std::uint32_t, 6> kKsFlags = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                                   KSPROPERTY_TYPE_BASICSUPPORT, 0,
                                                   KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET};
constexpr std::array<const GUID*, 4> kSpecifiers = {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND,
                                                    &KSDATAFORMAT_SPECIFIER_NONE, &KSDATAFORMAT_SUBTYPE_ANALOG};
// PCM appears twice, so it is drawn at half the rate of all four choices together.
constexpr std::array<const GUID*, 4> kSubFormats = {&KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SUBTYPE_PCM,
                                                    &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SUBTYPE_ANALOG};
// From 0 and 1 up to 0xFFFFFFFF. These are used for the range minimum and maximum and for
// nSamplesPerSec alike.
constexpr std::array<std::uint32_t, 12> kRates = {0,     1,      8000,   32000,  44100,  48000,
                                                  96000, 192000, 212000, 272000, 300000, 0xFFFFFFFF};

template <typename T>
void Put(std::vector<std::uint8_t>& bytes, const T& value) {
    // Appends the value's bytes in host order, padding included.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// Every command number either group knows, and 1, which neither carries out.
constexpr std::array<std::int32_t, 19> kCommands = {1, 2, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 23, 25, 26, 32, 68,
                                                    69, 100};

constexpr std::array<std::uint32_t, 4> kDeviceTypes = {cvwire::kDeviceTypeSys, cvwire::kDeviceTypeCard,
                                                       cvwire::kDeviceTypeAsio, cvwire::kDeviceTypeOwnLast};

constexpr std::array<std::uint32_t, 3> kMeterCodes = {cvwire::kIoctlMeterAttach, cvwire::kIoctlMeterRead,
                                                      cvwire::kIoctlMeterRelease};

// For these codes, Input puts a 4-byte command number in front of the data.
bool IsCommandCode(std::uint32_t code) {
    return code == cvwire::kIoctlCommandRead || code == cvwire::kIoctlCommandWrite ||
           code == cvwire::kIoctlCommandReadUnlocked || code == cvwire::kIoctlCommandWriteUnlocked;
}

std::uint32_t TableLength(const cvwire::BufferRule& rule) {
    // Only exact and at-least rules give a length; any other rule gives 0, which Length then
    // returns on its table choice.
    return rule.rule == cvwire::LengthRule::kExactly || rule.rule == cvwire::LengthRule::kAtLeast ? rule.bytes : 0;
}

}  // namespace

// Past the end it returns 0 without advancing, so a U32 read with two bytes left gets a high half
// of 0.
std::uint8_t ScriptReader::Byte() { return Done() ? 0 : bytes_[pos_++]; }

std::uint16_t ScriptReader::U16() {
    // The low byte is read into its own statement because the order in which the operands of | are
    // evaluated is unspecified. For example, bytes 0x34 0x12 give 0x1234.
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
}

std::uint32_t ScriptReader::U32() {
    const std::uint32_t low = U16();
    return low | static_cast<std::uint32_t>(U16()) << 16;
}

// Choice 0-191 picks a table entry (choice modulo the table size), 192-207 a neighbouring code,
// 208-223 an Asio command, and 224-255 a raw 32-bit code.
std::uint32_t ScriptReader::Code() {
    const std::uint8_t choice = Byte();
    if (choice < 192) return cvwire::kCardIoctls[choice % cvwire::kCardIoctls.size()].code;
    if (choice >= 208 && choice < 224) {
        // An Asio command, its input shaped by the session from the answers it saw.
        const std::uint32_t command = Byte() % 32;
        const std::uint32_t method = Byte() % 4;
        asio_ = true;
        asioFill_ = Byte();
        const cvwire::asio::CommandInfo* info = cvwire::asio::FindCommand(command);
        // The least input never drops below the handle bytes. An unknown command gets 8 input
        // bytes and 0 output bytes.
        asioMinInput_ = info != nullptr ? std::max<std::uint32_t>(info->minInput, cvwire::asio::kHandleBytes) : 8;
        asioMinOutput_ = info != nullptr ? info->minOutput : 0;
        return cvwire::CtlCode(cvwire::kDeviceTypeAsio, cvwire::kAsioFunctionBase + command, method,
                               cvwire::kFileReadWriteAccess);
    }
    // Reached only for 192-207, since 208-223 has already returned.
    if (choice < 224) {
        // A neighbour of the table: another own device type, function or method.
        const std::uint32_t type = kDeviceTypes[choice % kDeviceTypes.size()];
        // Functions 0x800-0x81F with methods 0-3, on one of the four device types.
        const std::uint32_t function = 0x800 + Byte() % 32;
        return cvwire::CtlCode(type, function, Byte() % 4, cvwire::kFileReadWriteAccess);
    }
    return U32();
}

std::uint32_t ScriptReader::Length(std::uint32_t tableLength) {
    const std::uint8_t choice = Byte();
    // Choices 0-95 (3 in 8) keep the table's length.
    if (choice < 96) return tableLength;
    // For example, choice 100 gives index 100 % 52 = 48, which is 112.
    if (choice < 224) return kInterestingLengths[choice % kInterestingLengths.size()];
    // Any length from 0 to kMaxLength inclusive.
    return U16() % (kMaxLength + 1);
}

std::vector<std::uint8_t> ScriptReader::Input(std::uint32_t code, std::uint32_t count) {
    std::vector<std::uint8_t> input(count, 0);
    std::size_t at = 0;
    // The command number goes in only if it fits in the header. Choices below 224 take it from
    // kCommands (19 entries); higher choices take a raw U32. It is written low byte first.
    if (IsCommandCode(code) && count >= cvwire::kCommandHeaderBytes) {
        const std::uint8_t choice = Byte();
        const std::uint32_t command =
            choice < 224 ? static_cast<std::uint32_t>(kCommands[choice % kCommands.size()]) : U32();
        for (int i = 0; i < 4; ++i) input[at++] = static_cast<std::uint8_t>(command >> (8 * i));
    }
    // The fill count is capped at the room left. For example, with count 8 and a command already
    // written, a U16 of 300 fills 4 bytes. The U16 is read even when count is 0.
    const std::size_t fill = std::min<std::size_t>(U16(), count - at);
    // If the script ends first, the rest stays zero.
    for (std::size_t i = 0; i < fill && !Done(); ++i) input[at++] = Byte();
    return input;
}

std::vector<std::uint8_t> ScriptReader::ClientRangeList() {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = *kSubFormats[Byte() % kSubFormats.size()];
    range.DataRange.Specifier = *kSpecifiers[Byte() % kSpecifiers.size()];
    range.MaximumChannels = Byte() % 10;
    range.MinimumBitsPerSample = Byte() % 48;
    range.MaximumBitsPerSample = Byte() % 48;
    range.MinimumSampleFrequency = kRates[Byte() % kRates.size()];
    range.MaximumSampleFrequency = kRates[Byte() % kRates.size()];
    const std::uint8_t shape = Byte();
    // The range cut short, or the list's sizes off.
    if (shape & 1) range.DataRange.FormatSize = sizeof(KSDATARANGE) + Byte() % 32;
    // Count is 1 plus shape's top two bits (1-4), though only one range follows; Size starts as
    // the exact total.
    KSMULTIPLE_ITEM list{static_cast<ULONG>(sizeof list + sizeof range), 1u + (shape >> 6)};
    // Bit 1 replaces the list's Size with 0-255.
    if (shape & 2) list.Size = U16() % 256;
    std::vector<std::uint8_t> bytes;
    Put(bytes, list);
    Put(bytes, range);
    // Bit 2 drops 0-63 bytes from the end.
    if (shape & 4) bytes.resize(bytes.size() - Byte() % 64);
    return bytes;
}

std::vector<std::uint8_t> ScriptReader::DataFormat() {
    const std::uint8_t shape = Byte();
    KSDATAFORMAT header{};
    // Bit 7 puts a subtype GUID where the major format goes.
    header.MajorFormat = shape & 0x80 ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = *kSubFormats[Byte() % kSubFormats.size()];
    header.Specifier = *kSpecifiers[Byte() % kSpecifiers.size()];
    const std::uint32_t channels = Byte() % 10;
    const std::uint32_t bytesPerSample = Byte() % 6;
    WAVEFORMATEX wave{};
    // Bit 6 selects tag 0xFFFE instead of 1, but the bytes stay a plain WAVEFORMATEX.
    wave.wFormatTag = shape & 0x40 ? 0xFFFE : 1;
    wave.nChannels = static_cast<USHORT>(channels);
    wave.nSamplesPerSec = kRates[Byte() % kRates.size()];
    // Bit 5 makes block align a script byte; otherwise it is channels times bytes per sample, so 2
    // channels at 3 bytes give 6.
    wave.nBlockAlign = static_cast<USHORT>(shape & 0x20 ? Byte() : channels * bytesPerSample);
    wave.wBitsPerSample = static_cast<USHORT>(8 * bytesPerSample);
    // For example, 48000 Hz with a block align of 6 gives 288000 bytes per second.
    wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
    std::vector<std::uint8_t> bytes;
    Put(bytes, header);
    // A DSOUND specifier gets 8 zero bytes between the header and the wave format.
    if (header.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) bytes.resize(bytes.size() + 8, 0);
    Put(bytes, wave);
    // The format's own size: exact, cut short or with junk after it; the bytes sent may differ from it too.
    std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    // Bit 4 declares a size from 0 up to 15 past the real size.
    if (shape & 0x10) size = Byte() % (size + 16);
    // Bit 3 resizes the bytes actually sent to between 0 and 15 past their length, truncating or
    // zero-padding.
    if (shape & 0x08) bytes.resize(Byte() % (bytes.size() + 16), 0);
    // The declared size goes into the header's first word only when a whole header remains.
    if (bytes.size() >= sizeof(KSDATAFORMAT)) std::memcpy(bytes.data(), &size, sizeof size);
    return bytes;
}

Op ScriptReader::KsPropertyOp() {
    Op op;
    op.kind = Op::Kind::KsProperty;
    op.slot = Byte();
    const std::uint8_t choice = Byte();
    KSP_PIN request{};
    if (choice < 240) {
        const KsChoice& property = kKsProperties[choice % kKsProperties.size()];
        request.Property.Set = *property.set;
        request.Property.Id = property.id;
    } else {
        request.Property.Set = KSPROPSETID_Pin;
        request.Property.Id = U32();
    }
    const std::uint8_t flags = Byte();
    // Flag choices below 240 come from kKsFlags; higher ones take any 32-bit value. The same
    // applies to the pin id below.
    request.Property.Flags = flags < 240 ? kKsFlags[flags % kKsFlags.size()] : U32();
    op.ksFlags = request.Property.Flags;
    const std::uint8_t pin = Byte();
    request.PinId = pin < 240 ? pin % 5 : U32();
    // With a table length of 0, the table choice gives an empty output buffer.
    op.outputLength = Length(0);
    // Only the first value byte varies (0-4); the others stay zero.
    op.value = {static_cast<std::uint8_t>(Byte() % 5), 0, 0, 0};
    op.code = IOCTL_KS_PROPERTY;
    Put(op.data, request);
    const std::uint8_t extra = Byte();
    // Extra below 128 adds a range list; otherwise Input with code 0 adds up to 159 plain bytes,
    // with no command number.
    std::vector<std::uint8_t> more = extra < 128 ? ClientRangeList() : Input(0, Byte() % 160);
    op.data.insert(op.data.end(), more.begin(), more.end());
    // The request itself cut anywhere, odd lengths included: a bare KSPROPERTY, a short one, a KSP_PIN.
    if (extra & 1) op.data.resize(Byte() % (op.data.size() + 1));
    return op;
}

Op ScriptReader::PinCreateOp() {
    Op op;
    op.kind = Op::Kind::PinCreate;
    op.slot = Byte();
    KSPIN_CONNECT connect{};
    const std::uint8_t pin = Byte();
    // The pin id is 0-4 for bytes below 240; otherwise it is a raw 32-bit value.
    connect.PinId = pin < 240 ? pin % 5 : U32();
    Put(op.data, connect);
    const std::vector<std::uint8_t> format = DataFormat();
    op.data.insert(op.data.end(), format.begin(), format.end());
    return op;
}

Op ScriptReader::NextOp() {
    Op op;
    const std::uint8_t raw = Byte();
    // Op bytes 0xF8-0xFF build a pin create and 0xE0-0xF7 a KS property; only lower bytes use raw
    // % 16.
    if (raw >= 0xF8) return PinCreateOp();
    if (raw >= 0xE0) return KsPropertyOp();
    const std::uint8_t kind = raw % 16;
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
        // Cleared so that state left by an earlier Asio op cannot make this code look like an Asio
        // command.
        asio_ = false;
        op.code = Code();
        if (asio_) {
            op.asioFill = asioFill_;
            // Output length is read before input length, and both fall back to the Asio command's
            // least sizes on the table choice.
            op.outputLength = Length(asioMinOutput_);
            op.data = Input(op.code, Length(asioMinInput_));
        } else {
            const cvwire::IoctlInfo* info = cvwire::FindIoctlByCode(op.code);
            // Codes outside the table offer 0 as their table length.
            op.outputLength = Length(info != nullptr ? TableLength(info->output) : 0);
            op.data = Input(op.code, Length(info != nullptr ? TableLength(info->input) : 0));
        }
    } else if (kind == 11) {
        op.kind = Op::Kind::MeterEcho;
        op.slot = Byte();
        op.code = kMeterCodes[Byte() % kMeterCodes.size()];
        const int edits = Byte() % 4;
        for (int i = 0; i < edits; ++i) {
            // The offset is kept inside the meter block by taking it modulo the block size.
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
        // 0-63 milliseconds of virtual time.
        op.advance = (Byte() % 64) * cvclock::kMillisecond;
    }
    return op;
}

}  // namespace corvelmk::fuzz
