/*
 * Talks to a card's kernel driver through device I/O control requests on the handle of its
 * hardware record. Small helpers put and read little-endian 32-bit words in byte buffers. Command
 * frames numbered commands and copies back the reply payload, Meter sends a level-meter block and
 * reads the reply into the same bytes, and ParameterRequest builds parameter get and set requests.
 * The public functions wrap these per request kind. Most return the driver's result word, or
 * kRequestFailed when the request itself failed.
 */
#include "panel/core/client/driver_client.h"

#include "shared/command_frame.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace cvpanel {

namespace {

// One request on the record's handle; its output buffer is `output`. True when the request succeeded.
bool Send(const tcif::HardwareRecord& hw, std::uint32_t code, std::span<const std::uint8_t> input,
          std::span<std::uint8_t> output) {
    // The byte count and status are discarded; only the call's own success is reported.
    std::uint32_t bytes = 0, status = 0;
    return tcif::DeviceIoControl(tcif::DeviceHandleOf(hw), code, input, output, bytes, status);
}

void PutI32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t value) {
    cvwire::StoreI32(std::span<std::uint8_t, 4>(bytes.data() + offset, 4), value);
}
// A word past the end of bytes reads as 0 instead of failing.
std::int32_t GetI32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return cvwire::ReadI32(bytes, offset).value_or(0);
}

// A parameter request: a word the driver ignores (sent as 0), the address, and for a set the value.
std::vector<std::uint8_t> ParameterRequest(std::int32_t module, std::int32_t channel, std::int32_t parameter,
                                           std::int32_t subindex, std::optional<std::int32_t> value) {
    // The request is 20 bytes for a get and 24 for a set. Example: module 1, channel 2, parameter
    // 3, subindex 0 gives the words 0,1,2,3,0. A set with value 7 adds a sixth word, 7.
    std::vector<std::uint8_t> request(value ? 24 : 20, 0);
    PutI32(request, 4, module);
    PutI32(request, 8, channel);
    PutI32(request, 12, parameter);
    PutI32(request, 16, subindex);
    if (value) PutI32(request, 20, *value);
    return request;
}

enum class CopyBack { None, Payload };

// The numbered command request: the command number and up to 268 bytes of the caller's buffer out, a response
// buffer of min(length, 12600) + 8 bytes back, and the claimed payload copied back when asked for.
std::int32_t Command(const tcif::HardwareRecord& hw, CommandRow row, std::int32_t command,
                     std::span<const std::uint8_t> args, std::span<std::uint8_t> copyTo, std::size_t length,
                     CopyBack copy) {
    // Argument bytes beyond the limit are dropped, not rejected.
    const std::size_t sent = std::min(args.size(), cvwire::kCommandParamLimit);
    std::vector<std::uint8_t> request(cvwire::kCommandHeaderBytes + sent);
    cvwire::EncodeCommandFrame(command, args.first(sent), request);
    // The response buffer starts zeroed, so payload bytes the driver leaves unwritten read as 0.
    std::vector<std::uint8_t> response(std::min(length, cvwire::kResponsePayloadLimit) + cvwire::kResponseHeaderBytes, 0);
    if (!Send(hw, CommandCode(row), request, response)) return kRequestFailed;
    const cvwire::ResponseHeader header = *cvwire::ReadResponseHeader(response);
    if (copy == CopyBack::Payload && header.length > 0) {
        // Copies the smallest of the claimed length, the caller's buffer and the payload room
        // received. Example: a 40-byte claim into a 16-byte buffer copies 16 bytes.
        const std::size_t n = std::min({static_cast<std::size_t>(header.length), copyTo.size(),
                                        response.size() - cvwire::kResponseHeaderBytes});
        std::memcpy(copyTo.data(), response.data() + cvwire::kResponseHeaderBytes, n);
    }
    // The driver's result word is returned even when it reports an error. Only a failed request
    // gives kRequestFailed.
    return header.result;
}

std::int32_t Meter(const tcif::HardwareRecord& hw, std::uint32_t code, MeterBytes block) {
    // The input is a copy of the block, because the same bytes serve as the output buffer and are
    // overwritten by the reply.
    std::vector<std::uint8_t> sent(block.begin(), block.end());
    if (!Send(hw, code, sent, block)) return kRequestFailed;
    // The result is read from the reply, at kMeterResultOffset inside the block.
    return GetI32(block, cvwire::kMeterResultOffset);
}

}  // namespace

bool ReadOut(tcif::HANDLE handle, std::uint32_t code, std::span<std::uint8_t> buffer) {
    // An invalid handle fails without issuing a request.
    if (!tcif::IsValidHandle(handle)) return false;
    std::uint32_t bytes = 0, status = 0;
    return tcif::DeviceIoControl(handle, code, {}, buffer, bytes, status);
}

bool WriteIn(tcif::HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> buffer) {
    if (!tcif::IsValidHandle(handle)) return false;
    std::uint32_t bytes = 0, status = 0;
    return tcif::DeviceIoControl(handle, code, buffer, {}, bytes, status);
}

