#include "panel/testing/qt_test_environment.h"

#include <QFont>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>

namespace cvpanel::testing {

void PrepareQtTestProcess() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // An inherited theme (GTK, KDE) would change fonts, palettes and dialogs under the test.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("QT_STYLE_OVERRIDE");
    qunsetenv("QT_SCALE_FACTOR");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

void SettleQtTestApplication(QApplication& app) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    QApplication::setFont(font);
    QLocale::setDefault(QLocale::c());
    app.setApplicationName("corvelmknt-test");
}

}  // namespace cvpanel::testing
