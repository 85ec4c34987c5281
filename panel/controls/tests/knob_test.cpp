/*
 * Tests the rotary knob with the behaviour it shares with the fader: defaults, range rules,
 * refused properties, loading, clamping, the number label and its locale, pointer geometry and
 * painting, pictures, presses and drags across the dead zone at the bottom, the double-click quiet
 * time and linked pairs. AuxKnob builds a knob over the aux send scale with a label and counts
 * OnChange calls. init makes a fresh manual clock the current clock for each test, so the quiet
 * time can be stepped by hand; cleanup removes the window before the clock and puts back the C
 * locale.
 */
#include "panel/controls/control_clock.h"
#include "panel/controls/t_knob.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_pic_button.h"
#include "panel/core/scale_table.h"
#include "panel/testing/qt_test_environment.h"

#include <QImage>
#include <QLocale>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace cvpanel {
namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// A point at `degrees` (from straight down, clockwise on the screen) and `radius` around a 40x40 knob's centre.
QPoint AtAngle(double degrees, double radius = 15.0) {
    // Example: 90 degrees gives (5, 20), left of centre; 180 gives (20, 5), straight up.
    const double a = degrees * kDegree;
    return QPoint(static_cast<int>(std::lround(20.0 - radius * std::sin(a))),
                  static_cast<int>(std::lround(20.0 + radius * std::cos(a))));
}

// An aux send knob as a channel strip builds one: the aux send scale, a "%.1f" number label, shown "off" at the
// bottom, 0 dB on a double click.
struct AuxKnob {
    explicit AuxKnob(QWidget* parent, QPoint place = {0, 0}) {
        knob = new TKnob(parent);
        knob->setGeometry(QRect(place, QSize(40, 40)));
        // Max is set before loaded, which reads the values at both ends.
        knob->setMax(kAuxSendScale.maxPosition());
        knob->OnRequirePosToValue = [](TPositionControl*, std::int32_t pos) { return kAuxSendScale.posToValue(pos); };
        knob->OnRequireValueToPos = [](TPositionControl*, double value) { return kAuxSendScale.valueToPos(value); };
        // Captures this, so an AuxKnob must stay where it was built.
        knob->OnChange = [this](TPositionControl*) { ++changes; };
        label = new TNumericLabel(parent);
        label->setGeometry(place.x(), place.y() + 44, 60, 16);
        label->setNumFmt("%.1f");
        knob->setDisplay(label);
        // Last, after the mapping and the label, so the range and the first "off" text use them.
        knob->loaded();
    }
    TKnob* knob;
    TNumericLabel* label;
    int changes = 0;
};

// Thresholds rather than an exact colour: a pixel counts when it is mostly red.
bool IsRed(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 80 && qBlue(pixel) < 80; }

}  // namespace

class KnobTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        clock_ = std::make_unique<ManualControlClock>();
        clockScope_ = std::make_unique<ScopedControlClock>(*clock_);
        window_ = std::make_unique<QWidget>();
        window_->resize(300, 200);
    }
    void cleanup() {
        // Torn down in reverse order of set-up, so no widget outlives the clock scope.
        window_.reset();
        clockScope_.reset();
        clock_.reset();
        // Puts the default locale back after a test that switches to German.
        QLocale::setDefault(QLocale::c());
    }

    void defaults() {
        TKnob knob;
        QCOMPARE(knob.min(), 0);
        // The knob's default Max is the largest int32.
        QCOMPARE(knob.max(), std::numeric_limits<std::int32_t>::max());
        QCOMPARE(knob.position(), 0);
        QCOMPARE(knob.defaultValue(), 0.0);
        QCOMPARE(knob.limit(), 15);
        QCOMPARE(knob.color(), QColor(Qt::black));
        QCOMPARE(knob.mrkColor(), QColor(Qt::red));
        QCOMPARE(knob.mrkWidth(), 1);
        QCOMPARE(knob.mrkCenterOffs(), 2);
        QCOMPARE(knob.mrkFrameDistance(), 4);
        QVERIFY(!knob.mrkShowInDesigner());
        QVERIFY(knob.showOff());
        QVERIFY(knob.loading());
    }

    void maxStaysAboveMinAndPositionIsClampedWithoutEvents() {
        TKnob knob;
        int changes = 0;
        knob.OnChange = [&](TPositionControl*) { ++changes; };
        knob.setMax(100);
        knob.loaded();
        knob.setPosition(80);
        // The only change: loaded sets no value, and 80 is the first move.
        QCOMPARE(changes, 1);

        knob.setMax(50);  // position follows into the range, silently
        QCOMPARE(knob.position(), 50);
        knob.setMin(60);  // at or above Max: Max - 1
        QCOMPARE(knob.min(), 49);
        knob.setMax(10);  // at or below Min: Min + 1
        // 10 is at or below Min 49, so Max becomes 50; 49 equals Min and also gives 50.
        QCOMPARE(knob.max(), 50);
        knob.setMax(49);
        QCOMPARE(knob.max(), 50);
        // None of the range changes fired OnChange.
        QCOMPARE(changes, 1);

        knob.setPosition(1000);
        QCOMPARE(knob.position(), 50);
        knob.setPosition(-1000);
        // The position clamps into 49..50 both ways.
        QCOMPARE(knob.position(), 49);
    }

    void badPropertiesAreRefused() {
        TKnob knob;
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, knob.setLimit(100));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, knob.setLimit(-1));
        // A refused value leaves the old one in place.
        QCOMPARE(knob.limit(), 15);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, knob.setMrkWidth(-2));
        QCOMPARE(knob.mrkWidth(), 1);
        knob.loaded();
        // NaN is refused even after loading, where other values are clamped.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, knob.setValue(std::nan("")));
    }

    void valuesAreIgnoredWhileLoadingAndClampedAfterwards() {
        AuxKnob aux(window_.get());
        TKnob loading;
        loading.setValue(5.0);
        // A second knob still loading ignores the value.
        QCOMPARE(loading.value(), 0.0);

        QCOMPARE(aux.knob->valueAtMin(), -90.0);
        QCOMPARE(aux.knob->valueAtMax(), 6.0);
        aux.knob->setValue(20.0);
        QCOMPARE(aux.knob->value(), 6.0);
        // Clamped to the top, the value maps to the scale's last position.
        QCOMPARE(aux.knob->position(), 1320000);
        aux.knob->setValue(-std::numeric_limits<double>::infinity());
        // Minus infinity clamps to the bottom, -90, at position 0.
        QCOMPARE(aux.knob->value(), -90.0);
        QCOMPARE(aux.knob->position(), 0);
    }

    void displayShowsOffAtMinOrTheValueInTheUsersLocale() {
        // Set before the knob and label are built, so the label formats with a comma.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        AuxKnob aux(window_.get());
        // The knob starts at position 0, its Min, so the label shows "off".
        QCOMPARE(aux.label->text(), QString("off"));
        aux.knob->setValue(-3.0);
        QCOMPARE(aux.label->text(), QString("-3,0"));

        // The analog gain knob is never "off": minus 48 dB reads as a number.
        TKnob gain(window_.get());
        TNumericLabel gainLabel(window_.get());
        gain.setMax(kAnalogGainScale.maxPosition());
        // With ShowOff false the bottom shows as its number.
        gain.setShowOff(false);
        gain.OnRequirePosToValue = [](TPositionControl*, std::int32_t pos) { return kAnalogGainScale.posToValue(pos); };
        gain.OnRequireValueToPos = [](TPositionControl*, double v) { return kAnalogGainScale.valueToPos(v); };
        gainLabel.setNumFmt("%.1f");
        gain.setDisplay(&gainLabel);
        gain.loaded();
        QCOMPARE(gainLabel.text(), QString("-48,0"));
        gain.setValue(12.0);
        QCOMPARE(gainLabel.text(), QString("12,0"));
        gain.setValue(-60.0);
        // -60 clamps to the bottom, -48.
        QCOMPARE(gainLabel.text(), QString("-48,0"));
    }

    void displayAndChangeFollowThePositionNotTheValueAlone() {
        AuxKnob aux(window_.get());
        aux.knob->setValue(-3.0);
        QCOMPARE(aux.changes, 1);
        // A value that lands on the same position: stored, but neither shown nor announced.
        aux.knob->setValue(-3.00001);
        QCOMPARE(aux.knob->position(), 950000);
        QCOMPARE(aux.knob->value(), -3.00001);
        QCOMPARE(aux.changes, 1);
        // In the C locale again, with a point.
        QCOMPARE(aux.label->text(), QString("-3.0"));
        aux.knob->setPosition(500000);
        QCOMPARE(aux.changes, 2);
        // The expected value is linear between two neighbouring scale points: 40000 positions into
        // a 130000-position stretch of 10 dB above -30, about -26.92.
        QVERIFY(std::abs(aux.knob->value() - (-30.0 + 40000.0 * 10.0 / 130000.0)) < 1e-9);
        QCOMPARE(aux.label->text(), QString("-26.9"));
    }

    void pointerEndsFollowThePosition_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<QLine>("line");
        // 40x40: centre (20, 20), outer radius 20 - 4, inner radius 2; the stops 27 degrees either side of down.
        QTest::newRow("min") << 0 << QLine(19, 22, 13, 34);
        QTest::newRow("middle points up") << 500 << QLine(20, 18, 20, 4);
        QTest::newRow("max") << 1000 << QLine(21, 22, 27, 34);
        // 250 of 1000 is 27 + 0.25 * 306 = 103.5 degrees, so the outer end is about (4.4, 16.3),
        // rounded to (4, 16).
        QTest::newRow("a quarter of the way: above left") << 250 << QLine(18, 20, 4, 16);
    }
    void pointerEndsFollowThePosition() {
        QFETCH(int, position);
        QFETCH(QLine, line);
        TKnob knob(window_.get());
        knob.resize(40, 40);
        knob.setMax(1000);
        knob.loaded();
        knob.setPosition(position);
        QCOMPARE(knob.pointerLine(), line);
    }

    void pointerIsDrawnInItsColourAtItsAngle() {
        TKnob knob(window_.get());
        knob.resize(40, 40);
        knob.setMax(1000);
        knob.setMrkWidth(3);
        knob.loaded();
        knob.setPosition(500);  // straight up
        QImage picture = knob.grab().toImage();
        // (20, 10) lies on the upward pointer; (10, 20), left of centre, does not.
        QVERIFY(IsRed(picture.pixel(20, 10)));
        QVERIFY(!IsRed(picture.pixel(10, 20)));
        QCOMPARE(QColor(picture.pixel(0, 0)), QColor(Qt::white));  // the fallback: white square, black disc
        QCOMPARE(QColor(picture.pixel(28, 20)), QColor(Qt::black));

        // At 103.5 degrees the pointer passes through (10, 18) and no longer through (20, 10).
        knob.setPosition(250);  // pointing a little above left
        picture = knob.grab().toImage();
        QVERIFY(IsRed(picture.pixel(10, 18)));
        QVERIFY(!IsRed(picture.pixel(20, 10)));

        knob.setMrkColor(QColor(Qt::green));
        picture = knob.grab().toImage();
        QVERIFY(QColor(picture.pixel(10, 18)).green() > 200 && QColor(picture.pixel(10, 18)).red() < 80);
    }

    void picturesFollowThePaletteOrTheOwnersBitmap() {
        TKnob knob(window_.get());
        knob.resize(40, 40);
        knob.setMax(1000);
        knob.setMrkWidth(3);
        QPalette palette = knob.palette();
        palette.setColor(QPalette::Button, QColor(0, 0, 200));
        knob.setPalette(palette);
        knob.setPicture(PaintKnobFace);
        knob.loaded();
        knob.setPosition(500);
        QImage picture = knob.grab().toImage();
        const QColor cap(picture.pixel(26, 26));
        QVERIFY(cap.blue() > 100 && cap.red() < 80 && cap.green() < 80);  // the cap in the palette's button colour
        QVERIFY(IsRed(picture.pixel(20, 10)));                              // the pointer over the picture

        QPixmap bitmap(10, 10);
        bitmap.fill(Qt::yellow);
        knob.setPicture(PixmapPicture(bitmap));
        picture = knob.grab().toImage();
        QCOMPARE(QColor(picture.pixel(2, 2)), QColor(Qt::yellow));
        QVERIFY(IsRed(picture.pixel(20, 10)));
        knob.setPicture(PixmapPicture(QPixmap()));  // an empty bitmap is no picture
        QVERIFY(!knob.hasPicture());
    }

    void noPointerWhileLoading() {
        TKnob knob(window_.get());
        knob.resize(40, 40);
        knob.setMax(1000);
        knob.setMrkWidth(3);
        knob.setPosition(500);
        // The pointer is not drawn until loaded, though the position is already set.
        QVERIFY(!IsRed(knob.grab().toImage().pixel(20, 10)));
        knob.loaded();
        QVERIFY(IsRed(knob.grab().toImage().pixel(20, 10)));
    }

    void onPaintComesAfterPainting() {
        TKnob knob(window_.get());
        knob.resize(40, 40);
        knob.loaded();
        int painted = 0;
        knob.OnPaint = [&](TPositionControl* sender) {
            QCOMPARE(sender, &knob);
            ++painted;
        };
        // grab paints once, so OnPaint runs once.
        knob.grab();
        QCOMPARE(painted, 1);
    }

    void pressMovesThePointerToTheMouse() {
        AuxKnob aux(window_.get());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QTest::mousePress(aux.knob, Qt::LeftButton, {}, QPoint(20, 2));  // straight up: half way
        QVERIFY(aux.knob->dragging());
        // Straight up is half of the angle range: position 660000 of 1320000, which the aux scale
        // maps to -13.
        QCOMPARE(aux.knob->position(), 660000);
        QCOMPARE(aux.knob->value(), -13.0);
        QCOMPARE(aux.knob->pointerAngle(), std::numbers::pi);
        QCOMPARE(aux.label->text(), QString("-13.0"));
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, QPoint(20, 2));
        QVERIFY(!aux.knob->dragging());
        // Without a press the mouse moves nothing.
        QTest::mouseMove(aux.knob, AtAngle(90));
        QCOMPARE(aux.knob->position(), 660000);
    }

    void dragAcrossTheDeadZoneStopsAtTheEnd_data() {
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<bool>("atMin");
        // The start angles 32 and 328 lie just inside the stops at 27 and 333 degrees; each target
        // lies across or inside the 54-degree dead zone around straight down, and the knob must
        // stop at the end it started near rather than jump to the other.
        QTest::newRow("up from min, over the bottom") << 32.0 << 330.0 << true;
        QTest::newRow("up from min, straight down") << 32.0 << 0.0 << true;
        QTest::newRow("down from max, over the bottom") << 328.0 << 30.0 << false;
        QTest::newRow("down from max, straight down") << 328.0 << 359.0 << false;
    }
    void dragAcrossTheDeadZoneStopsAtTheEnd() {
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(bool, atMin);
        AuxKnob aux(window_.get());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QTest::mousePress(aux.knob, Qt::LeftButton, {}, AtAngle(from));
        const std::int32_t start = aux.knob->position();
        QVERIFY(start > 0 && start < 1320000);
        QTest::mouseMove(aux.knob, AtAngle(to));
        QCOMPARE(aux.knob->position(), atMin ? 0 : 1320000);
        QCOMPARE(aux.label->text(), atMin ? QString("off") : QString("6.0"));
        // Back the same way: the knob follows the mouse again.
        QTest::mouseMove(aux.knob, AtAngle(from));
        // Moving back to the start angle gives the exact start position.
        QCOMPARE(aux.knob->position(), start);
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, AtAngle(from));
    }

    void doubleClickResetsToDefaultAndQuietensPressesFor500Ms() {
        AuxKnob aux(window_.get());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        const QPoint left = AtAngle(90);
        // A first press at 90 degrees sets a value below -30 dB, so the reset to 0 shows.
        QTest::mousePress(aux.knob, Qt::LeftButton, {}, left);
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, left);
        QVERIFY(aux.knob->value() < -30.0);
        QTest::mouseDClick(aux.knob, Qt::LeftButton, {}, left);
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, left);
        QCOMPARE(aux.knob->value(), 0.0);
        // 0 dB lies at position 1060000 on the aux scale.
        QCOMPARE(aux.knob->position(), 1060000);
        QCOMPARE(aux.label->text(), QString("0.0"));

        // 499 ms after the double click is still inside the 500 ms quiet time: the press starts no
        // drag and moves nothing.
        clock_->advance(499);
        QTest::mousePress(aux.knob, Qt::LeftButton, {}, left);
        QVERIFY(!aux.knob->dragging());
        QCOMPARE(aux.knob->value(), 0.0);
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, left);

        // At exactly 500 ms the quiet time is over.
        clock_->advance(1);
        QTest::mousePress(aux.knob, Qt::LeftButton, {}, left);
        QVERIFY(aux.knob->dragging());
        QVERIFY(aux.knob->value() < -30.0);
        QTest::mouseRelease(aux.knob, Qt::LeftButton, {}, left);
    }

    void linkedAuxKnobsKeepTheirDistanceBeyondTheEnds() {
        AuxKnob first(window_.get(), {0, 0});
        AuxKnob second(window_.get(), {50, 0});
        TPicButton link(window_.get());
        link.setButtonStyle(pbsRaster);
        link.loaded();
        // Linked both ways: each knob names the other as partner, and both share one button.
        for (auto [a, b] : {std::pair{first.knob, second.knob}, std::pair{second.knob, first.knob}}) {
            a->setPartner(b);
            a->setLinkButton(&link);
        }
        first.knob->setValue(-10.0);
        second.knob->setValue(-20.0);
        link.setDown(true);

        // First rises by 16, so second goes from -20 to -4.
        first.knob->setValue(6.0);
        QCOMPARE(second.knob->value(), -4.0);
        // First drops by 96: second's link value goes to -100 while its value clamps to -90 and
        // shows "off".
        first.knob->setValue(-90.0);
        QCOMPARE(second.knob->value(), -90.0);
        QCOMPARE(second.knob->linkValue(), -100.0);
        QCOMPARE(second.label->text(), QString("off"));
        // First rises by 80: second follows from its link value -100 to -20, so the distance of 10
        // survives the clamp.
        first.knob->setValue(-10.0);
        QCOMPARE(second.knob->value(), -20.0);
        QCOMPARE(first.knob->value(), -10.0);

        // Turning the second one moves the first the same way.
        second.knob->setValue(-15.0);
        QCOMPARE(first.knob->value(), -5.0);

        // With the link released each knob is on its own.
        link.setDown(false);
        first.knob->setValue(0.0);
        QCOMPARE(second.knob->value(), -15.0);
    }

    void draggingALinkedKnobMovesItsPartner() {
        AuxKnob first(window_.get(), {0, 0});
        AuxKnob second(window_.get(), {50, 0});
        TPicButton link(window_.get());
        link.setButtonStyle(pbsRaster);
        link.loaded();
        // Only the first knob is linked, so the step goes one way.
        first.knob->setPartner(second.knob);
        first.knob->setLinkButton(&link);
        second.knob->setValue(-20.0);
        first.knob->setValue(-20.0);
        link.setDown(true);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QTest::mousePress(first.knob, Qt::LeftButton, {}, QPoint(20, 2));
        QTest::mouseRelease(first.knob, Qt::LeftButton, {}, QPoint(20, 2));
        QCOMPARE(first.knob->value(), -13.0);
        QCOMPARE(second.knob->value(), -13.0);
        // Two changes: its own setValue(-20), made while the link was up, and the step from the
        // drag, -20 + 7 = -13.
        QCOMPARE(second.changes, 2);
    }

private:
    std::unique_ptr<ManualControlClock> clock_;
    std::unique_ptr<ScopedControlClock> clockScope_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::KnobTest)
#include "knob_test.moc"
