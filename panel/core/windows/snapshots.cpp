/*
 * Saves and loads a tool window's snapshot slots in the current user's registry. Every operation
 * goes through OpenSlot, which builds a fresh TConfig whose root section is the slot's "Snaps#nnn"
 * name, below a key made of the window's clock mode and name. The window then writes or reads
 * itself through that config. Loads first check that the slot's section exists, so an empty slot
 * leaves the window as it was.
 */
#include "panel/core/windows/snapshots.h"

#include "panel/core/config/setup_file.h"

#include <cstdio>
#include <memory>

namespace cvpanel {

namespace {

std::unique_ptr<TConfig> OpenSlot(cvreg::Registry& registry, const WindowSetup& window, int slot) {
    // Both names are built before the config is created, so a refused slot throws before anything
    // is opened or written.
    return TConfig::CreateForRegistry(registry, "HKEY_CURRENT_USER", &window, SnapshotSection(slot),
                                      SnapshotKey(window.ClockMode, window.WindowName));
}

}  // namespace

std::string SnapshotSection(int slot) {
    if (slot < kFirstSnapshotSlot || slot > kLastSnapshotSlot) {
        throw EConfigError("Snapshot slot " + std::to_string(slot) + " is outside 1 to 255.");
    }
    char name[16];
    // The slot number is zero-padded to three digits: slot 7 gives "Snaps#007" and 255 gives
    // "Snaps#255", and the ten bytes needed fit in name.
    std::snprintf(name, sizeof name, "Snaps#%.3d", slot);
    return name;
}

std::string SnapshotKey(std::int32_t clockMode, std::string_view windowName) {
    std::string key(kUserKey);
    // An empty level would be an empty key name, which the registry refuses.
    for (const std::string& level : {ClockModeName(clockMode), std::string(windowName)}) {
        if (!level.empty()) key += "\\" + level;
    }
    return key;
}

void SaveSnapshotNr(cvreg::Registry& registry, WindowSetup& window, int slot) {
    window.SaveToSetup(*OpenSlot(registry, window, slot));
}

bool SnapshotExists(cvreg::Registry& registry, const WindowSetup& window, int slot) {
    return OpenSlot(registry, window, slot)->SectionExists();
}

bool LoadSnapShotNr(cvreg::Registry& registry, WindowSetup& window, int slot, std::vector<std::string>* problems) {
    const auto config = OpenSlot(registry, window, slot);
    if (!config->SectionExists()) return false;
    window.LoadFromSetup(*config);
    if (problems != nullptr) *problems = config->Store().Problems();
    return true;
}

bool LoadLayoutSnapShotNr(cvreg::Registry& registry, WindowSetup& window, int slot,
                          std::vector<std::string>* problems) {
    const auto config = OpenSlot(registry, window, slot);
    if (!config->SectionExists()) return false;
    window.LoadLayout(*config);
    if (problems != nullptr) *problems = config->Store().Problems();
    return true;
}

}  // namespace cvpanel
