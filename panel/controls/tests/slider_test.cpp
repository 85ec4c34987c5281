/*
 * Exercises TSlider, the vertical fader control, in a fresh 300×200 window per test, with a
 * ManualControlClock installed so timing is advanced by hand rather than waited for. The Fader
 * helper wires a slider to a Scale through the position/value callbacks, counts OnChange calls and
 * attaches a numeric label as its display. The tests cover range clamping, where the separate
 * thumb widget is placed and how it follows the slider's parent and visibility, drag and
 * double-click handling, out-of-range input, and two partner sliders moving together while a link
 * button is down.
 */
#include "panel/controls/control_clock.h"
#include "panel/controls/control_errors.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_pic_button.h"
#include "panel/controls/t_slider.h"
#include "panel/core/scale_table.h"
#include "panel/testing/qt_test_environment.h"

#include <QImage>

#include <cmath>
#include <memory>

namespace cvpanel {
namespace {

// A fader as the strips build one: on a scale, with a "%.1f" number label, groove at (x, 20), 149 high.
struct Fader {
    // The scale lambdas capture `scale` by copy, so the caller's Scale need not outlive the
    // slider. OnChange captures `this`, so a Fader must stay where it was built: a copy would
    // still count into the original's `changes`.
    Fader(QWidget* parent, const Scale& scale, int x = 50) {
        slider = new TSlider(parent);
        slider->move(x, 20);
        slider->setMax(scale.maxPosition());
        slider->OnRequirePosToValue = [scale](TPositionControl*, std::int32_t pos) { return scale.posToValue(pos); };
        slider->OnRequireValueToPos = [scale](TPositionControl*, double v) { return scale.valueToPos(v); };
        slider->OnChange = [this](TPositionControl*) { ++changes; };
        label = new TNumericLabel(parent);
        label->setGeometry(x - 20, 175, 50, 16);
        label->setNumFmt("%.1f");
        // The label becomes the slider's display; the tests read its text to see the value
        // formatted with "%.1f", or "off" at Min.
        slider->setDisplay(label);
    }
    TSlider* slider;
    TNumericLabel* label;
    int changes = 0;
};

}  // namespace

class SliderTest : public QObject {
    Q_OBJECT
private slots:
    // The clock scope is opened before the window exists, so every control the test creates runs
    // on the manual clock.
    void init() {
        clock_ = std::make_unique<ManualControlClock>();
        clockScope_ = std::make_unique<ScopedControlClock>(*clock_);
        window_ = std::make_unique<QWidget>();
        window_->resize(300, 200);
    }
    // Destroys the window, and with it every slider and thumb, before the clock scope closes, so
    // no control outlives the clock it uses.
    void cleanup() {
        window_.reset();
        clockScope_.reset();
        clock_.reset();
    }

    void defaults() {
        TSlider slider;
        QCOMPARE(slider.min(), 0);
        QCOMPARE(slider.max(), 100);
        QCOMPARE(slider.position(), 0);
        QCOMPARE(slider.btnHeight(), 14);
        QCOMPARE(slider.btnWidth(), 24);
        QCOMPARE(slider.moveRestriction(), 4);
        // Only the 4-pixel-wide groove is the slider widget itself; the thumb is a separate
        // widget.
        QCOMPARE(slider.size(), QSize(4, 149));
        QCOMPARE(slider.color(), QColor(Qt::black));
        QVERIFY(slider.showOff());
        QCOMPARE(slider.defaultValue(), 0.0);
        QVERIFY(!slider.hasBtnPicture());
        // The thumb is created in the slider's parent, so a slider without a parent has none.
        QVERIFY(slider.thumb() == nullptr);  // no parent to put it in
    }

    void grooveStaysFourPixelsWide() {
        TSlider slider(window_.get());
        slider.resize(20, 100);
        QCOMPARE(slider.size(), QSize(4, 100));
    }

