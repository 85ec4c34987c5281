// Which card a simulated slot holds: its PCI device, the revision its loaded firmware reports, and the fault
// knobs of the model. Written as text in the machine's configuration, e.g. "4444:09" or "4448:0A+no-irq".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace cvboard {

constexpr std::uint16_t kPciVendor = 0x1382;
// Subsystem field of the hardware ID: subsystem 0001, subsystem vendor 10EE (the FPGA's maker).
constexpr std::string_view kPciSubsystem = "000110EE";

struct BoardFaults {
    bool statusFault = false; // status event flag 2 stuck at 1
    bool noDma = false;       // the DMA engine never spins up: status bit 4 never rises
    bool noIrq = false;       // after the start interrupt the line never asserts again

    bool operator==(const BoardFaults&) const = default;
};

struct ParsedDescription;

struct BoardDescription {
    std::uint16_t device = 0x4444;
    std::uint8_t revision = 0x09;
    BoardFaults faults;

    // "DDDD:RR" with four hexadecimal digits of the PCI device and two of the revision, then any of
    // "+status-fault", "+no-dma", "+no-irq", each at most once. Hex digits may be of either case.
    static ParsedDescription Parse(std::string_view text);

    // The canonical text: upper-case digits, faults in the order above. Parse(ToString()) gives this back.
    std::string ToString() const;

    // The first string of the device's hardware ID property, e.g. "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09":
    // the vendor digits stand at characters 8-11, the device at 17-20 and the revision at 42-43.
    std::string HardwareId() const;

    bool operator==(const BoardDescription&) const = default;
};

// The outcome of parsing a description: either a description or a message that says what is wrong.
struct ParsedDescription {
    std::optional<BoardDescription> description;
    std::string error;
};

// A comma-separated list of descriptions ("4444:09,4448:0A+no-irq"). An empty item or a bad description fails
// with the first error; `out` then holds nothing new.
bool ParseBoardList(std::string_view list, std::vector<BoardDescription>& out, std::string& error);

// The hardware ID of a board with the given device and current revision (the firmware may change the latter).
std::string PciHardwareId(std::uint16_t device, std::uint8_t revision);

}  // namespace cvboard
