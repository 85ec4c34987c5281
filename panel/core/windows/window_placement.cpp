/*
 * Keeps window geometry in the current user's registry, opening a fresh TConfig on each call.
 * Save, Load and SaveDefaults only forward to Write and Read, which walk the kFields table and
 * touch just the fields whose flag bit is set. The defaults differ only by their section and the
 * "Def" name prefix. Read also range-checks each value and appends both its own refusals and the
 * store's read problems to problems_, which keeps growing across calls. ResetPosition deletes the
 * stored Left and Top, then reads the design position.
 */
#include "panel/core/windows/window_placement.h"

#include "panel/core/config/setup_file.h"
#include "panel/core/config/t_config.h"

#include <memory>

namespace cvpanel {

namespace {

// One row per integer member holds its flag bit, its key name before any prefix and a member
// pointer, so Read and Write share one loop.
struct Field {
    std::uint32_t flag;
    const char* name;
    std::int32_t WindowGeometry::*value;
};

constexpr Field kFields[] = {
    {kGeometryLeft, "Left", &WindowGeometry::left},
    {kGeometryTop, "Top", &WindowGeometry::top},
    {kGeometryWidth, "Width", &WindowGeometry::width},
    {kGeometryHeight, "Height", &WindowGeometry::height},
    {kGeometryClientWidth, "ClientWidth", &WindowGeometry::clientWidth},
    {kGeometryClientHeight, "ClientHeight", &WindowGeometry::clientHeight},
};

std::unique_ptr<TConfig> Open(cvreg::Registry& registry, std::string_view section) {
    // Checked before opening, so a nameless section raises EConfigError and writes nothing.
    if (section.empty()) throw EConfigError("A window's placement needs a section name.");
    return TConfig::CreateForRegistry(registry, "HKEY_CURRENT_USER", &registry, section, kUserKey);
}

}  // namespace

WindowGeometry WindowPlacement::Read(std::string_view section, std::string_view prefix, WindowGeometry current,
                                     std::uint32_t flags) {
    const auto config = Open(registry_, section);
    for (const Field& field : kFields) {
        if ((flags & field.flag) == 0) continue;
        const std::string name = std::string(prefix) + field.name;
        const std::int32_t value = config->ReadInteger(name, current.*field.value);
        // A size or place no screen has (edited by hand, or another program's) is not taken.
        const bool size = field.flag != kGeometryLeft && field.flag != kGeometryTop;
        const std::int32_t low = size ? 1 : -kMaxWindowExtent;
        // Height 2147483647 is above 16384 and Left -16385 is below -16384, so each is named and
        // the current value stays; a width of 1 and a place of -16384 are taken. Hints has no
        // range.
        if (value < low || value > kMaxWindowExtent) {
            problems_.push_back("registry value \"" + name + "\" of \"" + std::string(section) + "\" is " +
                                std::to_string(value) + ", outside " + std::to_string(low) + " to " +
                                std::to_string(kMaxWindowExtent) + "; it is not used");
            continue;
        }
        current.*field.value = value;
    }
    if ((flags & kGeometryHints) != 0) current.hints = config->ReadBool(std::string(prefix) + "Hints", current.hints);
    const auto& found = config->Store().Problems();
    problems_.insert(problems_.end(), found.begin(), found.end());
    return current;
}

void WindowPlacement::Write(std::string_view section, std::string_view prefix, const WindowGeometry& geometry,
                            std::uint32_t flags) {
    const auto config = Open(registry_, section);
    for (const Field& field : kFields) {
        if ((flags & field.flag) != 0) config->WriteInteger(std::string(prefix) + field.name, geometry.*field.value);
    }
    if ((flags & kGeometryHints) != 0) config->WriteInteger(std::string(prefix) + "Hints", geometry.hints ? 1 : 0);
}

void WindowPlacement::Save(std::string_view section, const WindowGeometry& geometry, std::uint32_t flags) {
    Write(section, "", geometry, flags);
}

WindowGeometry WindowPlacement::Load(std::string_view section, WindowGeometry current, std::uint32_t flags) {
    return Read(section, "", current, flags);
}

void WindowPlacement::SaveDefaults(std::string_view componentName, const WindowGeometry& design,
                                   std::uint32_t flags) {
    Write(componentName, "Def", design, flags);
}

WindowGeometry WindowPlacement::ResetPosition(std::string_view section, std::string_view componentName,
                                              WindowGeometry current) {
    const auto config = Open(registry_, section);
    config->Store().DeleteValue(config->GetPath(), "Top");
    config->Store().DeleteValue(config->GetPath(), "Left");
    // Only Left and Top are read, so the size stays; a component with no Def keys returns current
    // unchanged.
    return Read(componentName, "Def", current, kGeometryLeft | kGeometryTop);
}

}  // namespace cvpanel
