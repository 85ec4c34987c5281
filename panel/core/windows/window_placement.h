// Where a tool window stands, kept in the current user's registry under software\tavrin\Corvel MK\<section>
// (the window name, or the form's component name for a window without one): "Left", "Top", "Width", "Height",
// "ClientWidth", "ClientHeight" and "Hints" (integers, "Hints" 0 or 1), chosen by geometry flags. The design
// position goes to "DefLeft", "DefTop" (and the other "Def*" keys) of the component name's section, where
// resetting a window's position finds it.
#pragma once

#include "os/registry/registry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvpanel {

struct WindowGeometry {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t clientWidth = 0;
    std::int32_t clientHeight = 0;
    bool hints = true;
    bool operator==(const WindowGeometry&) const = default;
};

enum GeometryFlag : std::uint32_t {
    kGeometryLeft = 1,
    kGeometryTop = 2,
    kGeometryWidth = 4,
    kGeometryHeight = 8,
    kGeometryClientWidth = 16,
    kGeometryClientHeight = 32,
    kGeometryHints = 64,
};
// Stored sizes are taken from 1 to this, positions from minus this to this.
inline constexpr std::int32_t kMaxWindowExtent = 16384;

// What a tool window keeps: Left, Top, Width, Height and Hints.
inline constexpr std::uint32_t kWindowGeometry = kGeometryLeft | kGeometryTop | kGeometryWidth | kGeometryHeight |
                                                 kGeometryHints;

class WindowPlacement {
public:
    explicit WindowPlacement(cvreg::Registry& registry) : registry_(registry) {}

    // Raises EConfigError when the registry refuses a value.
    void Save(std::string_view section, const WindowGeometry& geometry, std::uint32_t flags);
    // The stored values over `current`; a value missing, of the wrong type or outside kMaxWindowExtent keeps
    // the current one (and all but a missing one are named in Problems()).
    WindowGeometry Load(std::string_view section, WindowGeometry current, std::uint32_t flags);
    // The design geometry as the "Def*" keys.
    void SaveDefaults(std::string_view componentName, const WindowGeometry& design, std::uint32_t flags);
    // Drops "Left" and "Top" of `section` and gives the window "DefLeft"/"DefTop" of `componentName`
    // (each missing one keeps the current value).
    WindowGeometry ResetPosition(std::string_view section, std::string_view componentName, WindowGeometry current);

    const std::vector<std::string>& Problems() const { return problems_; }

private:
    WindowGeometry Read(std::string_view section, std::string_view prefix, WindowGeometry current,
                        std::uint32_t flags);
    void Write(std::string_view section, std::string_view prefix, const WindowGeometry& geometry,
               std::uint32_t flags);

    cvreg::Registry& registry_;
    std::vector<std::string> problems_;
};

}  // namespace cvpanel
