/*
 * Checks the gallery from two sides: the PNG that SaveGalleryPicture writes, and the widget tree
 * that BuildGallery returns. The picture tests look at its size, at pure green being present, and
 * at an unwritable path being reported. The tree test finds each control class with findChildren
 * and checks that the states the gallery must show are there. The tests share no state; each
 * builds its own temporary folder or gallery.
 */
#include "panel/app/gallery.h"
#include "panel/controls/t_bar_graph.h"
#include "panel/controls/t_knob.h"
#include "panel/controls/t_level_meter.h"
#include "panel/controls/t_lumi.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_pic_button.h"
#include "panel/controls/t_slider.h"
#include "panel/testing/qt_test_environment.h"

#include <QImage>
#include <QTemporaryDir>

#include <algorithm>

namespace cvpanel {

class GalleryTest : public QObject {
    Q_OBJECT
private slots:
    void rendersAPictureOfSensibleSize() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("gallery.png");
        QString error;
        QVERIFY2(SaveGalleryPicture(path, error), qPrintable(error));
        const QImage picture(path);
        QVERIFY(!picture.isNull());
        // The width must lie in 300..4000 and the height in 400..4000; on failure the message
        // shows the measured number.
        QVERIFY2(picture.width() >= 300 && picture.width() <= 4000, qPrintable(QString::number(picture.width())));
        QVERIFY2(picture.height() >= 400 && picture.height() <= 4000, qPrintable(QString::number(picture.height())));
        // Something is drawn: the lit level meters and LEDs put pure green into the picture.
        bool green = false;
        // Both loops stop at the first pixel exactly equal to QColor(0, 255, 0), so a blended or
        // dimmed green does not count.
        for (int y = 0; y < picture.height() && !green; ++y) {
            for (int x = 0; x < picture.width() && !green; ++x) green = picture.pixelColor(x, y) == QColor(0, 255, 0);
        }
        QVERIFY(green);
    }

    void anUnwritablePathIsReported() {
        QTemporaryDir folder;
        QString error;
        // The subfolder "missing" is never created inside the temporary folder, so the write
        // fails; only a non-empty error is required, not its wording.
        QVERIFY(!SaveGalleryPicture(folder.filePath("missing/gallery.png"), error));
        QVERIFY(!error.isEmpty());
    }

    void showsEveryControlInItsMainStates() {
        const auto gallery = BuildGallery();
        const auto buttons = gallery->findChildren<TPicButton*>();
        // True when at least one button in the gallery currently shows `face`.
        const auto has = [&](ButtonFace face) {
            return std::any_of(buttons.begin(), buttons.end(), [&](TPicButton* b) { return b->shownFace() == face; });
        };
        QVERIFY(has(ButtonFace::Up));
        QVERIFY(has(ButtonFace::Down));
        QVERIFY(has(ButtonFace::Over));
        QVERIFY(has(ButtonFace::Disabled));
        const auto lumis = gallery->findChildren<TLumi*>();
        QVERIFY(std::any_of(lumis.begin(), lumis.end(), [](TLumi* l) { return l->on(); }));
        QVERIFY(std::any_of(lumis.begin(), lumis.end(), [](TLumi* l) { return !l->on(); }));
        QVERIFY(!gallery->findChildren<TBarGraph*>().isEmpty());
        const auto meters = gallery->findChildren<TLevelMeter*>();
        QVERIFY(std::any_of(meters.begin(), meters.end(), [](TLevelMeter* m) { return m->peakIndex() >= 0; }));
        // A negative peakIndex() means no peak is held; here a peak must be held with fewer
        // segments lit, for example a peak at 7 with 4 lit.
        QVERIFY(std::any_of(meters.begin(), meters.end(), [](TLevelMeter* m) {
            return m->peakIndex() >= 0 && m->litCount() < m->peakIndex();  // falling below a held peak
        }));

        // Knobs must appear at both ends of their range, and at least one must be drawn without a
        // picture.
        const auto knobs = gallery->findChildren<TKnob*>();
        QVERIFY(std::any_of(knobs.begin(), knobs.end(), [](TKnob* k) { return k->position() == k->min(); }));
        QVERIFY(std::any_of(knobs.begin(), knobs.end(), [](TKnob* k) { return k->position() == k->max(); }));
        QVERIFY(std::any_of(knobs.begin(), knobs.end(), [](TKnob* k) { return !k->hasPicture(); }));
        const auto faders = gallery->findChildren<TSlider*>();
        QVERIFY(std::any_of(faders.begin(), faders.end(), [](TSlider* f) { return f->hasBtnPicture(); }));
        QVERIFY(std::any_of(faders.begin(), faders.end(), [](TSlider* f) { return !f->hasBtnPicture(); }));
        const auto labels = gallery->findChildren<TNumericLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](TNumericLabel* l) { return l->text() == "off"; }));
        // isVisibleTo measures visibility relative to the gallery itself, so this count works
        // without the gallery ever being shown on screen; exactly two open editors are required.
        const int openEditors = static_cast<int>(std::count_if(labels.begin(), labels.end(), [&](TNumericLabel* l) {
            return l->editor() != nullptr && l->editor()->isVisibleTo(gallery.get());
        }));
        QCOMPARE(openEditors, 2);
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::GalleryTest)
#include "gallery_test.moc"
