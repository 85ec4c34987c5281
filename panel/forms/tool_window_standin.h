// Stands in for the tool windows (mixer, outputs, status) until they are built: a plain window named for its
// kind and card; it shows no controls, loads and saves nothing and attaches no meters.
#pragma once

#include "panel/core/cards/t_card_inst.h"

#include <QWidget>

#include <vector>

namespace cvpanel {

enum class ToolKind { Mixer, Outputs, Status };

const char* ToolKindName(ToolKind kind);  // "Mixer", "Outputs", "Status"

class ToolWindowStandin : public QWidget {
    Q_OBJECT
public:
    ToolWindowStandin(ToolKind kind, TCardInst* card, QWidget* owner);
    ToolKind Kind() const { return kind_; }
    TCardInst* Card() const { return card_; }
    void SetCardList(std::vector<TCardInst*> cards) { cards_ = std::move(cards); }
    const std::vector<TCardInst*>& CardList() const { return cards_; }
    void SetStayOnTop(bool onTop);
    bool StayOnTop() const { return onTop_; }

private:
    ToolKind kind_;
    TCardInst* card_;
    std::vector<TCardInst*> cards_;
    bool onTop_ = false;
};

}  // namespace cvpanel
