// TLumi: one LED, filled with its on or off colour and outlined in black.
#pragma once

#include "panel/controls/delphi_color.h"

#include <QWidget>

namespace cvpanel {

class TLumi : public QWidget {
    Q_OBJECT
public:
    explicit TLumi(QWidget* parent = nullptr);

    // Set-up from a window definition ends here. There is no designer in this program.
    void loaded() { loading_ = false; update(); }
    bool loading() const { return loading_; }

    // Colours as 0x00BBGGRR integers.
    int colorOn() const { return colorOn_; }
    void setColorOn(int color);
    int colorOff() const { return colorOff_; }
    void setColorOff(int color);
    bool on() const { return on_; }
    void setOn(bool on);
    // Kept for the window definitions; the LED always draws its outline.
    bool frame() const { return frame_; }
    void setFrame(bool frame) { frame_ = frame; }

    QSize sizeHint() const override { return QSize(16, 6); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool loading_ = true;
    int colorOn_ = kDelphiLime;
    int colorOff_ = kDelphiGrey;
    bool on_ = false;
    bool frame_ = true;
};

}  // namespace cvpanel
