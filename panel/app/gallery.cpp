#include "panel/app/gallery.h"

#include "panel/controls/delphi_color.h"
#include "panel/controls/t_bar_graph.h"
#include "panel/controls/t_level_meter.h"
#include "panel/controls/t_lumi.h"
#include "panel/controls/t_pic_button.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QVBoxLayout>

namespace cvpanel {
namespace {

// One row of a section: each control keeps its own size, with its state written under it.
class Section {
public:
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
        grid_->addWidget(control, 0, column_, Qt::AlignHCenter | Qt::AlignBottom);
        auto* label = new QLabel(caption, box_);
        label->setAlignment(Qt::AlignHCenter);
        grid_->addWidget(label, 1, column_, Qt::AlignHCenter | Qt::AlignTop);
        ++column_;
        return control;
    }

    QWidget* box() const { return box_; }

private:
    QGroupBox* box_;
    QGridLayout* grid_ = nullptr;
    int column_ = 0;
};

// The hover look comes only from the mouse; the gallery shows it by moving a mouse over the button.
void ShowHovering(TPicButton* button) {
    const QPointF inside(button->width() / 2.0, button->height() / 2.0);
    QMouseEvent move(QEvent::MouseMove, inside, button->mapToGlobal(inside), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(button, &move);
}

// Lets a meter fall for `ticks` decay ticks, as its timer would.
void Decay(TLevelMeter* meter, int ticks) {
    for (int i = 0; i < ticks; ++i) QCoreApplication::postEvent(meter, new TLevelMeter::TickEvent(meter->timerId()));
    QCoreApplication::sendPostedEvents(meter, TLevelMeter::kTickEvent);
}

void AddPictureButtons(QBoxLayout* layout, QWidget* parent) {
    Section section("Picture buttons", layout, parent);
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
        button->setGroupIndex(1);
        button->loaded();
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
    Decay(falling, 14);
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
    return gallery;
}

bool SaveGalleryPicture(const QString& path, QString& error) {
    const auto gallery = BuildGallery();
    gallery->adjustSize();
    const QPixmap picture = gallery->grab();
    QImageWriter writer(path, "png");
    if (!writer.write(picture.toImage())) {
        error = writer.errorString();
        return false;
    }
    return true;
}

}  // namespace cvpanel
