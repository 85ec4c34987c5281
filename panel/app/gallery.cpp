/*
 * Builds a window that shows every custom panel control in its main states, for viewing or for
 * saving as a PNG picture. Each section is a group box whose grid puts a control on row 0, an
 * optional number display on row 1 and a caption on row 2, one column per control. The builders
 * configure each control before calling loaded(), and mostly set levels and values afterwards.
 * Hover, decay and open editors are produced by sending the controls synthetic mouse and timer
 * events.
 */
#include "panel/app/gallery.h"

#include "panel/controls/delphi_color.h"
#include "panel/controls/knob_pictures.h"
#include "panel/controls/t_bar_graph.h"
#include "panel/controls/t_knob.h"
#include "panel/controls/t_level_meter.h"
#include "panel/controls/t_lumi.h"
#include "panel/controls/t_numeric_label.h"
#include "panel/controls/t_pic_button.h"
#include "panel/controls/t_slider.h"
#include "panel/core/scale_table.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QImageWriter>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

#include <limits>
#include <vector>

namespace cvpanel {
namespace {

// One row of a section: each control keeps its own size, with its state written under it.
class Section {
public:
    // The box is parented to parent and the grid to the box, so Qt owns every widget; the Section
    // object is only a builder and may go out of scope.
    Section(const QString& title, QBoxLayout* into, QWidget* parent) : box_(new QGroupBox(title, parent)) {
        grid_ = new QGridLayout(box_);
        grid_->setHorizontalSpacing(14);
        into->addWidget(box_);
    }

    template <typename Control>
    Control* add(const QString& caption, int loadedWidth = 0, int loadedHeight = 0) {
        auto* control = new Control(box_);
        if (loadedWidth > 0) control->resize(loadedWidth, loadedHeight);
        control->setFixedSize(control->size());
        // Row 1 of this column stays free for addDisplay.
        grid_->addWidget(control, 0, column_, Qt::AlignHCenter | Qt::AlignBottom);
        auto* label = new QLabel(caption, box_);
        label->setAlignment(Qt::AlignHCenter);
        grid_->addWidget(label, 2, column_, Qt::AlignHCenter | Qt::AlignTop);
        ++column_;
        return control;
    }

    // A number label under the last control added, as the panel's windows show a knob's value.
    TNumericLabel* addDisplay(const QString& numFmt) {
        auto* display = new TNumericLabel(box_);
        display->setNumFmt(numFmt);
        display->setAlignment(Qt::AlignCenter);
        display->setFixedSize(44, 16);
        grid_->addWidget(display, 1, column_ - 1, Qt::AlignHCenter);
        return display;
    }

