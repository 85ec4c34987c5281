// The panel's only way to the driver: wrappers over the requests of a card's control device, each taking the
// card's hardware record and using the device handle the core interface opened for it. The command, parameter
// and meter functions return the driver's int32 result (1 = done) and kRequestFailed when the device request
// itself failed; ReadOut and WriteIn say whether a buffered request went through. No function keeps state,
// retries or takes a lock; the panel calls them from its main thread.
#pragma once

#include "shared/meter_block.h"
#include "tvcoreif/hardware_record.h"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace cvpanel {

// What every wrapper answers when the device request failed.
inline constexpr std::int32_t kRequestFailed = -49;

// The numbered commands' request codes: a row each for reading and writing, entry 1 of a row used.
enum class CommandRow { Read = 0, Write = 1 };
inline constexpr std::array<std::array<std::uint32_t, 2>, 2> kCommandCodes = {{
    {0xC211E062, 0xC211E04A},
    {0xC211E066, 0xC211E04E},
}};
inline constexpr std::uint32_t CommandCode(CommandRow row) { return kCommandCodes[static_cast<int>(row)][1]; }

// A failed configurable query, the one wrapper that raises.
class EDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A buffered read into `buffer`; true when the handle is valid (not 0, not -1) and the request succeeded.
bool ReadOut(tcif::HANDLE handle, std::uint32_t code, std::span<std::uint8_t> buffer);
// A buffered write of `buffer`; the same answer. Nothing is read back.
bool WriteIn(tcif::HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> buffer);

// The driver's answer whether its settings may be changed now (1 = yes, 0 = a channel pair is open). Raises EDriverError
// "tvdrvifc_Configurable: Kernel Driver Communication FAILED." when the request fails.
std::int32_t QueryConfigurable(const tcif::HardwareRecord& hw);

// The configuration block, read and written as the card's arrival and the settings dialog do.
bool ReadConfigBlock(const tcif::HardwareRecord& hw, std::span<std::uint8_t> block);
bool WriteConfigBlock(const tcif::HardwareRecord& hw, std::span<const std::uint8_t> block);

// Numbered commands. `buffer`'s length decides the sizes: at most 268 of its bytes follow the command number,
// and the response buffer holds min(length, 12600) payload bytes after its 8-byte header.
std::int32_t ReadCommand(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer);
std::int32_t ReadCommandWithArgs(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer);
std::int32_t WriteCommand(const tcif::HardwareRecord& hw, std::int32_t command, std::span<const std::uint8_t> buffer);
std::int32_t WriteCommandReadBack(const tcif::HardwareRecord& hw, std::int32_t command, std::span<std::uint8_t> buffer);

// A card register through command 15.
std::int32_t ReadRegister(const tcif::HardwareRecord& hw, std::int32_t offset, std::int32_t& value);
std::int32_t WriteRegister(const tcif::HardwareRecord& hw, std::int32_t offset, std::int32_t value);

// One mixer or output parameter; `value` is left as it was when the request fails.
std::int32_t GetParameter(const tcif::HardwareRecord& hw, std::int32_t module, std::int32_t channel,
                          std::int32_t parameter, std::int32_t subindex, std::int32_t& value);
std::int32_t SetParameter(const tcif::HardwareRecord& hw, std::int32_t module, std::int32_t channel,
                          std::int32_t parameter, std::int32_t subindex, std::int32_t value);

// The meter requests: the whole block goes to the driver and comes back; the result is its second int32.
using MeterBytes = std::span<std::uint8_t, cvwire::kMeterBlockSize>;
std::int32_t MeterRelease(const tcif::HardwareRecord& hw, MeterBytes block);
std::int32_t MeterRead(const tcif::HardwareRecord& hw, MeterBytes block);
std::int32_t MeterAttach(const tcif::HardwareRecord& hw, MeterBytes block);

}  // namespace cvpanel
