#include "host/machine_board.h"

#include "board/register_map.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/ke/interrupt_line.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/device_memory.h"

#include <cstdio>

namespace cvhost {

// The board's interrupt output, wired to the kernel's input of its vector.
class MachineBoard::Line final : public cvboard::InterruptLine {
public:
    Line(cvkernel::Kernel& kernel, ULONG vector) : input_(kernel.interruptLine(vector)) {}
    void SetLevel(bool asserted) override { input_.SetLineLevel(asserted); }

private:
    cvkernel::InterruptLine& input_;
};

// The register window as device memory of the I/O space.
class MachineBoard::Window final : public cvkernel::RegisterTarget {
public:
    explicit Window(cvboard::Board& board) : board_(board) {}
    ULONG Read32(ULONGLONG offset) override { return board_.Read32(offset); }
    void Write32(ULONGLONG offset, ULONG value) override { board_.Write32(offset, value); }

private:
    cvboard::Board& board_;
};

// Host memory as the card's engine reaches it: the common buffers, by logical address.
class MachineBoard::Bus final : public cvboard::BusMemory {
public:
    explicit Bus(cvkernel::DmaSpace& dma) : dma_(dma) {}
    bool Read(std::uint64_t address, std::span<std::byte> out) override { return dma_.busRead(address, out); }
    bool Write(std::uint64_t address, std::span<const std::byte> data) override {
        return dma_.busWrite(address, data);
    }

private:
    cvkernel::DmaSpace& dma_;
};

MachineBoard::MachineBoard(cvkernel::Kernel& kernel, const cvboard::BoardDescription& description,
                           const BoardResources& resources, std::shared_ptr<cvboard::ClockBus> clockBus)
    : kernel_(kernel),
      resources_(resources),
      line_(std::make_unique<Line>(kernel, resources.vector)),
      bus_(std::make_unique<Bus>(kernel.io().dma())),
      board_(std::make_unique<cvboard::Board>(description, kernel.clock(), *line_, bus_.get(), std::move(clockBus))),
      window_(std::make_unique<Window>(*board_)) {}

std::unique_ptr<MachineBoard> MachineBoard::Create(cvkernel::Kernel& kernel,
                                                   const cvboard::BoardDescription& description,
                                                   const BoardResources& resources,
                                                   std::shared_ptr<cvboard::ClockBus> clockBus, std::string& error) {
    std::unique_ptr<MachineBoard> board(new MachineBoard(kernel, description, resources, std::move(clockBus)));
    const NTSTATUS status =
        kernel.io().space().registerRange(resources.windowBase, cvboard::kWindowLength, *board->window_);
    if (!NT_SUCCESS(status)) {
        char base[32];
        std::snprintf(base, sizeof base, "0x%llX", static_cast<unsigned long long>(resources.windowBase));
        error = std::string("cannot place the board's window at ") + base + ": " + StatusName(status);
        return nullptr;
    }
    board->registered_ = true;
    return board;
}

MachineBoard::~MachineBoard() {
    if (registered_) {
        kernel_.io().space().unregisterRange(resources_.windowBase);
    }
    // The board goes before the adapters it was built on (members are destroyed in reverse order), and the
    // line stays asserted-free: a board that goes away drops its interrupt.
    window_.reset();
    board_.reset();
    line_->SetLevel(false);
}

cvkernel::StartResources MachineBoard::StartResources() const {
    return cvkernel::CardResources(resources_.windowBase, cvboard::kWindowLength, resources_.busLine,
                                   resources_.vector, resources_.irql);
}

cvkernel::PdoDescription MachineBoard::PdoDescription() const {
    // As a PCI bus lists them: most specific first.
    const cvboard::BoardDescription& card = board_->Description();
    const std::string full = board_->HardwareId();  // reports the revision the firmware gives now
    const std::string revision = full.substr(full.rfind("&REV_"));
    char device[32];
    std::snprintf(device, sizeof device, "PCI\\VEN_%04X&DEV_%04X", cvboard::kPciVendor, card.device);
    cvkernel::PdoDescription description;
    description.hardwareIds = {full, std::string(device) + "&SUBSYS_" + std::string(cvboard::kPciSubsystem),
                               std::string(device) + revision, device};
    description.description = "Corvel MK " + card.ToString();
    return description;
}

}  // namespace cvhost
