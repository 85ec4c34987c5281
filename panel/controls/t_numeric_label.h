// TNumericLabel shows the value of a knob or fader ("off" for minus infinity) in its own format, and lets the user
// type a new value into an edit box laid over it (TKnobEdit) after a double click.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

namespace cvpanel {

class TKnob;
class TKnobEdit;
class TPositionControl;

class TNumericLabel : public QLabel {
    Q_OBJECT
public:
    explicit TNumericLabel(QWidget* parent = nullptr);
    ~TNumericLabel() override;

    double number() const { return number_; }
    // The caption becomes "off" for an infinite number (either sign), else the number in NumFmt.
    void setNumber(double number);
    QString numFmt() const { return numFmt_; }
    // Reformats the current number. See FormatNumber for the formats understood.
    void setNumFmt(const QString& numFmt);

    TPositionControl* control() const;
    // Only a knob or a fader (or nothing): anything else throws EInvalidOperation and changes nothing. The
    // control takes this label as its display if it has none.
    void setControl(QWidget* control);

    // The in-place editor, once a double click has created it.
    TKnobEdit* editor() const { return editor_; }

    // The editor's outcomes. Commit converts the trimmed text in the user's locale: on success the bound control
    // takes the value and the editor hides; on failure the editor turns red with black text and keeps the focus.
    void commitEdit();
    void cancelEdit();
    // Back to the label's colours after an error.
    void restoreEditorColours();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void openEditor();
    // The editor covers the label wherever layouts move it.
    void placeEditor();
    void showCaption();

    double number_ = 0.0;
    QString numFmt_;
    QPointer<TPositionControl> control_;
    QPointer<TKnobEdit> editor_;
};

// The label's edit box: accepts digits, ",", "-", "." and backspace; Enter commits, Escape cancels this edit,
// leaving the box commits unless this edit was cancelled.
class TKnobEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TKnobEdit(TNumericLabel* label, QWidget* parent);

    // Stored only; the label decides which control takes the value.
    TKnob* knob() const;
    void setKnob(TKnob* knob);

    // A new edit starts: a cancel of an earlier edit no longer counts.
    void beginEdit() { editing_ = true; }
    void endEdit() { editing_ = false; }
    bool editing() const { return editing_; }

    // True for the keys the box takes as text (not counting keys without text, like the arrows).
    static bool IsAcceptedText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QPointer<TNumericLabel> label_;
    QPointer<TKnob> knob_;
    bool editing_ = false;
};

}  // namespace cvpanel
