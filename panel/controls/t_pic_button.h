// TPicButton: a button drawn from four pictures (up, down, hover, disabled) that works as a push button, a
// latching toggle or one of a radio group, and can act as a display-only lamp. OnClick comes only from a change
// of state, never from the platform's own click.
#pragma once

#include "panel/controls/picture_painter.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace cvpanel {

enum TPicButtonStyle { pbsTaster, pbsRaster, pbsRadio };

class TPicButton : public QWidget {
    Q_OBJECT
public:
    explicit TPicButton(QWidget* parent = nullptr);
    ~TPicButton() override;

    // Set-up from a window definition ends here; until then the button is "loading". There is no designer in
    // this program, so nothing here ever runs at design time.
    void loaded();
    bool loading() const { return loading_; }

    bool down() const { return down_; }
    // Fires OnClick as the style says (see the source); no effect while this button is already changing state.
    void setDown(bool down);

    // Named buttonStyle because QWidget::style() is the widget style.
    TPicButtonStyle buttonStyle() const { return style_; }
    void setButtonStyle(TPicButtonStyle style);
    int groupIndex() const { return groupIndex_; }
    void setGroupIndex(int groupIndex);
    bool allowAllUp() const { return allowAllUp_; }
    void setAllowAllUp(bool allowAllUp) { allowAllUp_ = allowAllUp; }
    bool displayOnly() const { return displayOnly_; }
    void setDisplayOnly(bool displayOnly) { displayOnly_ = displayOnly; }

    // Owner pictures replace the drawn ones. Setting an empty picture leaves the slot empty: when the state
    // asks for an empty picture the button keeps showing what it showed.
    void setPicUp(const QPixmap& picture) { setPicture(ButtonFace::Up, picture); }
    void setPicDown(const QPixmap& picture) { setPicture(ButtonFace::Down, picture); }
    void setPicOver(const QPixmap& picture) { setPicture(ButtonFace::Over, picture); }
    void setPicDisabled(const QPixmap& picture) { setPicture(ButtonFace::Disabled, picture); }
    // An owner's picture, or a null one while the slot holds the drawn picture or was emptied.
    QPixmap picUp() const { return slots_[static_cast<int>(ButtonFace::Up)].picture; }
    QPixmap picDown() const { return slots_[static_cast<int>(ButtonFace::Down)].picture; }
    QPixmap picOver() const { return slots_[static_cast<int>(ButtonFace::Over)].picture; }
    QPixmap picDisabled() const { return slots_[static_cast<int>(ButtonFace::Disabled)].picture; }
    // The face the button shows now.
    ButtonFace shownFace() const { return shownFace_; }

    TPicButton* partner() const { return partner_; }
    void setPartner(TPicButton* partner) { partner_ = partner; }
    TPicButton* linkButton() const { return linkButton_; }
    void setLinkButton(TPicButton* linkButton) { linkButton_ = linkButton; }

    bool hovering() const { return hovering_; }
    // Ends the hover look; fires OnMouseMoveEnd every time.
    void endHover();

    std::function<void(TPicButton*)> OnClick;
    std::function<void(TPicButton*)> OnMouseMoveEnd;

    QSize sizeHint() const override { return QSize(32, 32); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // A picture slot: the drawn default until the owner sets one; an owner's empty picture empties it.
    struct PictureSlot {
        bool drawn = true;
        QPixmap picture;
        bool empty() const { return !drawn && picture.isNull(); }
    };

    void setPicture(ButtonFace face, const QPixmap& picture);
    PictureSlot& slot(ButtonFace face) { return slots_[static_cast<int>(face)]; }
    void showStatePicture();
    void showFace(ButtonFace face);
    void press();
    void enforceRadioGroup();
    QList<TPicButton*> radioGroup() const;

    bool loading_ = true;
    bool down_ = false;
    bool changingState_ = false;
    bool hovering_ = false;
    TPicButtonStyle style_ = pbsTaster;
    int groupIndex_ = 0;
    bool allowAllUp_ = false;
    bool displayOnly_ = false;
    PictureSlot slots_[4];
    ButtonFace shownFace_ = ButtonFace::Up;
    QPixmap shownPicture_;  // null while a drawn face is shown
    QPointer<TPicButton> partner_;
    QPointer<TPicButton> linkButton_;
};

}  // namespace cvpanel
