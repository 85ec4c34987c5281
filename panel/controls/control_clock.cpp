/*
 * Provides two ControlClock implementations and the switch between them. SystemClock reads a
 * QElapsedTimer and drives ticks with a precise QTimer. ManualControlClock keeps its own time and
 * fires due ticks only inside advance(). current() returns the clock installed with setCurrent,
 * else the function-static system clock. Each tick source returns a PeriodicTicks whose
 * destruction stops it: the QTimer dies with TimerTicks, and a manual Ticks erases its Source from
 * the clock's list.
 */
#include "panel/controls/control_clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace cvpanel {
namespace {

class TimerTicks final : public PeriodicTicks {
public:
    TimerTicks(int intervalMs, std::function<void()> tick) {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        // Intervals of 0 or below are raised to 1 ms, as the interface promises.
        timer_.start(std::max(1, intervalMs));
    }

private:
    QTimer timer_;
};

class SystemClock final : public ControlClock {
public:
    SystemClock() { elapsed_.start(); }
    qint64 nowMs() const override { return elapsed_.elapsed(); }
    std::unique_ptr<PeriodicTicks> startPeriodic(int intervalMs, std::function<void()> tick) override {
        return std::make_unique<TimerTicks>(intervalMs, std::move(tick));
    }

private:
    QElapsedTimer elapsed_;
};

// setCurrent stores the pointer without owning it, so an installed clock must outlive its
// installation; null selects the system clock.
ControlClock* g_current = nullptr;

}  // namespace

ControlClock& SystemControlClock() {
    // Built on the first call, so nowMs() counts from that moment.
    static SystemClock clock;
    return clock;
}

ControlClock& ControlClock::current() { return g_current != nullptr ? *g_current : SystemControlClock(); }

void ControlClock::setCurrent(ControlClock* clock) { g_current = clock; }

struct ManualControlClock::Source {
    int interval;
    qint64 due;
    std::function<void()> tick;
};

// Removes its source from the clock's list when destroyed; the list outlives the clock if needed.
class ManualControlClock::Ticks final : public PeriodicTicks {
public:
    Ticks(std::weak_ptr<std::vector<std::shared_ptr<Source>>> sources, std::shared_ptr<Source> source)
        : sources_(std::move(sources)), source_(std::move(source)) {}
    ~Ticks() override {
        // After the clock is destroyed, lock() fails and the destructor does nothing.
        if (auto sources = sources_.lock()) std::erase(*sources, source_);
    }

private:
    std::weak_ptr<std::vector<std::shared_ptr<Source>>> sources_;
    std::shared_ptr<Source> source_;
};

ManualControlClock::ManualControlClock() : sources_(std::make_shared<std::vector<std::shared_ptr<Source>>>()) {}

ManualControlClock::~ManualControlClock() = default;

std::unique_ptr<PeriodicTicks> ManualControlClock::startPeriodic(int intervalMs, std::function<void()> tick) {
    const int interval = std::max(1, intervalMs);
    // The first tick is due one interval after now, e.g. now 100 and interval 30 fire at 130, 160
    // and so on.
    auto source = std::make_shared<Source>(Source{interval, now_ + interval, std::move(tick)});
    sources_->push_back(source);
    return std::make_unique<Ticks>(sources_, std::move(source));
}

void ManualControlClock::advance(qint64 ms) {
    // A negative ms counts as 0, so time never goes back.
    const qint64 end = now_ + std::max<qint64>(0, ms);
    for (;;) {
        // The earliest due source; a tick may start or stop sources, so look again after each one.
        std::shared_ptr<Source> next;
        for (const auto& source : *sources_) {
            // The strict < keeps the earlier-listed source among equal due times, so ties fire in
            // start order.
            if (source->due <= end && (next == nullptr || source->due < next->due)) next = source;
        }
        if (next == nullptr) break;
        now_ = next->due;
        // Rescheduling before the tick lets one source fire several times per advance: from 0,
        // advance(100) with interval 30 fires at 30, 60 and 90.
        next->due += next->interval;
        const auto tick = next->tick;  // the source may go away inside the tick
        tick();
    }
    // Time ends exactly at `end` even when no tick fell due.
    now_ = end;
}

int ManualControlClock::running() const { return static_cast<int>(sources_->size()); }

}  // namespace cvpanel
