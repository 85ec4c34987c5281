#include "board/board.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace cvboard {
namespace {

// A line whose receiver acknowledges on every assertion, safe to drive from several threads.
class AcknowledgingLine : public InterruptLine {
public:
    void SetLevel(bool asserted) override {
        {
            std::lock_guard lock(mutex_);
            level_ = asserted;
        }
        if (Board* card = board.load(); asserted && card != nullptr) card->Read32(reg::kStatus);
    }
    bool Level() {
        std::lock_guard lock(mutex_);
        return level_;
    }
    std::atomic<Board*> board{nullptr};

private:
    std::mutex mutex_;
    bool level_ = false;
};

// The clock's thread delivers interrupts while another thread reads and writes the card, as the machine does
// with a real clock. Whatever the interleaving, the line must end at the level the card computed last.
TEST(BoardThreads, LineEndsAtTheCardsLevelWhileTwoThreadsDriveIt) {
    cvclock::VirtualClock clock;
    AcknowledgingLine line;
    Board board(*BoardDescription::Parse("4444:09").description, clock, line);
    line.board = &board;
    board.SetSampleRate(kMaxSampleRate);
    board.Write32(reg::kDmaBlockSize, 2);  // a block interrupt every 40 us
    board.Write32(reg::kControl, control::kDmaEnable);

    std::thread driver([&] {
        for (std::uint32_t i = 0; i < 20000; ++i) {
            board.Write32(reg::kPlayEnable, i);
            if (i % 3 == 0) board.Read32(reg::kStatus);
        }
    });
    for (int step = 0; step < 2000; ++step) clock.advanceBy(100 * cvclock::kMicrosecond);
    driver.join();

    const BoardState state = board.State();
    EXPECT_GT(state.dma.blockInterrupts, 4000u);
    EXPECT_FALSE(state.line.asserted);  // every assertion was acknowledged
    EXPECT_EQ(line.Level(), state.line.asserted);
    EXPECT_EQ(state.Stored(reg::kPlayEnable), 19999u);
}

}  // namespace
}  // namespace cvboard
