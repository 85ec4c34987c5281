// Time for the controls: the double-click window of knobs and sliders and the level meter's decay ticks read
// the clock through this interface, so tests drive them with a manual clock instead of waiting.
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace cvpanel {

// A running periodic tick source; destroying it stops the ticks.
class PeriodicTicks {
public:
    virtual ~PeriodicTicks() = default;
};

class ControlClock {
public:
    virtual ~ControlClock() = default;
    // Milliseconds on a monotonic clock.
    virtual qint64 nowMs() const = 0;
    // Calls `tick` every `intervalMs` (at least 1) on the window thread until the result is destroyed.
    virtual std::unique_ptr<PeriodicTicks> startPeriodic(int intervalMs, std::function<void()> tick) = 0;

    // The clock controls use unless one is set on them: the system clock, or what a test installed.
    static ControlClock& current();
    // Installs `clock` as current (nullptr: back to the system clock). For tests.
    static void setCurrent(ControlClock* clock);
};

// Real time: QElapsedTimer and QTimer.
ControlClock& SystemControlClock();

// Time that moves only when told to; due ticks fire inside advance(), in time order.
class ManualControlClock final : public ControlClock {
public:
    ManualControlClock();
    ~ManualControlClock() override;
    qint64 nowMs() const override { return now_; }
    std::unique_ptr<PeriodicTicks> startPeriodic(int intervalMs, std::function<void()> tick) override;
    void advance(qint64 ms);
    // Number of tick sources running.
    int running() const;

private:
    struct Source;
    class Ticks;
    qint64 now_ = 0;
    std::shared_ptr<std::vector<std::shared_ptr<Source>>> sources_;
};

// Installs a clock as current for a scope.
class ScopedControlClock {
public:
    explicit ScopedControlClock(ControlClock& clock) { ControlClock::setCurrent(&clock); }
    ~ScopedControlClock() { ControlClock::setCurrent(nullptr); }
    ScopedControlClock(const ScopedControlClock&) = delete;
    ScopedControlClock& operator=(const ScopedControlClock&) = delete;
};

}  // namespace cvpanel
