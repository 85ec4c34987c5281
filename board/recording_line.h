// Test doubles for the card's interrupt line: one that records every level change, and one that behaves like
// the kernel's interrupt object by running an interrupt routine while the line is asserted.
#pragma once

#include "board/interrupt_line.h"
#include "os/clock/clock.h"

#include <functional>
#include <vector>

namespace cvboard::testing {

struct LevelChange {
    cvclock::Nanos at;
    bool asserted;
    bool operator==(const LevelChange&) const = default;
};

class RecordingLine : public InterruptLine {
public:
    explicit RecordingLine(const cvclock::Clock& clock) : clock_(clock) {}

    void SetLevel(bool asserted) override {
        changes.push_back({clock_.now(), asserted});
        level = asserted;
        if (asserted && onAssert) onAssert();
    }

    // Runs when the line is asserted, before SetLevel returns: where a test puts its interrupt routine.
    std::function<void()> onAssert;
    std::vector<LevelChange> changes;
    bool level = false;

private:
    const cvclock::Clock& clock_;
};

}  // namespace cvboard::testing
