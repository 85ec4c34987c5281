// One simulated card plugged into the machine: the board model wired to the kernel. Its clock is the kernel's
// clock, its interrupt output drives the kernel's interrupt line of its vector, its register window backs a
// physical address range of the I/O space, and its bus-master engine reaches host memory through the DMA
// space's bus view (the logical addresses of common buffers).
#pragma once

#include "board/board.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/mm/register_target.h"

#include <memory>
#include <string>

namespace cvhost {

// What the machine's bus gives a card: its window's physical address and its interrupt.
struct BoardResources {
    ULONGLONG windowBase = 0;
    ULONG busLine = 0;  // the raw interrupt: the bus's line
    ULONG vector = 0;   // the translated interrupt: the kernel's vector
    KIRQL irql = 0;     // ... and its device level
};

class MachineBoard {
public:
    // Builds the board on the machine's clock lines and registers its window. nullptr and `error` when the
    // window cannot be registered.
    static std::unique_ptr<MachineBoard> Create(cvkernel::Kernel& kernel, const cvboard::BoardDescription& description,
                                                const BoardResources& resources,
                                                std::shared_ptr<cvboard::ClockBus> clockBus, std::string& error);
    // ... on clock lines of its own.
    static std::unique_ptr<MachineBoard> Create(cvkernel::Kernel& kernel, const cvboard::BoardDescription& description,
                                                const BoardResources& resources, std::string& error) {
        return Create(kernel, description, resources, nullptr, error);
    }
    // Unregisters the window; the board's pending clock events die with it.
    ~MachineBoard();
    MachineBoard(const MachineBoard&) = delete;
    MachineBoard& operator=(const MachineBoard&) = delete;

    cvboard::Board& Board() { return *board_; }
    const BoardResources& Resources() const { return resources_; }
    // The resource lists of the start request: exactly one memory window and one interrupt.
    cvkernel::StartResources StartResources() const;
    // What the bus knows of the card, hardware ID first.
    cvkernel::PdoDescription PdoDescription() const;

private:
    class Line;
    class Window;
    class Bus;

    MachineBoard(cvkernel::Kernel& kernel, const cvboard::BoardDescription& description,
                 const BoardResources& resources, std::shared_ptr<cvboard::ClockBus> clockBus);

    cvkernel::Kernel& kernel_;
    BoardResources resources_;
    std::unique_ptr<Line> line_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<cvboard::Board> board_;
    std::unique_ptr<Window> window_;
    bool registered_ = false;
};

}  // namespace cvhost
