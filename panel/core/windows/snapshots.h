// A tool window's snapshots: slot n (1 to 255) is a whole save of the window (as into a setup file) in the
// current user's registry under software\tavrin\Corvel MK\<clock mode>\<window name>, below the root section
// "Snaps#%.3d". Slot 255 is the window's own: written when it goes, its layout read when it is first shown.
#pragma once

#include "os/registry/registry.h"
#include "panel/core/windows/window_setup.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvpanel {

inline constexpr int kFirstSnapshotSlot = 1;
inline constexpr int kLastSnapshotSlot = 255;
inline constexpr int kWindowSnapshotSlot = 255;

// "Snaps#007"; raises EConfigError for a slot outside 1..255.
std::string SnapshotSection(int slot);
// software\tavrin\Corvel MK, the clock mode and the window name, each level left out when empty.
std::string SnapshotKey(std::int32_t clockMode, std::string_view windowName);

// The window's save into the slot; raises EConfigError when the registry refuses it.
void SaveSnapshotNr(cvreg::Registry& registry, WindowSetup& window, int slot);
bool SnapshotExists(cvreg::Registry& registry, const WindowSetup& window, int slot);
// Load the slot (layout and values, or the layout only); false, and nothing loaded, when the slot is empty.
// Values that could not be read (of the wrong type) keep their defaults and are named in `problems`.
bool LoadSnapShotNr(cvreg::Registry& registry, WindowSetup& window, int slot,
                    std::vector<std::string>* problems = nullptr);
bool LoadLayoutSnapShotNr(cvreg::Registry& registry, WindowSetup& window, int slot,
                          std::vector<std::string>* problems = nullptr);

}  // namespace cvpanel