    // Traces the clamps: position 80 drops to 50 when Max becomes 50; a Min of 70 is held at Max −
    // 1 = 49; a Max of 3 is refused and stays 50; position −5 clamps to Min 49, which puts the
    // thumb at offset 0.
    void rangeRulesAsForTheKnob() {
        TSlider slider(window_.get());
        slider.loaded();
        slider.setPosition(80);
        slider.setMax(50);
        QCOMPARE(slider.position(), 50);
        slider.setMin(70);
        QCOMPARE(slider.min(), 49);
        slider.setMax(3);
        QCOMPARE(slider.max(), 50);
        slider.setPosition(-5);
        QCOMPARE(slider.position(), 49);
        QCOMPARE(slider.thumbOffset(), 0);
    }

    void thumbSitsMoveRestrictionAwayFromTheEnds_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("top");
        // Travel 149 - 2 * 4 = 141; top = 20 + 149 - 14 div 2 - offset - 4.
        QTest::newRow("min: centre 4 above the bottom") << 0 << 0 << 158;
        QTest::newRow("max: centre 4 below the top") << 1320 << 141 << 17;
        QTest::newRow("half: 70.5 rounds to even") << 660 << 70 << 88;
        // 1060 / 1320 × 141 ≈ 113.2, so the offset is 113 and the top is 158 − 113 = 45.
        QTest::newRow("0 dB") << 1060 << 113 << 45;
    }
    void thumbSitsMoveRestrictionAwayFromTheEnds() {
        QFETCH(int, position);
        QFETCH(int, offset);
        QFETCH(int, top);
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        fader.slider->setPosition(position);
        QCOMPARE(fader.slider->travel(), 141);
        QCOMPARE(fader.slider->thumbOffset(), offset);
        // The thumb is centred on the groove: 50 + 4 / 2 − 24 / 2 = 40.
        QCOMPARE(fader.slider->thumb()->geometry(), QRect(50 + 2 - 12, top, 24, 14));
    }

    void thumbFollowsTheSliderAndItsVisibility() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->setPosition(1060);  // while loading: only kept
        QWidget* thumb = fader.slider->thumb();
        QCOMPARE(thumb->parentWidget(), window_.get());
        QVERIFY(thumb->isHidden());
        // loaded() applies the kept position: offset 113, value 0.0 from the scale, and label
        // "0.0", all without firing OnChange.
        fader.slider->loaded();
        QVERIFY(!thumb->isHidden());
        QCOMPARE(fader.slider->thumbOffset(), 113);
        QCOMPARE(fader.slider->value(), 0.0);
        QCOMPARE(fader.label->text(), QString("0.0"));
        QCOMPARE(fader.changes, 0);  // set-up is no change

        showWindow();
        fader.slider->move(100, 30);
        // Worked: x = 100 + 2 − 12 = 90 and y = 30 + 149 − 7 − 113 − 4 = 55, so moving the slider
        // carries the thumb along.
        QCOMPARE(thumb->geometry().topLeft(), QPoint(100 + 2 - 12, 30 + 149 - 7 - 113 - 4));
        fader.slider->hide();
        QVERIFY(thumb->isHidden());
        fader.slider->show();
        QVERIFY(!thumb->isHidden());

        // Hidden before the window shows: the thumb stays hidden with it.
        window_->hide();
        fader.slider->hide();
        window_->show();
        QVERIFY(thumb->isHidden());

