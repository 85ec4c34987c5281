/*
 * Builds one TLumi child per LED and tracks top_, the highest lit index, so setLevel only switches
 * on LEDs above it. Nothing is built until loaded(). After that, resizes and LED-height changes
 * either rebuild or reposition the children.
 */
#include "panel/controls/t_bar_graph.h"

#include "panel/controls/t_lumi.h"

#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace cvpanel {

TBarGraph::TBarGraph(QWidget* parent) : QFrame(parent) {
    resize(18, 164);
    setBevelOuter(TBevel::Lowered);
}

void TBarGraph::loaded() {
    loading_ = false;
    rebuildLumis();
}

// Neighbours share a row, so each LED takes lumiHeight - 1 rows: height 164 with LED height 6
// gives 32 LEDs.
int TBarGraph::lumiCountForHeight() const { return height() / (lumiHeight_ - 1); }

void TBarGraph::rebuildLumis() {
    qDeleteAll(lumis_);
    lumis_.clear();
    // A rebuild starts with no lit index, and only on_ relights the new LEDs, so an earlier level
    // is not shown again.
    top_ = -1;
    const int count = lumiCountForHeight();
    for (int i = 0; i < count; ++i) {
        auto* lumi = new TLumi(this);
        lumi->setColorOn(lumiColor_);
        lumi->loaded();
        lumi->show();
        lumis_.append(lumi);
    }
    placeLumis();
    if (on_) setAll(true);
}

void TBarGraph::placeLumis() {
    // Stacked upwards from the bottom; neighbours share one pixel row.
    const int bottomTop = height() - lumiHeight_ - 2;
    for (int i = 0; i < lumis_.size(); ++i) {
        lumis_[i]->setGeometry(1, bottomTop - i * (lumiHeight_ - 1), width() - 3, lumiHeight_);
    }
}

void TBarGraph::setLevel(int level) {
    if (level > levelMax_) return;
    level_ = level;
    if (lumis_.isEmpty()) return;
    const auto index = static_cast<int>(
        std::nearbyint(static_cast<double>(level) / levelMax_ * static_cast<double>(lumis_.size() - 1)));
    // Starting above top_ leaves lit LEDs alone and switches none off; a negative index lights
    // nothing.
    for (int i = std::max(top_ + 1, 0); i <= index && i < lumis_.size(); ++i) lumis_[i]->setOn(true);
    top_ = std::max(top_, std::min(index, static_cast<int>(lumis_.size()) - 1));
}

void TBarGraph::setLevelMax(int levelMax) { levelMax_ = std::max(1, levelMax); }

void TBarGraph::setLumiHeight(int lumiHeight) {
    lumiHeight = std::max(2, lumiHeight);
    if (lumiHeight == lumiHeight_) return;
    lumiHeight_ = lumiHeight;
    if (!loading_) rebuildLumis();
}

void TBarGraph::setLumiColor(int color) {
    lumiColor_ = color;
    for (TLumi* lumi : lumis_) lumi->setColorOn(color);
}

void TBarGraph::setAll(bool on) {
    for (TLumi* lumi : lumis_) lumi->setOn(on);
    top_ = on ? static_cast<int>(lumis_.size()) - 1 : -1;
}

void TBarGraph::setOn(bool on) {
    on_ = on;
    level_ = on ? levelMax_ : 0;
    setAll(on);
}

void TBarGraph::setBevelOuter(TBevel bevel) {
    bevelOuter_ = bevel;
    switch (bevel) {
    case TBevel::None: setFrameStyle(QFrame::NoFrame); break;
    case TBevel::Lowered: setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
    case TBevel::Raised: setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    }
    setLineWidth(1);
}

void TBarGraph::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (loading_) return;
    // A changed LED count rebuilds the LEDs; otherwise they are only moved to fit the new size.
    if (lumiCountForHeight() != lumis_.size()) {
        rebuildLumis();
    } else {
        placeLumis();
    }
}

}  // namespace cvpanel
