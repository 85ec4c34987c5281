/*
 * Drives TLevelMeter with a manual control clock so timing is exact: each test advances the clock,
 * delivers the tick events the meter's timer posted, and then checks lit LED counts, the held peak
 * and grabbed pixels. A scoped guard installs the manual clock for each test. The clock also
 * counts its running timers, which lets the timer tests check start and stop without waiting.
 * Level-to-bar conversion, LED colour bands and the strip painter at double scale are checked as
 * free functions or on idle meters.
 */
#include "panel/controls/delphi_color.h"
#include "panel/controls/picture_painter.h"
#include "panel/controls/t_level_meter.h"
#include "panel/testing/qt_test_environment.h"

#include <memory>

namespace cvpanel {
namespace {

// Lets the clock run and the meter handle the ticks it posted meanwhile.
void Run(ManualControlClock& clock, TLevelMeter& meter, qint64 ms) {
    // Advancing makes the clock post the ticks that fall due, but nothing handles them until the
    // sendPostedEvents below, which dispatches only the tick event type for this meter.
    clock.advance(ms);
    QCoreApplication::sendPostedEvents(&meter, TLevelMeter::kTickEvent);
}

}  // namespace

class LevelMeterTest : public QObject {
    Q_OBJECT

    ManualControlClock clock_;
    // Installs clock_ as the controls' clock while it lives; it is reset after window_, so meters
    // still on the window stop their timers against the same clock.
    std::unique_ptr<ScopedControlClock> scope_;
    // Parent for meters that must sit on a window to run their timer; owning it deletes those
    // meters at cleanup.
    std::unique_ptr<QWidget> window_;

    // A running meter: 40 LEDs, 50 ms ticks, a hold of 200 ms (4 ticks).
    TLevelMeter* runningMeter() {
        // Owned by window_, so tests never delete it; the timer runs only with a parent, the
        // enable flag and loaded().
        auto* meter = new TLevelMeter(window_.get());
        meter->setLevelMaxHold(200);
        meter->setTimerEnable(true);
        meter->loaded();
        return meter;
    }

private slots:
    void init() {
        scope_ = std::make_unique<ScopedControlClock>(clock_);
        window_ = std::make_unique<QWidget>();
    }
    void cleanup() {
        window_.reset();
        scope_.reset();
    }

    void defaults() {
        TLevelMeter meter;
        QCOMPARE(meter.levelMax(), 32767);
        QCOMPARE(meter.numLumisRed(), 2);
        QCOMPARE(meter.numLumisOrange(), 10);
        QCOMPARE(meter.timerEnable(), false);
        QCOMPARE(meter.timerInterval(), quint16(50));
        QCOMPARE(meter.levelMaxHold(), quint16(2000));
        // 40 LEDs with 2 red and 10 orange leaves the lowest 28 green, as the colour test expects.
        QCOMPARE(meter.lumiCount(), 40);
    }

    void logarithmicBar_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("bar");
        // Levels at or below 1 give bar 0; the bar tops out at 511 for full scale and anything
        // above it, so results lie in 0..511.
        QTest::newRow("negative") << -100 << 0;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("one") << 1 << 0;
        QTest::newRow("100") << 100 << 12;
        QTest::newRow("a 25th of full scale: log 2 / log 26") << 1310 << 109;
        QTest::newRow("10000") << 10000 << 338;
        QTest::newRow("half scale") << 16384 << 408;
        QTest::newRow("just below full scale") << 32766 << 511;
        QTest::newRow("full scale") << 32767 << 511;
        QTest::newRow("above full scale stays at the top") << 65534 << 511;
    }
    void logarithmicBar() {
        QFETCH(int, level);
        QFETCH(int, bar);
        // The second argument is full scale, the same 32767 a default meter has as levelMax.
        QCOMPARE(LevelMeterBar(level, 32767), bar);
    }

    void ledsAreRedOrangeGreenFromTheTop() {
        TLevelMeter meter;
        // Index 0 is the bottom LED; counted from index 39 down: two red, ten orange (37..28), the
        // rest green.
        QCOMPARE(meter.lumiColor(39), kDelphiRed);
        QCOMPARE(meter.lumiColor(38), kDelphiRed);
        QCOMPARE(meter.lumiColor(37), kDelphiOrange);
        QCOMPARE(meter.lumiColor(28), kDelphiOrange);
        QCOMPARE(meter.lumiColor(27), kDelphiLime);
        QCOMPARE(meter.lumiColor(0), kDelphiLime);
        // A negative red count is stored as 0, so the top LED becomes the single orange one and
        // index 38 is already green.
        meter.setNumLumisRed(-3);
        meter.setNumLumisOrange(1);
        QCOMPARE(meter.numLumisRed(), 0);
        QCOMPARE(meter.lumiColor(39), kDelphiOrange);
        QCOMPARE(meter.lumiColor(38), kDelphiLime);
    }