        QWidget other;
        // Reparenting the slider moves the thumb to the new parent too, and deleting the slider
        // takes the thumb with it, leaving `other` with no children.
        fader.slider->setParent(&other);
        QCOMPARE(thumb->parentWidget(), &other);
        delete fader.slider;
        QVERIFY(other.findChildren<QWidget*>().isEmpty());
    }

    void thumbPicturesAreDrawn() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        const QImage plain = fader.slider->thumb()->grab().toImage();
        const QColor face = window_->palette().color(QPalette::Button);
        // Pixel (12, 2) is plain button face, while row 1 + (14 − 4) / 2 = 6 carries the drawn
        // line; the groove itself paints black.
        QCOMPARE(QColor(plain.pixel(12, 2)), face);
        QVERIFY(QColor(plain.pixel(12, 1 + (14 - 4) / 2)) != face);  // the lowered line across the middle
        QCOMPARE(QColor(fader.slider->grab().toImage().pixel(2, 70)), QColor(Qt::black));  // the groove

        bool painted = false;
        // Once a picture callback is set it replaces the default drawing and receives the whole
        // 24×14 thumb rectangle.
        fader.slider->setBtnPicture([&](QPainter&, const QRectF& rect, const QPalette&) {
            painted = rect == QRectF(0, 0, 24, 14);
        });
        fader.slider->thumb()->grab();
        QVERIFY(painted);
    }

    void draggingMovesThumbPositionAndValue() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        showWindow();
        QWidget* thumb = fader.slider->thumb();
        // The press lands on the thumb's centre (12, 7), which starts a drag.
        QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QVERIFY(fader.slider->dragging());
        QTest::mouseMove(thumb, QPoint(12, -3));  // ten pixels up
        QCOMPARE(fader.slider->thumbOffset(), 10);
        // Worked: 10 / 141 × 1320 ≈ 93.6, which rounds to 94. The label shows −52.44… as "-52.4",
        // and a single OnChange fires for the move.
        QCOMPARE(fader.slider->position(), 94);  // round(1320 * 10 / 141)
        QVERIFY(std::abs(fader.slider->value() - (-60.0 + 34.0 * 20.0 / 90.0)) < 1e-9);
        QCOMPARE(fader.label->text(), QString("-52.4"));
        QCOMPARE(fader.changes, 1);
        QCOMPARE(thumb->y(), 158 - 10);

        // Drags are clamped: past the top the position stops at Max 1320 (6.0), and past the
        // bottom at Min 0, where the label shows "off".
        QTest::mouseMove(thumb, QPoint(12, -500));  // far past the top: stops at Max
        QCOMPARE(fader.slider->position(), 1320);
        QCOMPARE(fader.slider->value(), 6.0);
        QTest::mouseMove(thumb, QPoint(12, 900));  // far past the bottom: Min, shown "off"
        QCOMPARE(fader.slider->position(), 0);
        QCOMPARE(fader.label->text(), QString("off"));
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QVERIFY(!fader.slider->dragging());
    }

    // Only the thumb starts a drag; a single click on the groove changes neither the position nor
    // the change count.
    void clicksOnTheGrooveDoNothing() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        showWindow();
        QTest::mouseClick(fader.slider, Qt::LeftButton, {}, QPoint(2, 10));
        QCOMPARE(fader.slider->position(), 0);
        QCOMPARE(fader.changes, 0);
    }

    void fractionOutsideZeroToOneIsARangeError() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        fader.slider->setPosition(500);
        // NaN fails the 0..1 check too. Each bad fraction must throw ERangeError with exactly this
        // message and leave the position at 500.
        for (const double fraction : {1.5, -0.01, std::nan("")}) {
            try {
                fader.slider->applyFraction(fraction);
                QFAIL("a fraction outside 0..1 was applied");
            } catch (const ERangeError& error) {
                QCOMPARE(QString::fromUtf8(error.what()),
                         QString::fromUtf8("Wert für Position liegt außerhalb von Min und Max"));
            }
        }
        QCOMPARE(fader.slider->position(), 500);
        QCOMPARE(fader.slider->fraction(), 500.0 / 1320.0);
    }

    // The value is kept apart from the position. −52.4 and −52.44 both map to position 94, yet the
    // second call still counts as a change and value() returns −52.44 exactly.
    void everyValueChangeIsReportedEvenWithoutMovingTheThumb() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        fader.slider->setValue(-52.4);
        QCOMPARE(fader.slider->position(), 94);
        QCOMPARE(fader.changes, 1);
        fader.slider->setValue(-52.44);
        QCOMPARE(fader.slider->position(), 94);
        QCOMPARE(fader.changes, 2);
        QCOMPARE(fader.slider->value(), -52.44);
        fader.slider->setValue(-52.44);  // the same value is no change
        QCOMPARE(fader.changes, 2);
        // A value above the scale's top is clamped to 6.0 at position 1320. A NaN value throws
        // std::invalid_argument and leaves the value as it was.
        fader.slider->setValue(99.0);
        QCOMPARE(fader.slider->value(), 6.0);
        QCOMPARE(fader.slider->position(), 1320);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, fader.slider->setValue(std::nan("")));
        QCOMPARE(fader.slider->value(), 6.0);
    }

    void doubleClickResetsToDefaultAndQuietensPressesFor500Ms() {
        Fader fader(window_.get(), kChannelVolumeScale);
        fader.slider->loaded();
        showWindow();
        QWidget* thumb = fader.slider->thumb();
        QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        // The double-click resets the slider to its default value 0.0, which the scale places at
        // position 1060.
        QTest::mouseDClick(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QCOMPARE(fader.slider->value(), 0.0);
        QCOMPARE(fader.slider->position(), 1060);
        QCOMPARE(fader.label->text(), QString("0.0"));

        // For 500 ms after a double-click, presses do nothing: at 499 ms no drag starts, while at
        // exactly 500 ms one does.
        clock_->advance(499);
        QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QVERIFY(!fader.slider->dragging());
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        clock_->advance(1);
        QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(12, 7));
        QVERIFY(fader.slider->dragging());
        QTest::mouseRelease(thumb, Qt::LeftButton, {}, QPoint(12, 7));

        // On the groove too.
        fader.slider->setValue(-30.0);
        // A double-click on the groove resets the value as well, here from −30.0.
        QTest::mouseDClick(fader.slider, Qt::LeftButton, {}, QPoint(2, 70));
        QTest::mouseRelease(fader.slider, Qt::LeftButton, {}, QPoint(2, 70));
        QCOMPARE(fader.slider->value(), 0.0);
    }

    // The link button only takes effect while it is down. Before that, the faders are set
    // independently to −12 and −20, a distance of −8 that linking preserves.
    void linkedMasterFadersKeepTheirDistance() {
        Fader left(window_.get(), kMasterVolumeScale, 50);
        Fader right(window_.get(), kMasterVolumeScale, 100);
        TPicButton link(window_.get());
        link.setButtonStyle(pbsRaster);
        link.loaded();
        // Each slider is made the other's partner and shares the one link button; each is loaded
        // only after its partner and button are set.
        for (auto [a, b] : {std::pair{left.slider, right.slider}, std::pair{right.slider, left.slider}}) {
            a->setPartner(b);
            a->setLinkButton(&link);
            a->loaded();
        }
        left.slider->setValue(-12.0);
        right.slider->setValue(-20.0);
        link.setDown(true);
        // Moving left to 0.0 moves right to −8.0. At −90 right's value stops at −90, but linkValue
        // keeps −98, so returning left to −12 restores right to −20 exactly, position included.
        left.slider->setValue(0.0);
        QCOMPARE(right.slider->value(), -8.0);
        left.slider->setValue(-90.0);
        QCOMPARE(right.slider->value(), -90.0);
        QCOMPARE(right.slider->linkValue(), -98.0);
        left.slider->setValue(-12.0);
        QCOMPARE(right.slider->value(), -20.0);
        QCOMPARE(right.slider->position(), kMasterVolumeScale.valueToPos(-20.0));
    }

private:
    // Waits until the window is exposed so QTest mouse events reach the widgets. A failed QVERIFY
    // here returns from this helper only, not from the calling test.
    void showWindow() {
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    std::unique_ptr<ManualControlClock> clock_;
    std::unique_ptr<ScopedControlClock> clockScope_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::SliderTest)
#include "slider_test.moc"
