/*
 * Holds what the knob and the fader share: range setters that keep Max above Min, the end of
 * loading that fixes the value range through the owner's mapping, the display, the change event,
 * the partner link and the double-click quiet time. A subclass's setValue calls rejectNaN and
 * clampIncomingValue first, stores the value, then calls fireChange and followPartner.
 * followPartner reaches the partner through setValueLinked, which marks the change as
 * partner-driven so that clampIncomingValue leaves the partner's link value alone. Until loaded
 * runs, valueAtMin_ and valueAtMax_ stay at zero.
 */
#include "panel/controls/t_position_control.h"

#include "panel/controls/control_clock.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_pic_button.h"
#include "panel/core/rounding.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace cvpanel {

TPositionControl::TPositionControl(std::int32_t defaultMax, QWidget* parent) : QWidget(parent), max_(defaultMax) {}

TPositionControl::~TPositionControl() = default;

TNumericLabel* TPositionControl::display() const { return display_; }
TPositionControl* TPositionControl::partner() const { return partner_; }
TPicButton* TPositionControl::linkButton() const { return linkButton_; }
void TPositionControl::setLinkButton(TPicButton* button) { linkButton_ = button; }
void TPositionControl::storePartner(TPositionControl* partner) { partner_ = partner; }

void TPositionControl::loaded() {
    // Only the first call does anything; a second call neither measures the range again nor
    // repeats finishLoading.
    if (!loading_) return;
    loading_ = false;
    // The range is read from the owner's mapping at the two ends, so the mapping must be set
    // before loaded; with the aux send scale this gives -90 and 6.
    valueAtMin_ = requirePosToValue(min_);
    valueAtMax_ = requirePosToValue(max_);
    // A falling scale still clamps between its two ends.
    if (valueAtMin_ > valueAtMax_) std::swap(valueAtMin_, valueAtMax_);
    // Runs after the range is stored, because the subclass clamps its starting value into it.
    finishLoading();
}

void TPositionControl::setMin(std::int32_t min) {
    // At or above rather than above: equal ends would leave Max - Min zero, and the slider divides
    // by it.
    min_ = min >= max_ ? max_ - 1 : min;
    position_ = std::clamp(position_, min_, max_);
    rangeChanged();
}

void TPositionControl::setMax(std::int32_t max) {
    max_ = max <= min_ ? min_ + 1 : max;
    position_ = std::clamp(position_, min_, max_);
    rangeChanged();
}

void TPositionControl::setValueLinked(double linkValue) {
    // A partner step that arrives while this control is inside its own setValue is dropped, so a
    // pair linked both ways does not send the change back and forth.
    if (settingValue_) return;
    FlagScope driven(drivenByPartner_);
    // Stored before the clamp so the unclamped target survives: a partner at -20 pushed down by 80
    // keeps a link value of -100 while its value stops at -90.
    linkValue_ = linkValue;
    setValue(linkValue);
}

void TPositionControl::setDisplay(TNumericLabel* display) {
    display_ = display;
    // A label that already has a control keeps it.
    if (display != nullptr && display->control() == nullptr) display->setControl(this);
    // While loading the value range is still unknown, so the first display waits for
    // finishLoading.
    if (!loading_) updateDisplay();
}

double TPositionControl::requirePosToValue(std::int32_t pos) {
    return OnRequirePosToValue ? OnRequirePosToValue(this, pos) : static_cast<double>(pos);
}

std::int32_t TPositionControl::requireValueToPos(double value) {
    return OnRequireValueToPos ? OnRequireValueToPos(this, value) : RoundToInt32(value);
}

void TPositionControl::updateDisplay() {
    if (display_ == nullptr) return;
    // Minus infinity marks the bottom for the label, which the tests read as "off".
    display_->setNumber(showOff_ && position_ <= min_ ? -std::numeric_limits<double>::infinity() : value_);
}

void TPositionControl::fireChange() {
    if (OnChange) OnChange(this);
}

void TPositionControl::followPartner(double oldValue, double newValue) {
    // The partner follows only when both the partner and the button are set and the button is
    // down.
    if (partner_ == nullptr || linkButton_ == nullptr || !linkButton_->down()) return;
    // The partner's link value, not its clamped value, carries the distance, so a pair pushed past
    // an end comes back apart by the same amount.
    const double target = partner_->linkValue() + (newValue - oldValue);
    // Values at infinity (an owner scale that ends there) leave no distance to keep.
    if (std::isnan(target)) return;
    partner_->setValueLinked(target);
}

void TPositionControl::resetToDefault() {
    setValue(defaultValue_);
    // The clock is read after setValue, so the quiet time counts from the end of the reset.
    lastDoubleClickMs_ = ControlClock::current().nowMs();
    doubleClicked_ = true;
}

bool TPositionControl::inDoubleClickQuietTime() const {
    // Before any double click the flag is false, so the minimum timestamp never enters the
    // subtraction.
    return doubleClicked_ && ControlClock::current().nowMs() - lastDoubleClickMs_ < kDoubleClickQuietMs;
}

void TPositionControl::rejectNaN(double value) {
    if (std::isnan(value)) throw std::invalid_argument("a control's value cannot be NaN");
}

double TPositionControl::clampIncomingValue(double value) {
    const double clamped = std::clamp(value, valueAtMin_, valueAtMax_);
    // A partner-driven change keeps the unclamped target that setValueLinked stored.
    if (!drivenByPartner_) linkValue_ = clamped;
    return clamped;
}

}  // namespace cvpanel
