// The surroundings every widget test runs in: the offscreen platform, no platform theme, the Fusion style, a
// fixed font and the "C" locale, so results do not depend on the desktop or the user running them. A test that
// needs another locale sets it itself (QLocale::setDefault) and restores it.
#pragma once

#include <QApplication>
#include <QTest>

namespace cvpanel::testing {

// Call before the QApplication exists.
void PrepareQtTestProcess();
// Call once the QApplication exists.
void SettleQtTestApplication(QApplication& app);

}  // namespace cvpanel::testing

// Like QTEST_MAIN, with the fixed surroundings above.
#define CVMK_QTEST_MAIN(TestObject)                                      \
    int main(int argc, char** argv) {                                    \
        cvpanel::testing::PrepareQtTestProcess();                        \
        QApplication app(argc, argv);                                    \
        cvpanel::testing::SettleQtTestApplication(app);                  \
        TestObject test;                                                 \
        return QTest::qExec(&test, argc, argv);                          \
    }
