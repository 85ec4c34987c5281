// What a tool window asks of each of its frames when it saves or loads itself: the frame's section name and its
// own keys. A frame reads and writes only below the path the window hands it; a frame that does not need an
// operation leaves it empty.
#pragma once

#include "panel/core/config/t_config.h"

#include <string>

namespace cvpanel {

class WindowFrame {
public:
    virtual ~WindowFrame() = default;
    // The frame's section name below the window's ("Titlebar").
    virtual std::string Name() const = 0;
    // Only enabled frames are saved; every frame loads its layout.
    virtual bool Enabled() const { return true; }
    // A strip takes part in value loads when the window accepts it and it is visible.
    virtual bool IsStrip() const { return false; }
    virtual bool Visible() const { return true; }
    virtual void LoadLayout(TConfig&) {}
    virtual void LoadValues(TConfig&) {}
    virtual void Save(TConfig&) {}
};

}  // namespace cvpanel
