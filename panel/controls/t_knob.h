// TKnob: a rotary knob. The pointer turns from the left of straight down (Min) clockwise over the top to the
// right of straight down (Max), leaving a dead zone at the bottom; pressing moves the pointer to the mouse, and a
// drag never jumps across the dead zone.
#pragma once

#include "panel/controls/knob_geometry.h"
#include "panel/controls/knob_pictures.h"
#include "panel/controls/t_position_control.h"

#include <QColor>
#include <QLine>

#include <numbers>

namespace cvpanel {

class TKnob : public TPositionControl {
    Q_OBJECT
public:
    explicit TKnob(QWidget* parent = nullptr);
    ~TKnob() override;

    // Clamped into Min..Max; an unchanged position does nothing. Otherwise the value follows through
    // OnRequirePosToValue (unless the change comes from the value), the pointer moves, the display shows the
    // value ("off" at Min with ShowOff) and OnChange fires.
    void setPosition(std::int32_t position) override;
    // Moves the position through OnRequireValueToPos and then the linked partner by the same difference.
    void setValue(double value) override;

    TKnob* partner() const;
    void setPartner(TKnob* partner) { storePartner(partner); }

    int limit() const { return limit_; }
    // 0..99 hundredths of a half turn; anything else throws std::invalid_argument (the stops would meet).
    void setLimit(int limit);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QColor mrkColor() const { return mrkColor_; }
    void setMrkColor(const QColor& color);
    int mrkWidth() const { return mrkWidth_; }
    // Throws std::invalid_argument below 0.
    void setMrkWidth(int width);
    int mrkCenterOffs() const { return mrkCenterOffs_; }
    void setMrkCenterOffs(int offset);
    int mrkFrameDistance() const { return mrkFrameDistance_; }
    void setMrkFrameDistance(int distance);
    // Kept for window definitions; there is no designer in this program.
    bool mrkShowInDesigner() const { return mrkShowInDesigner_; }
    void setMrkShowInDesigner(bool show) { mrkShowInDesigner_ = show; }

    // The knob's picture; without one the knob is a white square with a disc in Color.
    void setPicture(PicturePainter picture);
    bool hasPicture() const { return static_cast<bool>(picture_); }

    // The pointer as drawn: from the inner to the outer end point, and its angle.
    QLine pointerLine() const { return pointerLine_; }
    double pointerAngle() const { return pointerAngle_; }
    bool dragging() const { return dragging_; }

    // Called after painting.
    NotifyEvent OnPaint;

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void finishLoading() override;
    void rangeChanged() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    static constexpr double kRestingPreviousAngle = std::numbers::pi;  // a half turn: no dead-zone rule

    void computeBounds();
    // Puts the pointer at the mouse angle while the position follows the mouse, else at the position's angle.
    void placePointer();
    void followMouse(QPointF point, bool press);

    int limit_ = 15;
    KnobStops stops_;
    QColor color_;
    QColor mrkColor_;
    int mrkWidth_ = 1;
    int mrkCenterOffs_ = 2;
    int mrkFrameDistance_ = 4;
    bool mrkShowInDesigner_ = false;
    PicturePainter picture_;

    QPointF centre_;
    double outerRadius_ = 0.0;
    double innerRadius_ = 0.0;
    double pointerAngle_ = 0.0;
    double mouseAngle_ = 0.0;
    double previousAngle_ = kRestingPreviousAngle;
    QLine pointerLine_;
    bool dragging_ = false;
    bool settingPositionFromAngle_ = false;
};

}  // namespace cvpanel
