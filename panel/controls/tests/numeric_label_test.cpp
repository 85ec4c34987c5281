/*
 * Exercises TNumericLabel both alone and bound to a TKnob whose positions map to values through
 * kAuxSendScale. The label formats its number with a printf-like pattern and the decimal mark of
 * the default locale. init leaves the label showing -3.0 under "%.1f", and cleanup resets the
 * locale because several tests switch it to German. Editing goes through a TKnobEdit that a double
 * click creates and later reuses: it filters keys, commits on Enter or when focus leaves, cancels
 * on Escape, and keeps focus with a red background while the text is not a number.
 */
#include "panel/controls/control_errors.h"
#include "panel/controls/delphi_color.h"
#include "panel/controls/number_format.h"
#include "panel/controls/t_knob.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_slider.h"
#include "panel/core/scale_table.h"
#include "panel/testing/qt_test_environment.h"

#include <QLineEdit>
#include <QLocale>

#include <cmath>
#include <limits>
#include <memory>

namespace cvpanel {

class NumericLabelTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        window_ = std::make_unique<QWidget>();
        window_->resize(300, 200);
        knob_ = new TKnob(window_.get());
        knob_->setGeometry(10, 10, 40, 40);
        // The knob's range comes from the scale table, and the two callbacks convert between knob
        // positions and displayed values both ways.
        knob_->setMax(kAuxSendScale.maxPosition());
        knob_->OnRequirePosToValue = [](TPositionControl*, std::int32_t pos) { return kAuxSendScale.posToValue(pos); };
        knob_->OnRequireValueToPos = [](TPositionControl*, double v) { return kAuxSendScale.valueToPos(v); };
        label_ = new TNumericLabel(window_.get());
        label_->setGeometry(10, 60, 60, 16);
        label_->setNumFmt("%.1f");
        label_->setControl(knob_);
        knob_->loaded();
        // From here the label reads -3.0, the starting value every editor test checks against.
        knob_->setValue(-3.0);
        // A second focusable widget that takes focus away in the commit-on-leave tests.
        other_ = new QLineEdit(window_.get());
        other_->setGeometry(100, 10, 80, 20);
    }
    void cleanup() {
        window_.reset();
        // The default locale is process-wide; restoring it keeps German separators out of later
        // tests.
        QLocale::setDefault(QLocale::c());
    }

    void formats_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("number");
        QTest::addColumn<bool>("german");
        QTest::addColumn<QString>("caption");
        // Only a single float conversion with an optional '-' flag, width and precision is used as
        // given; zero padding, an integer conversion, two conversions or an empty pattern all fall
        // back to plain %f.
        QTest::newRow("default six places") << "%f" << 1.5 << false << "1.500000";
        QTest::newRow("one place") << "%.1f" << -48.0 << false << "-48.0";
        QTest::newRow("German comma") << "%.1f" << -48.0 << true << "-48,0";
        // The German locale changes the decimal mark but adds no thousands separator.
        QTest::newRow("German, no grouping") << "%.1f" << 1234.5 << true << "1234,5";
        QTest::newRow("width three") << "%3.0f" << 5.0 << false << "  5";
        QTest::newRow("wider than the width") << "%3.0f" << -100.0 << false << "-100";
        // 2.5 rounds to 3, away from zero, not to the even 2.
        QTest::newRow("no places, halves away from zero") << "%.0f" << 2.5 << false << "3";
        QTest::newRow("left aligned") << "%-6.1f|" << 1.5 << false << "1.5   |";
        QTest::newRow("text around") << "%.1f dB" << -6.0 << true << "-6,0 dB";
        QTest::newRow("escaped percent") << "100%%: %.0f" << 7.0 << false << "100%: 7";
        QTest::newRow("not a float: as %f") << "%d" << 1.5 << false << "1.500000";
        QTest::newRow("two numbers: as %f") << "%.1f %.1f" << 1.5 << false << "1.500000";
        QTest::newRow("empty: as %f") << "" << 1.5 << true << "1,500000";
        QTest::newRow("zero padding: as %f") << "%05.1f" << 1.5 << false << "1.500000";
    }
    void formats() {
        QFETCH(QString, format);
        QFETCH(double, number);
        QFETCH(bool, german);
        QFETCH(QString, caption);
        if (german) QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        TNumericLabel label;
        label.setNumber(number);
        label.setNumFmt(format);  // reformats the number it holds
        QCOMPARE(label.text(), caption);
        // numFmt returns the pattern as set, even when formatting fell back to %f.
        QCOMPARE(label.numFmt(), format);
    }

    void infinitiesReadOff() {
        TNumericLabel label;
        // A fresh label formats 0 with the default %f.
        QCOMPARE(label.numFmt(), QString("%f"));
        QCOMPARE(label.text(), QString("0.000000"));
        label.setNumber(-std::numeric_limits<double>::infinity());
        // Both infinities show the word off instead of a number.
        QCOMPARE(label.text(), QString("off"));
        label.setNumber(std::numeric_limits<double>::infinity());
        QCOMPARE(label.text(), QString("off"));
    }

    void controlMustBeAKnobOrASlider() {
        TNumericLabel label;
        TKnob knob;
        label.setControl(&knob);
        QLabel notAControl;
        try {
            // Anything but a knob or slider throws EInvalidOperation and leaves the earlier
            // control bound.
            label.setControl(&notAControl);
            QFAIL("a plain label was accepted as the control");
        } catch (const EInvalidOperation& error) {
            QCOMPARE(QString(error.what()), QString("Control for NumericLabel must be TKnob or TSlider"));
        }
        QCOMPARE(label.control(), &knob);
        // nullptr unbinds without throwing.
        label.setControl(nullptr);
        QCOMPARE(label.control(), nullptr);
    }

    void labelAndControlBindEachOtherOnlyWhenFree() {
        TKnob knob;
        TSlider slider;
        TNumericLabel first;
        TNumericLabel second;
        first.setControl(&knob);
        // Binding the label also sets the knob's display, because the knob had none.
        QCOMPARE(knob.display(), &first);
        second.setControl(&knob);  // the knob keeps its display
        QCOMPARE(knob.display(), &first);
        QCOMPARE(second.control(), &knob);
        TNumericLabel third;
        // Binding from the slider's side sets the label's control as well.
        slider.setDisplay(&third);
        QCOMPARE(third.control(), &slider);
    }

    void editorAcceptsOnlyNumberKeysAndEnterCommits() {
        showWindow();
        // A double click creates the editor over the label, filled with the label's text and
        // focused.
        QTest::mouseDClick(label_, Qt::LeftButton);
        TKnobEdit* editor = label_->editor();
        QVERIFY(editor != nullptr);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->text(), QString("-3.0"));
        QCOMPARE(editor->geometry(), label_->geometry());
        QCOMPARE(editor->knob(), knob_);
        QVERIFY(editor->hasFocus());
        // The editor follows later moves and resizes of the label.
        label_->setGeometry(20, 80, 70, 18);
        QCOMPARE(editor->geometry(), label_->geometry());
        editor->clear();
        // Letters, the space and '+' are dropped while digits, '-' and '.' stay, giving -12.5.
        QTest::keyClicks(editor, "-1a2 .x5+");
        QCOMPARE(editor->text(), QString("-12.5"));
        // Backspace removes the 5; typing 0 makes -12.0, which Return commits to the knob.
        QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, "0");
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(knob_->value(), -12.0);
        // The label reformats the knob's new value with %.1f, and the editor hides.
        QCOMPARE(label_->text(), QString("-12.0"));
        QVERIFY(!editor->isVisible());
    }

    void germanEditorTakesTheDecimalComma() {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        knob_->setValue(-6.0);
        showWindow();
        QTest::mouseDClick(label_, Qt::LeftButton);
        QCOMPARE(label_->editor()->text(), QString("-6,0"));
        label_->editor()->setText("  -4,5 ");  // pasted with spaces around: trimmed before converting
        // Key_Enter commits just as Key_Return does.
        QTest::keyClick(label_->editor(), Qt::Key_Enter);
        QCOMPARE(knob_->value(), -4.5);
        QCOMPARE(label_->text(), QString("-4,5"));
    }

    void aBadNumberTurnsTheEditorRedAndKeepsTheFocus() {
        showWindow();
        QTest::mouseDClick(label_, Qt::LeftButton);
        TKnobEdit* editor = label_->editor();
        editor->clear();
        // Each character passes the key filter, but the text as a whole is not a number.
        QTest::keyClicks(editor, "1-2");
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(knob_->value(), -3.0);
        QVERIFY(editor->isVisible());
        // The error shows as a red base with black text, and the knob keeps -3.0.
        QCOMPARE(editor->palette().color(QPalette::Base), ColorFromDelphi(kDelphiRed));
        QCOMPARE(editor->palette().color(QPalette::Text), QColor(Qt::black));

        // Leaving does not get past the error either.
        other_->setFocus();
        QVERIFY(editor->hasFocus());
        QCOMPARE(knob_->value(), -3.0);

        // Any key brings the label's colours back.
        QTest::keyClick(editor, Qt::Key_Left);
        // The colours come back from the label's window and window-text roles, not from the
        // editor's own palette.
        QCOMPARE(editor->palette().color(QPalette::Base), label_->palette().color(QPalette::Window));
        QCOMPARE(editor->palette().color(QPalette::Text), label_->palette().color(QPalette::WindowText));
    }

    void leavingTheEditorCommits() {
        showWindow();
        QTest::mouseDClick(label_, Qt::LeftButton);
        label_->editor()->clear();
        QTest::keyClicks(label_->editor(), "-20");
        // Moving focus away commits -20 without Enter and hides the editor.
        other_->setFocus();
        QCOMPARE(knob_->value(), -20.0);
        QVERIFY(!label_->editor()->isVisible());
    }

    void escapeCancelsOnlyTheEditItWasTypedIn() {
        showWindow();
        QTest::mouseDClick(label_, Qt::LeftButton);
        TKnobEdit* editor = label_->editor();
        editor->clear();
        QTest::keyClicks(editor, "-7");
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(!editor->isVisible());
        // Escape drops the typed -7; the knob and the label keep -3.0.
        QCOMPARE(knob_->value(), -3.0);
        QCOMPARE(label_->text(), QString("-3.0"));

        QTest::mouseDClick(label_, Qt::LeftButton);
        QCOMPARE(label_->editor(), editor);  // made once
        QVERIFY(editor->isVisible());
        editor->clear();
        QTest::keyClicks(editor, "-8");
        // A mouse click elsewhere moves focus, which commits -8 like any other focus loss.
        QTest::mouseClick(other_, Qt::LeftButton);
        QVERIFY(other_->hasFocus());
        QCOMPARE(knob_->value(), -8.0);
        QVERIFY(!editor->isVisible());
    }

private:
    void showWindow() {
        window_->show();
        window_->activateWindow();
        // The focus and key checks depend on the window being active, so this waits until it is.
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    // Owns the knob, label and line edit through the widget tree; init builds it again for each
    // test.
    std::unique_ptr<QWidget> window_;
    TKnob* knob_ = nullptr;
    TNumericLabel* label_ = nullptr;
    QLineEdit* other_ = nullptr;
};

}  // namespace cvpanel

CVMK_QTEST_MAIN(cvpanel::NumericLabelTest)
#include "numeric_label_test.moc"