    void litLedsShowTheirColoursAndUnlitOnesDim() {
        TLevelMeter* meter = runningMeter();
        meter->setLevel(1310);  // bar 109 of 511: 9 of 40 LEDs
        QCOMPARE(meter->litCount(), 9);
        meter->setLevel(32767);
        // One LED goes out per 50 ms tick, so 30 ticks take the full 40 down to 10.
        Run(clock_, *meter, 50 * 30);  // falls to 10 LEDs; the peak hold ran out long ago
        QCOMPARE(meter->litCount(), 10);
        // Full scale relights all 40, and the next 30 ticks bring it back to 10.
        meter->setLevel(32767);
        Run(clock_, *meter, 50 * 30);
        meter->setLevel(32767);  // lit to the top again, peak at the top
        Run(clock_, *meter, 50 * 30);
        // Thirty ticks are far beyond the four-tick hold, so no peak LED is drawn to upset the
        // colour checks below.
        QCOMPARE(meter->peakIndex(), -1);
        const QImage image = meter->grab().toImage();
        // Samples the middle of the rectangle of LED index in the grabbed widget image.
        const auto centre = [&](int index) { return image.pixelColor(MeterLedRect(index, meter->size()).center()); };
        QCOMPARE(centre(0), QColor(0, 255, 0));
        QCOMPARE(centre(9), QColor(0, 255, 0));
        // Unlit LEDs are drawn in a dimmed form of their band colour, red ones at the top
        // included.
        QCOMPARE(centre(10), DimmedLedColor(QColor(0, 255, 0)));
        QCOMPARE(centre(39), DimmedLedColor(QColor(255, 0, 0)));
        // Between two LEDs the column is dark.
        QCOMPARE(image.pixelColor(5, MeterLedRect(0, meter->size()).top() - 1), QColor(Qt::black));
    }

    void decayKeepsThePeakForItsHoldTime() {
        TLevelMeter* meter = runningMeter();
        meter->setLevel(32767);
        QCOMPARE(meter->litCount(), 40);
        QCOMPARE(meter->peakIndex(), 39);
        meter->setLevel(100);  // a lower level switches nothing off
        QCOMPARE(meter->litCount(), 40);
        // Three 50 ms ticks: 40 - 3 = 37 lit, still within the 200 ms hold.
        Run(clock_, *meter, 150);
        QCOMPARE(meter->litCount(), 37);
        QCOMPARE(meter->peakIndex(), 39);
        const QImage held = meter->grab().toImage();
        // LED 39 lies above the lit bar yet shows full red because it is the held peak; LED 38
        // just below it is already dim.
        QCOMPARE(held.pixelColor(MeterLedRect(39, meter->size()).center()), QColor(255, 0, 0));
        QCOMPARE(held.pixelColor(MeterLedRect(38, meter->size()).center()), DimmedLedColor(QColor(255, 0, 0)));
        Run(clock_, *meter, 50);  // the fourth tick ends the hold
        QCOMPARE(meter->litCount(), 36);
        QCOMPARE(meter->peakIndex(), -1);
        QCOMPARE(meter->grab().toImage().pixelColor(MeterLedRect(39, meter->size()).center()),
                 DimmedLedColor(QColor(255, 0, 0)));
        // A hundred more ticks go well past the 36 remaining LEDs; the count stops at 0.
        Run(clock_, *meter, 50 * 100);
        QCOMPARE(meter->litCount(), 0);
    }

