/*
 * Tests the LED bar graph: its defaults, how many LEDs it builds from its height and LED height
 * and where they sit, how the level lights them, when a resize rebuilds them or only moves them,
 * and how degenerate settings are raised to workable values. LitPattern reads the LEDs bottom
 * first, '#' for lit and '.' for dark.
 */
#include "panel/controls/t_bar_graph.h"
#include "panel/controls/t_lumi.h"
#include "panel/testing/qt_test_environment.h"

namespace cvpanel {
namespace {

QString LitPattern(const TBarGraph& graph) {
    QString pattern;
    for (const TLumi* lumi : graph.lumis()) pattern += lumi->on() ? '#' : '.';
    return pattern;
}

}  // namespace

class BarGraphTest : public QObject {
    Q_OBJECT
private slots:
    void defaultsAndLedLayout() {
        TBarGraph graph;
        QCOMPARE(graph.size(), QSize(18, 164));
        QCOMPARE(graph.level(), 0);
        QCOMPARE(graph.levelMax(), 65535);
        QCOMPARE(graph.lumiHeight(), 6);
        QCOMPARE(graph.lumiColor(), kDelphiLime);
        QCOMPARE(graph.bevelOuter(), TBevel::Lowered);
        QVERIFY(graph.lumis().isEmpty());  // built when loading completes
        graph.loaded();
        // 164 div 5 LEDs, 15 wide at left 1, the bottom one at 164 - 6 - 2, neighbours sharing a row.
        QCOMPARE(graph.lumis().size(), 32);
        // The step between LEDs is LumiHeight - 1: the bottom one at 156 = 164 - 6 - 2, the next 5
        // higher at 151, overlapping by one row.
        QCOMPARE(graph.lumis()[0]->geometry(), QRect(1, 156, 15, 6));
        QCOMPARE(graph.lumis()[1]->geometry(), QRect(1, 151, 15, 6));
        // 32 LEDs at that step put the top one at 156 - 31 * 5 = 1.
        QCOMPARE(graph.lumis()[31]->geometry().top(), 1);
        QCOMPARE(graph.lumis()[0]->colorOn(), kDelphiLime);
    }

    void levelLightsUpToItsLedAndNeverSwitchesOff() {
        TBarGraph graph;
        graph.resize(18, 55);  // 11 LEDs: index = round(level / 1000 * 10)
        graph.setLevelMax(1000);
        graph.loaded();
        QCOMPARE(graph.lumis().size(), 11);
        // 300 of 1000 gives index 3, so LEDs 0 to 3 light.
        graph.setLevel(300);
        QCOMPARE(LitPattern(graph), QString("####......."));
        graph.setLevel(100);  // lower: nothing goes off
        QCOMPARE(LitPattern(graph), QString("####......."));
        graph.setLevel(250);  // 2.5 rounds to even: LED 2, already lit
        // topIndex stays at the highest LED lit so far.
        QCOMPARE(graph.topIndex(), 3);
        graph.setLevel(1001);  // above full scale: ignored
        QCOMPARE(graph.level(), 250);
        QCOMPARE(LitPattern(graph), QString("####......."));
        graph.setLevel(1000);
        QCOMPARE(LitPattern(graph), QString("###########"));
        // Switching off darkens every LED and reports level 0; switching on again brings back the
        // last level, 1000.
        graph.setOn(false);
        QCOMPARE(LitPattern(graph), QString("..........."));
        QCOMPARE(graph.level(), 0);
        graph.setOn(true);
        QCOMPARE(LitPattern(graph), QString("###########"));
        QCOMPARE(graph.level(), 1000);
    }

    void ledsAreRebuiltOnlyWhenTheirCountChanges() {
        QWidget window;
        auto* graph = new TBarGraph(&window);
        graph->loaded();
        window.show();  // a hidden widget gets its resize events only when shown
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        graph->setLevel(65535);
        graph->resize(30, 166);  // 166 div 5 = 33 LEDs: rebuilt
        QCOMPARE(graph->lumis().size(), 33);
        TLumi* first = graph->lumis()[0];
        // With the same count the LED objects are kept and only their geometry follows the new
        // size.
        graph->resize(30, 167);  // 33 LEDs again: only moved
        QCOMPARE(graph->lumis()[0], first);
        // Width 30 gives LEDs 27 wide, with the bottom one at 167 - 6 - 2 = 159.
        QCOMPARE(graph->lumis()[0]->geometry(), QRect(1, 159, 27, 6));
        graph->setLumiHeight(11);  // 167 div 10
        QCOMPARE(graph->lumis().size(), 16);
        // Height 11 gives a step of 10 and the bottom LED at 167 - 11 - 2 = 154.
        QCOMPARE(graph->lumis()[0]->geometry(), QRect(1, 154, 27, 11));
        graph->setLumiColor(kDelphiRed);
        // A new colour reaches LEDs that already exist, up to the top one.
        QCOMPARE(graph->lumis()[15]->colorOn(), kDelphiRed);
    }

    void degenerateSettingsAreClamped() {
        TBarGraph graph;
        graph.setLumiHeight(1);  // would divide by zero
        // 2 is the lowest height, a step of 1, so 164 pixels make 164 LEDs.
        QCOMPARE(graph.lumiHeight(), 2);
        graph.setLevelMax(0);
        QCOMPARE(graph.levelMax(), 1);
        graph.loaded();
        QCOMPARE(graph.lumis().size(), 164);
        graph.setLevel(1);
        // With LevelMax 1, level 1 is full scale and reaches the top LED, 163.
        QCOMPARE(graph.topIndex(), 163);
    }
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::BarGraphTest)
#include "bar_graph_test.moc"