std::int32_t QueryConfigurable(const tcif::HardwareRecord& hw) {
    std::array<std::uint8_t, 4> answer{};
    std::uint32_t bytes = 0, status = 0;
    // Unlike the other calls, a failed request throws EDriverError instead of returning a code.
    if (!tcif::DeviceIoControl(tcif::DeviceHandleOf(hw), cvwire::kIoctlConfigurableQuery, {}, answer, bytes, status)) {
        throw EDriverError("tvdrvifc_Configurable: Kernel Driver Communication FAILED.");
    }
    // The answer is the first word of the four-byte reply.
    return GetI32(answer, 0);
}

bool ReadConfigBlock(const tcif::HardwareRecord& hw, std::span<std::uint8_t> block) {
    return ReadOut(tcif::DeviceHandleOf(hw), cvwire::kIoctlConfigurationRead, block);
}

bool WriteConfigBlock(const tcif::HardwareRecord& hw, std::span<const std::uint8_t> block) {
    return WriteIn(tcif::DeviceHandleOf(hw), cvwire::kIoctlConfigurationWrite, block);
}

std::int32_t ReadCommand(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer) {
    return Command(hw, CommandRow::Read, command, {}, buffer, buffer.size(), CopyBack::Payload);
}

std::int32_t ReadCommandWithArgs(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer) {
    // The same buffer is both the argument and the destination, so a reply payload overwrites it.
    return Command(hw, CommandRow::Read, command, buffer, buffer, buffer.size(), CopyBack::Payload);
}

std::int32_t WriteCommand(const tcif::HardwareRecord& hw, std::int32_t command, std::span<const std::uint8_t> buffer) {
    return Command(hw, CommandRow::Write, command, buffer, {}, buffer.size(), CopyBack::None);
}

std::int32_t WriteCommandReadBack(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer) {
    // Sends buffer and then overwrites it with the reply payload; the response room is sized from
    // buffer.size().
    return Command(hw, CommandRow::Write, command, buffer, buffer, buffer.size(), CopyBack::Payload);
}

std::int32_t ReadRegister(const tcif::HardwareRecord& hw, std::int32_t offset, std::int32_t& value) {
    // Read and write use different selector constants in the same command layout. The read leaves
    // the value word zero for the driver to fill.
    std::vector<std::uint8_t> payload(cvwire::cmd_size::kRegister, 0);
    PutI32(payload, cvwire::cmd_layout::kRegisterSelector, cvwire::cmd_layout::kRegisterFromWindow);
    PutI32(payload, cvwire::cmd_layout::kRegisterOffset, offset);
    const std::int32_t result = ReadCommandWithArgs(hw, cvwire::cmd::kRegister, payload);
    // value is written whenever the request went through, even if the driver's result reports an
    // error.
    if (result != kRequestFailed) value = GetI32(payload, cvwire::cmd_layout::kRegisterValue);
    return result;
}

std::int32_t WriteRegister(const tcif::HardwareRecord& hw, std::int32_t offset, std::int32_t value) {
    std::vector<std::uint8_t> payload(cvwire::cmd_size::kRegister, 0);
    PutI32(payload, cvwire::cmd_layout::kRegisterSelector, cvwire::cmd_layout::kRegisterFromSlot);
    PutI32(payload, cvwire::cmd_layout::kRegisterOffset, offset);
    PutI32(payload, cvwire::cmd_layout::kRegisterValue, value);
    return WriteCommand(hw, cvwire::cmd::kRegister, payload);
}

std::int32_t GetParameter(const tcif::HardwareRecord& hw, std::int32_t module, std::int32_t channel,
                          std::int32_t parameter, std::int32_t subindex, std::int32_t& value) {
    const std::vector<std::uint8_t> request = ParameterRequest(module, channel, parameter, subindex, std::nullopt);
    // The reply is two words: the result at offset 0 and the value at offset 4.
    std::array<std::uint8_t, 8> response{};
    if (!Send(hw, cvwire::kIoctlParameterGet, request, response)) return kRequestFailed;
    // value is set whenever the request succeeded, whatever result the driver reports.
    value = GetI32(response, 4);
    return GetI32(response, 0);
}

std::int32_t SetParameter(const tcif::HardwareRecord& hw, std::int32_t module, std::int32_t channel,
                          std::int32_t parameter, std::int32_t subindex, std::int32_t value) {
    const std::vector<std::uint8_t> request = ParameterRequest(module, channel, parameter, subindex, value);
    std::array<std::uint8_t, 8> response{};
    if (!Send(hw, cvwire::kIoctlParameterSet, request, response)) return kRequestFailed;
    return GetI32(response, 0);
}

std::int32_t MeterRelease(const tcif::HardwareRecord& hw, MeterBytes block) {
    return Meter(hw, cvwire::kIoctlMeterRelease, block);
}
std::int32_t MeterRead(const tcif::HardwareRecord& hw, MeterBytes block) { return Meter(hw, cvwire::kIoctlMeterRead, block); }
std::int32_t MeterAttach(const tcif::HardwareRecord& hw, MeterBytes block) {
    return Meter(hw, cvwire::kIoctlMeterAttach, block);
}

}  // namespace cvpanel
