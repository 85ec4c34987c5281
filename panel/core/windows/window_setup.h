// How a tool window saves itself into a store and loads itself from one (a setup file or a snapshot): the
// "Exists" mark in the store's current section, then its clock-mode level ("CM192", "CM96", "CM48"; left out
// without a clock mode), its window name (left out when it has none) and one section per frame below it. Every
// level is nested with the store's path stack, the window and each frame as owners of their own entries.
#pragma once

#include "panel/core/config/t_config.h"
#include "panel/core/windows/window_frame.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cvpanel {

class WindowSetup {
public:
    // `accepts`: whether a strip takes part in value loads (each window kind says).
    explicit WindowSetup(std::function<bool(const WindowFrame&)> accepts) : accepts_(std::move(accepts)) {}

    std::string WindowName;
    std::int32_t ClockMode = 0;
    // In the window's order (left to right); not owned.
    std::vector<WindowFrame*> Frames;

    // Writes "Exists" = 1, drops the window's old section and writes every enabled frame's keys.
    void SaveToSetup(TConfig& config);
    // The layout part, then the values part.
    void LoadFromSetup(TConfig& config);
    // Every frame, enabled or not, loads its layout.
    void LoadLayout(TConfig& config);
    // Every visible strip the window accepts loads its values.
    void LoadValues(TConfig& config);
    // True while the values part runs.
    bool LoadingValues() const { return loadingValues_; }

private:
    // Pushes the window's two levels, runs `body` there and pops them again.
    void InWindowSections(TConfig& config, bool dropOld, const std::function<void()>& body);
    void InFrameSection(TConfig& config, WindowFrame& frame, void (WindowFrame::*operation)(TConfig&));

    std::function<bool(const WindowFrame&)> accepts_;
    bool loadingValues_ = false;
};

}  // namespace cvpanel
