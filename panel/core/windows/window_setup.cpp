/*
 * Walks one window's part of a setup store. Each public call pushes the clock-mode section and
 * then the window's own section. Inside them it enters each frame's section to run a per-frame
 * step, then pops both levels in reverse order. Saving drops the window's old section and writes
 * only enabled frames. Loading reads every frame's layout first, then values only for visible
 * strips that the accepts callback takes.
 */
#include "panel/core/windows/window_setup.h"

#include "panel/core/config/setup_file.h"

namespace cvpanel {

void WindowSetup::InWindowSections(TConfig& config, bool dropOld, const std::function<void()>& body) {
    config.PushPath(this);
    config.ChangePath(ClockModeName(ClockMode), this);
    config.PushPath(this);
    // Deleting happens after the second push, so only this window's section under the clock-mode
    // section is dropped and rewritten; loads pass false and keep it.
    if (dropOld) config.DeletePath(WindowName, this);
    config.ChangePath(WindowName, this);
    body();
    config.PopPath(this);
    config.PopPath(this);
}

void WindowSetup::InFrameSection(TConfig& config, WindowFrame& frame, void (WindowFrame::*operation)(TConfig&)) {
    config.PushPath(&frame);
    config.ChangePath(frame.Name(), &frame);
    (frame.*operation)(config);
    config.PopPath(&frame);
}

void WindowSetup::SaveToSetup(TConfig& config) {
    config.WriteBool("Exists", true);
    InWindowSections(config, true, [&] {
        for (WindowFrame* frame : Frames) {
            if (frame->Enabled()) InFrameSection(config, *frame, &WindowFrame::Save);
        }
    });
}

void WindowSetup::LoadLayout(TConfig& config) {
    InWindowSections(config, false, [&] {
        for (WindowFrame* frame : Frames) InFrameSection(config, *frame, &WindowFrame::LoadLayout);
    });
}

void WindowSetup::LoadValues(TConfig& config) {
    struct Flag {
        bool& flag;
        // The guard sets loadingValues_ for the whole values pass and clears it in its destructor,
        // even when a frame's load throws.
        explicit Flag(bool& f) : flag(f) { flag = true; }
        ~Flag() { flag = false; }
    } loading(loadingValues_);
    InWindowSections(config, false, [&] {
        for (WindowFrame* frame : Frames) {
            // With an empty accepts_ callback no strip loads values.
            if (frame->IsStrip() && frame->Visible() && accepts_ && accepts_(*frame)) {
                InFrameSection(config, *frame, &WindowFrame::LoadValues);
            }
        }
    });
}

void WindowSetup::LoadFromSetup(TConfig& config) {
    LoadLayout(config);
    LoadValues(config);
}

}  // namespace cvpanel
