/*
 * Tests the control clock: a manual clock fires periodic ticks in time order inside advance and
 * reports each tick's own time, destroying a tick source stops it even from inside its own tick,
 * and ScopedControlClock replaces the current clock only for its scope.
 */
#include "panel/controls/control_clock.h"
#include "panel/testing/qt_test_environment.h"

#include <vector>

namespace cvpanel {

class ControlClockTest : public QObject {
    Q_OBJECT
private slots:
    void ticksFireInTimeOrderInsideAdvance() {
        ManualControlClock clock;
        std::vector<std::pair<char, qint64>> seen;
        auto fifty = clock.startPeriodic(50, [&] { seen.emplace_back('a', clock.nowMs()); });
        auto thirty = clock.startPeriodic(30, [&] { seen.emplace_back('b', clock.nowMs()); });
        clock.advance(100);
        // At 60 and 90 only the 30 ms source is due; at 100 the 50 ms source fires again.
        const std::vector<std::pair<char, qint64>> expected = {{'b', 30}, {'a', 50}, {'b', 60}, {'b', 90}, {'a', 100}};
        QCOMPARE(seen, expected);
        QCOMPARE(clock.nowMs(), qint64(100));
    }

    void destroyedTicksStopEvenFromInsideATick() {
        ManualControlClock clock;
        int count = 0;
        std::unique_ptr<PeriodicTicks> ticks;
        ticks = clock.startPeriodic(10, [&] {
            // Resetting the pointer destroys the source during its own tick; no later tick arrives
            // and none stays running.
            if (++count == 3) ticks.reset();
        });
        clock.advance(1000);
        QCOMPARE(count, 3);
        QCOMPARE(clock.running(), 0);
    }

    void currentClockIsReplaceableForAScope() {
        ManualControlClock clock;
        clock.advance(1234);
        {
            ScopedControlClock scope(clock);
            QCOMPARE(ControlClock::current().nowMs(), qint64(1234));
        }
        // Once the scope ends, the current clock is the system clock again.
        QVERIFY(&ControlClock::current() == &SystemControlClock());
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::ControlClockTest)
#include "control_clock_test.moc"
