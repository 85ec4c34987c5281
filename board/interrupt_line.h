// The card's interrupt pin as the machine sees it. The line is level-triggered: it stays asserted while any
// interrupt cause of the card is pending, and drops when the interrupt routine's status read acknowledges them.
#pragma once

namespace cvboard {

class InterruptLine {
public:
    virtual ~InterruptLine() = default;

    // Called only when the level changes. The receiver may run the interrupt routine at once, on the calling
    // thread and before returning; that routine may read the board's registers again, and the board then
    // delivers the resulting level (usually deasserted) from inside this call.
    virtual void SetLevel(bool asserted) = 0;
};

}  // namespace cvboard
