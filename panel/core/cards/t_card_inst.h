// TCardInst: one accepted card. It points at the core interface's hardware record (never changed) and holds
// the card's level-meter block and configuration block, the configuration block directly after the meter block.
#pragma once

#include "shared/config_block.h"
#include "shared/meter_block.h"
#include "tvcoreif/hardware_record.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvpanel {

struct TCardInst {
    explicit TCardInst(tcif::HardwareRecord* hardware) : Hardware(hardware) {}

    tcif::HardwareRecord* const Hardware;
    std::array<std::uint8_t, cvwire::kMeterBlockSize> MeterBlock{};
    std::array<std::uint8_t, cvwire::kConfigBlockSize> ConfigBlock{};
};
static_assert(offsetof(TCardInst, ConfigBlock) == offsetof(TCardInst, MeterBlock) + cvwire::kMeterBlockSize);

}  // namespace cvpanel
