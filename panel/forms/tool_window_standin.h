// Stands in for the mixer, outputs and status windows until their strips are built: a TfrmRoot with the title
// bar frame only, named as the real windows will be ("Mixer#n", "Outputs#n"; the status window has no window
// name), so positions, setups and snapshots already go where they belong.
#pragma once

#include "panel/forms/t_frm_root.h"

namespace cvpanel {

class ToolWindowStandin final : public TfrmRoot {
    Q_OBJECT
public:
    ToolWindowStandin(ToolKind kind, QWidget* owner, cvreg::Registry* registry);

protected:
    std::string WindowNameFor(const TCardInst& card) const override;
    bool Accepts(const WindowFrame&) const override { return true; }
    void CardSelected() override;
};

}  // namespace cvpanel