    QWidget* box() const { return box_; }

private:
    QGroupBox* box_;
    QGridLayout* grid_ = nullptr;
    int column_ = 0;
};

// The hover look comes only from the mouse; the gallery shows it by moving a mouse over the button.
void ShowHovering(TPicButton* button) {
    // The centre of the button; sendEvent delivers the move at once, before the gallery is built
    // further.
    const QPointF inside(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent move(QEvent::MouseMove, inside, button->mapToGlobal(inside), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(button, &move);
}

// Lets a meter fall for `ticks` decay ticks, as its timer would.
void Decay(TLevelMeter* meter, int ticks) {
    // Each posted tick carries the meter's timerId, as a tick of its own timer would.
    // sendPostedEvents then delivers only ticks, only to this meter, before Decay returns.
    for (int i = 0; i < ticks; ++i) QCoreApplication::postEvent(meter, new TLevelMeter::TickEvent(meter->timerId()));
    QCoreApplication::sendPostedEvents(meter, TLevelMeter::kTickEvent);
}

void AddPictureButtons(QBoxLayout* layout, QWidget* parent) {
    Section section("Picture buttons", layout, parent);
    // Each button gets its style, down state and flags first and loaded() last.
    section.add<TPicButton>("up")->loaded();
    auto* down = section.add<TPicButton>("down");
    down->setButtonStyle(pbsRaster);
    down->setDown(true);
    down->loaded();
    auto* over = section.add<TPicButton>("over");
    over->loaded();
    auto* disabled = section.add<TPicButton>("disabled");
    disabled->setEnabled(false);
    disabled->loaded();
    auto* lampOff = section.add<TPicButton>("lamp off");
    lampOff->setDisplayOnly(true);
    lampOff->loaded();
    auto* lampOn = section.add<TPicButton>("lamp on");
    lampOn->setDisplayOnly(true);
    lampOn->setButtonStyle(pbsRaster);
    lampOn->setDown(true);
    lampOn->loaded();
    // The one plain button given its own size, 56 by 20; the others keep their defaults.
    auto* wide = section.add<TPicButton>("wide, down", 56, 20);
    wide->setButtonStyle(pbsRaster);
    wide->setDown(true);
    wide->loaded();
    // Hovering last: a button that starts hovering ends the hover of every other one.
    ShowHovering(over);
}

void AddRadioGroup(QBoxLayout* layout, QWidget* parent) {
    Section section("Radio group", layout, parent);
    for (const char* caption : {"A", "B (down)", "C"}) {
        auto* button = section.add<TPicButton>(caption, 24, 24);
        button->setButtonStyle(pbsRadio);
        // All three buttons share group index 1.
        button->setGroupIndex(1);
        button->loaded();
        // Unlike the section above, B is set down only after loaded().
        if (QString(caption).startsWith('B')) button->setDown(true);
    }
}

void AddLumis(QBoxLayout* layout, QWidget* parent) {
    Section section("LEDs", layout, parent);
    section.add<TLumi>("off")->loaded();
    auto* on = section.add<TLumi>("on");
    on->setOn(true);
    on->loaded();
    auto* orange = section.add<TLumi>("orange");
    orange->setColorOn(kDelphiOrange);
    orange->setOn(true);
    orange->loaded();
    auto* red = section.add<TLumi>("red");
    red->setColorOn(kDelphiRed);
    red->setOn(true);
    red->loaded();
}

void AddBarGraphs(QBoxLayout* layout, QWidget* parent) {
    Section section("Bar graphs", layout, parent);
    section.add<TBarGraph>("off")->loaded();
    auto* half = section.add<TBarGraph>("half");
    half->loaded();
    // Levels are set after loaded(), as fractions of levelMax(): a half here, a quarter for the
    // red bar.
    half->setLevel(half->levelMax() / 2);
    auto* full = section.add<TBarGraph>("on");
    full->loaded();
    full->setOn(true);
    auto* red = section.add<TBarGraph>("red, 4 px");
    red->setLumiColor(kDelphiRed);
    red->setLumiHeight(4);
    red->loaded();
    red->setLevel(red->levelMax() / 4);
}

void AddLevelMeters(QBoxLayout* layout, QWidget* parent) {
    Section section("Level meters", layout, parent);
    section.add<TLevelMeter>("silent")->loaded();
    auto* low = section.add<TLevelMeter>("1/16 scale");
    low->loaded();
    low->setLevel(low->levelMax() / 16);
    auto* full = section.add<TLevelMeter>("full");
    full->loaded();
    full->setLevel(full->levelMax());
    auto* falling = section.add<TLevelMeter>("falling, peak held");
    falling->loaded();
    falling->setLevel(falling->levelMax());
    // Full level first, then 14 ticks of fall, so the picture shows the meter dropping, as its
    // caption says.
    Decay(falling, 14);
}

// Knobs and faders map positions to decibels through the scale tables, as every owner in the panel does.
void UseScale(TPositionControl* control, const Scale& scale) {
    control->setMax(scale.maxPosition());
    // The lambdas hold copies of scale, so the control does not depend on the caller's reference;
    // the position range is set to the table's maximum.
    control->OnRequirePosToValue = [scale](TPositionControl*, std::int32_t pos) { return scale.posToValue(pos); };
    control->OnRequireValueToPos = [scale](TPositionControl*, double value) { return scale.valueToPos(value); };
}

TKnob* AddKnob(Section& section, const QString& caption, const Scale& scale, double value, const QString& numFmt) {
    // The picture, scale and display are attached before loaded(), and the value, in the scale's
    // units, is set last.
    auto* knob = section.add<TKnob>(caption, 40, 40);
    knob->setPicture(PaintKnobFace);
    UseScale(knob, scale);
    knob->setDisplay(section.addDisplay(numFmt));
    knob->loaded();
    knob->setValue(value);
    return knob;
}

void AddKnobs(QBoxLayout* layout, QWidget* parent) {
    Section section("Knobs", layout, parent);
    AddKnob(section, "aux, off", kAuxSendScale, -90, "%.1f");
    AddKnob(section, "aux, -10 dB", kAuxSendScale, -10, "%.1f");
    AddKnob(section, "aux, +6 dB", kAuxSendScale, 6, "%.1f");
    AddKnob(section, "gain, 0 dB", kAnalogGainScale, 0, "%.0f");
    AddKnob(section, "balance", kBalanceScale, 0, "%3.0f");
    // This knob gets no setPicture, only body and marker colours and a 2-pixel marker width, still
    // on the aux scale.
    auto* plain = section.add<TKnob>("no picture", 32, 32);
    plain->setColor(ColorFromDelphi(kDelphiGrey));
    plain->setMrkColor(ColorFromDelphi(kDelphiLime));
    plain->setMrkWidth(2);
    UseScale(plain, kAuxSendScale);
    plain->loaded();
    plain->setValue(-20);
}

TSlider* AddFader(Section& section, const QString& caption, const Scale& scale, double value, bool picture) {
    // Every fader is the groove's width wide and 149 pixels tall.
    auto* fader = section.add<TSlider>(caption, TSlider::kGrooveWidth, 149);
    if (picture) fader->setBtnPicture(PaintFaderThumb);
    UseScale(fader, scale);
    fader->setDisplay(section.addDisplay("%.1f"));
    fader->loaded();
    fader->setValue(value);
    return fader;
}

void AddFaders(QBoxLayout* layout, QWidget* parent) {
    Section section("Faders", layout, parent);
    AddFader(section, "channel, off", kChannelVolumeScale, -90, true);
    AddFader(section, "channel, 0 dB", kChannelVolumeScale, 0, true);
    AddFader(section, "master, -12 dB", kMasterVolumeScale, -12, true);
    // The last fader keeps its default thumb, since no thumb picture is set.
    AddFader(section, "plain thumb", kOutputVolumeScale, -6, false);
}

// The number label's editor is laid over the label in the label's parent, so each label sits in a holder of its
// own size: where the layout puts the holder does not matter to the editor.
void AddNumberLabels(QBoxLayout* layout, QWidget* parent, std::vector<TNumericLabel*>& editing) {
    // editing receives the last two labels, so OpenEditors can open their editors once the whole
    // gallery exists.
    Section section("Number labels", layout, parent);
    const auto add = [&](const QString& caption, const QString& numFmt, double number) {
        auto* holder = section.add<QWidget>(caption, 60, 18);
        auto* label = new TNumericLabel(holder);
        // The label fills its 60 by 18 holder.
        label->setGeometry(holder->rect());
        label->setAlignment(Qt::AlignCenter);
        label->setNumFmt(numFmt);
        label->setNumber(number);
        return label;
    };
    add("%.1f", "%.1f", -48);
    add("%3.0f", "%3.0f", 6);
    add("infinite", "%.1f", -std::numeric_limits<double>::infinity());
    // Order matters: "bad input" must be pushed last, since OpenEditors gives bad text only to the
    // last label.
    editing.push_back(add("editing", "%.1f", -12.5));
    editing.push_back(add("bad input", "%.1f", 3));
}

void OpenEditors(const std::vector<TNumericLabel*>& labels) {
    for (TNumericLabel* label : labels) {
        const QPointF inside(label->width() / 2.0, label->height() / 2.0);
        // A left double-click at the label's centre, sent synchronously to open its editor.
        QMouseEvent click(QEvent::MouseButtonDblClick, inside, label->mapToGlobal(inside), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(label, &click);
    }
    // The last one shows how the editor answers text that is no number.
    if (!labels.empty() && labels.back()->editor() != nullptr) {
        labels.back()->editor()->setText("3,,5");
        labels.back()->commitEdit();
    }
}

}  // namespace

std::unique_ptr<QWidget> BuildGallery() {
    auto gallery = std::make_unique<QWidget>();
    gallery->setWindowTitle("Corvel MK controls");
    auto* layout = new QVBoxLayout(gallery.get());
    layout->addWidget(new QLabel("Corvel MK controls", gallery.get()));
    AddPictureButtons(layout, gallery.get());
    AddRadioGroup(layout, gallery.get());
    AddLumis(layout, gallery.get());
    AddBarGraphs(layout, gallery.get());
    AddLevelMeters(layout, gallery.get());
    AddKnobs(layout, gallery.get());
    AddFaders(layout, gallery.get());
    std::vector<TNumericLabel*> editing;
    AddNumberLabels(layout, gallery.get(), editing);
    OpenEditors(editing);
    return gallery;
}

bool SaveGalleryPicture(const QString& path, QString& error) {
    const auto gallery = BuildGallery();
    // The widget is never shown, so adjustSize sizes it to its size hint before grab paints it.
    gallery->adjustSize();
    const QPixmap picture = gallery->grab();
    // The format is fixed to PNG whatever the file extension. On failure the writer's message goes
    // to error and the function returns false.
    QImageWriter writer(path, "png");
    if (!writer.write(picture.toImage())) {
        error = writer.errorString();
        return false;
    }
    return true;
}

}  // namespace cvpanel
