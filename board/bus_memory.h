// Host memory as the card's bus master reaches it: the DMA engine addresses the common buffer by the bus address
// the driver programs into register 0x04, never by a pointer of the host process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cvboard {

class BusMemory {
public:
    virtual ~BusMemory() = default;

    // Copies bus memory at [address, address + out.size()) into `out`. False when any part of the range is not
    // memory the card may reach; `out` is then left unspecified and nothing else changes.
    virtual bool Read(std::uint64_t address, std::span<std::byte> out) = 0;

    // Copies `data` to bus memory at [address, address + data.size()). False, with nothing written, when any
    // part of the range is not memory the card may reach.
    virtual bool Write(std::uint64_t address, std::span<const std::byte> data) = 0;
};

}  // namespace cvboard
