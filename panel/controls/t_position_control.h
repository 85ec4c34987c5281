// What the knob and the fader share: an integer position (what the mouse moves) and a floating-point value (what
// the program reads and stores, decibels everywhere in this program), with the owner's mapping between them, a
// number label that shows the value, a partner that follows value changes while a link button is down, and the
// double-click reset to a default value.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <limits>

namespace cvpanel {

class TNumericLabel;
class TPicButton;

class TPositionControl : public QWidget {
    Q_OBJECT
public:
    using NotifyEvent = std::function<void(TPositionControl* sender)>;
    using PosToValueEvent = std::function<double(TPositionControl* sender, std::int32_t pos)>;
    using ValueToPosEvent = std::function<std::int32_t(TPositionControl* sender, double value)>;

    // Presses within this time after a double click do not move the control: they belong to the double click.
    static constexpr qint64 kDoubleClickQuietMs = 500;

    ~TPositionControl() override;

    // Set-up from a window definition ends here; until then the control is "loading" and value changes are
    // ignored. There is no designer in this program, so nothing here ever runs at design time.
    void loaded();
    bool loading() const { return loading_; }

    std::int32_t min() const { return min_; }
    std::int32_t max() const { return max_; }
    // Max stays above Min: a Max at or below Min becomes Min + 1, a Min at or above Max becomes Max - 1. The
    // position is clamped into the new range without events.
    void setMin(std::int32_t min);
    void setMax(std::int32_t max);
    std::int32_t position() const { return position_; }
    virtual void setPosition(std::int32_t position) = 0;

    double value() const { return value_; }
    // Clamped into valueAtMin()..valueAtMax(). Ignored while loading. Throws std::invalid_argument for NaN.
    virtual void setValue(double value) = 0;
    // A partner's value change: moves this control by the same difference, remembered even where this control
    // cannot follow (LinkValue is not clamped), so the pair keeps its distance.
    void setValueLinked(double linkValue);
    double linkValue() const { return linkValue_; }
    // The values at Min and at Max, known once loading has completed.
    double valueAtMin() const { return valueAtMin_; }
    double valueAtMax() const { return valueAtMax_; }

    double defaultValue() const { return defaultValue_; }
    void setDefaultValue(double value) { defaultValue_ = value; }
    bool showOff() const { return showOff_; }
    void setShowOff(bool showOff) { showOff_ = showOff; }

    // The label that shows the value; the label takes this control as its own if it has none.
    TNumericLabel* display() const;
    void setDisplay(TNumericLabel* display);
    TPositionControl* partner() const;
    TPicButton* linkButton() const;
    void setLinkButton(TPicButton* button);

    NotifyEvent OnChange;
    PosToValueEvent OnRequirePosToValue;
    ValueToPosEvent OnRequireValueToPos;

protected:
    TPositionControl(std::int32_t defaultMax, QWidget* parent);

    // The owner's mapping; the identity (rounded) without one.
    double requirePosToValue(std::int32_t pos);
    std::int32_t requireValueToPos(double value);
    // Shows "off" while ShowOff and Position <= Min, else the value.
    void updateDisplay();
    void fireChange();
    // The partner step after a value change from `oldValue` to `newValue`.
    void followPartner(double oldValue, double newValue);
    // Double click: back to the default value, and the quiet time for presses begins.
    void resetToDefault();
    bool inDoubleClickQuietTime() const;
    // Shared by setValue of both controls: NaN has no position and is refused before anything changes; the
    // clamp into the value range also sets LinkValue unless a partner drives the change.
    static void rejectNaN(double value);
    double clampIncomingValue(double value);
    void storePartner(TPositionControl* partner);

    // What a control finishes on its own when loading completes (after the value range is known).
    virtual void finishLoading() = 0;
    // Min, Max or Position changed without an event.
    virtual void rangeChanged() = 0;

    std::int32_t min_ = 0;
    std::int32_t max_;
    std::int32_t position_ = 0;
    double value_ = 0.0;
    double linkValue_ = 0.0;
    double valueAtMin_ = 0.0;
    double valueAtMax_ = 0.0;
    bool settingValue_ = false;
    bool settingValueFromPosition_ = false;
    bool drivenByPartner_ = false;

private:
    bool loading_ = true;
    double defaultValue_ = 0.0;
    bool showOff_ = true;
    qint64 lastDoubleClickMs_ = std::numeric_limits<qint64>::min();
    bool doubleClicked_ = false;
    QPointer<TNumericLabel> display_;
    QPointer<TPositionControl> partner_;
    QPointer<TPicButton> linkButton_;
};

// Sets a flag for a scope and puts back what it was.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = saved_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
    bool saved_;
};

}  // namespace cvpanel
