/*
 * Checks the conversion between blue-green-red integer colours and QColor in both directions. It
 * then checks a TLumi's defaults and its painting: the fill comes from the on or off colour, and a
 * black outline runs round the edge.
 */
#include "panel/controls/delphi_color.h"
#include "panel/controls/t_lumi.h"
#include "panel/testing/qt_test_environment.h"

namespace cvpanel {

class LumiTest : public QObject {
    Q_OBJECT
private slots:
    void delphiColoursAreBlueGreenRed_data() {
        QTest::addColumn<int>("bgr");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("red") << kDelphiRed << QColor(255, 0, 0);
        QTest::newRow("lime") << kDelphiLime << QColor(0, 255, 0);
        QTest::newRow("grey") << kDelphiGrey << QColor(128, 128, 128);
        QTest::newRow("orange") << kDelphiOrange << QColor(255, 128, 0);
        QTest::newRow("blue") << 0xFF0000 << QColor(0, 0, 255);
        // The top byte is dropped on the way in, so the round trip compares with the low 24 bits
        // only.
        QTest::newRow("high byte ignored") << int(0x80000000u | 0x0000FFu) << QColor(255, 0, 0);
    }
    void delphiColoursAreBlueGreenRed() {
        QFETCH(int, bgr);
        QFETCH(QColor, colour);
        QCOMPARE(ColorFromDelphi(bgr), colour);
        QCOMPARE(DelphiFromColor(colour), bgr & 0xFFFFFF);
    }

    void defaults() {
        TLumi lumi;
        QCOMPARE(lumi.size(), QSize(16, 6));
        QCOMPARE(lumi.colorOn(), kDelphiLime);
        QCOMPARE(lumi.colorOff(), kDelphiGrey);
        QCOMPARE(lumi.on(), false);
        QCOMPARE(lumi.frame(), true);
    }

    void fillsByStateWithABlackOutline() {
        QWidget window;
        auto* lumi = new TLumi(&window);
        lumi->setColorOn(kDelphiRed);
        lumi->loaded();
        const auto pixels = [&] { return lumi->grab().toImage(); };
        // The centre pixel (8,3) of the 16 x 6 lamp shows the off colour, grey by default.
        QCOMPARE(pixels().pixelColor(8, 3), QColor(128, 128, 128));
        lumi->setOn(true);
        QImage lit = pixels();
        QCOMPARE(lit.pixelColor(8, 3), QColor(255, 0, 0));
        // The four corners and the midpoint of the top edge all lie on the black outline.
        for (const QPoint corner : {QPoint(0, 0), QPoint(15, 0), QPoint(0, 5), QPoint(15, 5), QPoint(8, 0)}) {
            QCOMPARE(lit.pixelColor(corner), QColor(Qt::black));
        }
        // The new off colour shows once the lamp goes off.
        lumi->setColorOff(kDelphiOrange);
        lumi->setOn(false);
        QCOMPARE(pixels().pixelColor(8, 3), QColor(255, 128, 0));
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::LumiTest)
#include "lumi_test.moc"