    void aNewTopAtOrAboveThePeakRestartsTheHold() {
        TLevelMeter* meter = runningMeter();
        meter->setLevel(10000);  // bar 338: LED 26 of 40
        const int peak = meter->peakIndex();
        QCOMPARE(peak, 25);
        // Three of the four hold ticks pass.
        Run(clock_, *meter, 150);
        meter->setLevel(5000);  // a top below the peak: the peak keeps its hold
        // This is the fourth tick since the first 10000, and it ends the hold: the lower top did
        // not restart it.
        Run(clock_, *meter, 50);
        QCOMPARE(meter->peakIndex(), -1);
        // A new peak at LED 25 with a fresh hold.
        meter->setLevel(10000);
        Run(clock_, *meter, 150);
        meter->setLevel(10000);  // at the peak again: four more ticks
        // Six ticks since the previous set and the peak still shows, so setting the same top again
        // restarted the count.
        Run(clock_, *meter, 150);
        QCOMPARE(meter->peakIndex(), peak);
        // Fourth tick since the restart ends the hold.
        Run(clock_, *meter, 50);
        QCOMPARE(meter->peakIndex(), -1);
    }

    void timerRunsOnlyWhenEnabledOnAWindowAndStopsWithTheMeter() {
        auto meter = std::make_unique<TLevelMeter>();
        meter->setTimerEnable(true);
        meter->loaded();
        QVERIFY(!meter->timerRunning());  // not on a window yet
        meter->setParent(window_.get());
        QVERIFY(meter->timerRunning());
        // running() counts the timers currently running on the manual clock.
        QCOMPARE(clock_.running(), 1);
        meter->setTimerEnable(false);
        QCOMPARE(clock_.running(), 0);
        meter->setTimerEnable(true);
        // Losing the parent stops the timer even though it is still enabled.
        meter->setParent(nullptr);
        QCOMPARE(clock_.running(), 0);
        meter->setParent(window_.get());
        QCOMPARE(clock_.running(), 1);
        // Destroying the meter stops its timer.
        meter.reset();
        QCOMPARE(clock_.running(), 0);
    }

    void intervalChangeRestartsTheTimerAndItsOldTicksAreIgnored() {
        TLevelMeter* meter = runningMeter();
        meter->setLevel(32767);
        // The meter tells its own ticks by this id; a restart gets a new one.
        const int oldId = meter->timerId();
        clock_.advance(50);  // one tick posted, not yet handled
        meter->setTimerInterval(100);
        QVERIFY(meter->timerId() != oldId);
        QCOMPARE(clock_.running(), 1);
        QCoreApplication::sendPostedEvents(meter, TLevelMeter::kTickEvent);
        QCOMPARE(meter->litCount(), 40);  // the old timer's tick is not ours
        // The new period is 100 ms: after 99 ms no tick has come, and the 100th ms brings one,
        // taking 40 to 39.
        Run(clock_, *meter, 99);
        QCOMPARE(meter->litCount(), 40);
        Run(clock_, *meter, 1);
        QCOMPARE(meter->litCount(), 39);
        // A period of 0 would spin; the meter keeps at least 1 ms.
        meter->setTimerInterval(0);
        QCOMPARE(meter->timerInterval(), quint16(1));
    }

    void stoppedMeterHandlesTicksItIsSent() {
        // With its own timer off, the owner may drive the decay by posting ticks.
        TLevelMeter meter;
        meter.setLevel(32767);
        // This id belongs to no timer of the meter; with no timer running, the meter still handles
        // the tick and drops one LED, 40 to 39.
        QCoreApplication::postEvent(&meter, new TLevelMeter::TickEvent(12345));
        QCoreApplication::sendPostedEvents(&meter, TLevelMeter::kTickEvent);
        QCOMPARE(meter.litCount(), 39);
    }

    void stripsAreCrispAtDoubleScale() {
        const std::vector<QColor> colours(3, QColor(255, 0, 0));
        // Three red LEDs in a 6 x 13 logical strip at device pixel ratio 2; the pixmap is sized in
        // device pixels, twice each side.
        const QPixmap strip = PaintMeterStrip(colours, true, QSize(6, 13), 2.0);
        QCOMPARE(strip.size(), QSize(12, 26));
        const QImage image = strip.toImage();
        // LED 0 covers logical rows 9..11: device rows 18..23, sharp edges with black around.
        QCOMPARE(image.pixelColor(5, 17), QColor(Qt::black));
        QCOMPARE(image.pixelColor(5, 18), QColor(255, 0, 0));
        QCOMPARE(image.pixelColor(5, 23), QColor(255, 0, 0));
        QCOMPARE(image.pixelColor(5, 24), QColor(Qt::black));
        // Device column 1 is still the dark side border; column 2 is the first lit column of the
        // LED.
        QCOMPARE(image.pixelColor(1, 20), QColor(Qt::black));
        QCOMPARE(image.pixelColor(2, 20), QColor(255, 0, 0));
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::LevelMeterTest)
#include "level_meter_test.moc"
