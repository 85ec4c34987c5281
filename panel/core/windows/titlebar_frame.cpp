/*
 * Reads the stay-on-top button from "OnTop" and tells the window.
 */
#include "panel/core/windows/titlebar_frame.h"

namespace cvpanel {

void TitlebarFrame::LoadLayout(TConfig& config) {
    onTopDown_ = config.ReadBool("OnTop", false);
    if (onTopLoaded_) onTopLoaded_(onTopDown_);
}

}  // namespace cvpanel
