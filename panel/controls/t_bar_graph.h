// TBarGraph: a column of LEDs (TLumi) in a lowered panel. A level lights the LEDs up to its height; a lower level
// switches none off, so the column holds the highest level since it was last cleared.
#pragma once

#include "panel/controls/delphi_color.h"

#include <QFrame>
#include <QList>

namespace cvpanel {

class TLumi;

enum class TBevel { None, Lowered, Raised };

class TBarGraph : public QFrame {
    Q_OBJECT
public:
    explicit TBarGraph(QWidget* parent = nullptr);

    // Set-up from a window definition ends here; the LEDs are built then. There is no designer in this program.
    void loaded();
    bool loading() const { return loading_; }

    int level() const { return level_; }
    // Ignored above levelMax(); lights the LEDs above the current top up to the level's LED.
    void setLevel(int level);
    int levelMax() const { return levelMax_; }
    // At least 1: the level is divided by it.
    void setLevelMax(int levelMax);
    int lumiHeight() const { return lumiHeight_; }
    // At least 2: neighbouring LEDs share one pixel row, so an LED needs a row of its own besides.
    void setLumiHeight(int lumiHeight);
    int lumiColor() const { return lumiColor_; }
    void setLumiColor(int color);
    bool on() const { return on_; }
    // All LEDs on (level = levelMax) or all off (level 0).
    void setOn(bool on);
    TBevel bevelOuter() const { return bevelOuter_; }
    void setBevelOuter(TBevel bevel);

    // The LEDs, bottom first.
    const QList<TLumi*>& lumis() const { return lumis_; }
    // Index of the highest lit LED, -1 when none is lit.
    int topIndex() const { return top_; }

    QSize sizeHint() const override { return QSize(18, 164); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int lumiCountForHeight() const;
    void rebuildLumis();
    void placeLumis();
    void setAll(bool on);

    bool loading_ = true;
    int level_ = 0;
    int levelMax_ = 65535;
    int lumiHeight_ = 6;
    int lumiColor_ = kDelphiLime;
    bool on_ = false;
    TBevel bevelOuter_ = TBevel::Lowered;
    QList<TLumi*> lumis_;
    int top_ = -1;
};

}  // namespace cvpanel
