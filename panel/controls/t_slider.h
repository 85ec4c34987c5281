// TSlider: a vertical fader. The slider itself is the 4-pixel groove; its thumb is a separate widget placed in
// the slider's parent over the groove, moved by dragging. The thumb's centre stays MoveRestriction pixels away
// from either end of the groove.
#pragma once

#include "panel/controls/knob_pictures.h"
#include "panel/controls/t_position_control.h"

#include <QColor>
#include <QPointer>

namespace cvpanel {

class TSliderThumb;

class TSlider : public TPositionControl {
    Q_OBJECT
public:
    static constexpr int kGrooveWidth = 4;

    explicit TSlider(QWidget* parent = nullptr);
    ~TSlider() override;

    // Clamped into Min..Max, then applied as the fraction (Position - Min) / (Max - Min).
    void setPosition(std::int32_t position) override;
    // Clamped into the value range. A different value is stored, moves the position through
    // OnRequireValueToPos (unless it comes from the position), shows in the display, fires OnChange and moves the
    // linked partner: every change of value is reported, also one that does not move the thumb.
    void setValue(double value) override;
    // Moves the thumb to `fraction` of its travel and the position with it. Ignored while loading; outside
    // 0..1 it throws ERangeError and changes nothing.
    void applyFraction(double fraction);
    double fraction() const { return fraction_; }

    TSlider* partner() const;
    void setPartner(TSlider* partner) { storePartner(partner); }

    int btnHeight() const { return btnHeight_; }
    void setBtnHeight(int height);
    int btnWidth() const { return btnWidth_; }
    void setBtnWidth(int width);
    // The thumb's picture; without one the thumb is a raised panel with a centre line.
    void setBtnPicture(PicturePainter picture);
    bool hasBtnPicture() const { return static_cast<bool>(btnPicture_); }
    int moveRestriction() const { return moveRestriction_; }
    void setMoveRestriction(int pixels);
    // Free for the owner; nothing reads it.
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }
    // The groove colour.
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    int travel() const { return travel_; }
    int thumbOffset() const { return thumbOffset_; }
    // The thumb, once the slider sits in a parent.
    QWidget* thumb() const;
    bool dragging() const { return dragging_; }

    QSize sizeHint() const override { return {kGrooveWidth, 149}; }
    // The thumb shows and hides with the slider, also while the window is not shown (no events then).
    void setVisible(bool visible) override;

protected:
    void finishLoading() override;
    void rangeChanged() override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    friend class TSliderThumb;

    // Travel, thumb offset and the thumb's place from the current fraction and geometry.
    void placeThumb();
    // The thumb lives in the slider's parent; follows the slider when it moves to another parent.
    void adoptThumb();
    void thumbPressed(QMouseEvent* event);
    void thumbMoved(QMouseEvent* event);
    void thumbReleased();
    void thumbDoubleClicked(QMouseEvent* event);

    double fraction_ = 0.0;
    int travel_ = 0;
    int thumbOffset_ = 0;
    int btnHeight_ = 14;
    int btnWidth_ = 24;
    int moveRestriction_ = 4;
    int number_ = 0;
    QColor color_;
    PicturePainter btnPicture_;
    QPointer<TSliderThumb> thumb_;
    bool dragging_ = false;
    int grabY_ = 0;
};

}  // namespace cvpanel
