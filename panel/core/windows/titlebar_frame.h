// The title bar frame's stored state: the stay-on-top button, saved as "OnTop" in the frame's section
// "Titlebar". Loading a layout sets the button, and the window follows its button.
#pragma once

#include "panel/core/windows/window_frame.h"

#include <functional>
#include <utility>

namespace cvpanel {

class TitlebarFrame final : public WindowFrame {
public:
    // `onTopLoaded` runs when a loaded layout sets the button (the window then stays on top or not).
    explicit TitlebarFrame(std::function<void(bool)> onTopLoaded = {}) : onTopLoaded_(std::move(onTopLoaded)) {}

    std::string Name() const override { return "Titlebar"; }
    void LoadLayout(TConfig& config) override;
    void Save(TConfig& config) override { config.WriteBool("OnTop", onTopDown_); }

    // The window sets the button without running its click (SetStayOnTop).
    void SetOnTopDown(bool down) { onTopDown_ = down; }
    bool OnTopDown() const { return onTopDown_; }

private:
    std::function<void(bool)> onTopLoaded_;
    bool onTopDown_ = false;
};

}  // namespace cvpanel
