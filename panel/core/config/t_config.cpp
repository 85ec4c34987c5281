/*
 * Keeps a stack of (path, owner) entries over a ConfigStore and sends every key read and write to
 * the top entry's section. Entry 0 holds the root section and is never popped. PushPath copies the
 * top path under a new owner, and that owner's ChangePath picks one level below the entry beneath
 * it. The store is flushed when the TConfig is destroyed.
 */
#include "panel/core/config/t_config.h"

#include <iostream>

namespace cvpanel {

std::unique_ptr<TConfig> TConfig::CreateForFile(const std::filesystem::path& fileName, Owner owner,
                                                std::string_view rootSection) {
    return std::make_unique<TConfig>(std::make_unique<IniFileStore>(fileName), owner, rootSection);
}

std::unique_ptr<TConfig> TConfig::CreateForNewFile(const std::filesystem::path& fileName, Owner owner,
                                                   std::string_view rootSection) {
    return std::make_unique<TConfig>(std::make_unique<IniFileStore>(fileName, IniFileStore::Fresh{}), owner,
                                     rootSection);
}

std::unique_ptr<TConfig> TConfig::CreateForRegistry(cvreg::Registry& registry, std::string_view root, Owner owner,
                                                    std::string_view rootSection, std::string_view keyPath) {
    std::string path(root);
    std::string_view below = keyPath;
    while (!below.empty() && below.front() == '\\') below.remove_prefix(1);
    if (!below.empty()) path += "\\" + std::string(below);
    return std::make_unique<TConfig>(std::make_unique<RegistryStore>(registry, std::move(path)), owner, rootSection);
}

TConfig::TConfig(std::unique_ptr<ConfigStore> store, Owner owner, std::string_view rootSection)
    : store_(std::move(store)) {
    paths_.emplace_back(rootSection.empty() ? std::string() : std::string(rootSection) + "\\", owner);
}

TConfig::~TConfig() {
    // A destructor cannot raise: a save that must know whether it lasted calls Flush itself first.
    try {
        store_->Flush();
    } catch (const EConfigError& e) {
        std::cerr << "corvelmknt: " << e.what() << std::endl;
    }
}

// The new entry starts at the same path, so reads go to the same section until ChangePath is
// called.
void TConfig::PushPath(Owner owner) { paths_.emplace_back(TopPath(), owner); }

void TConfig::PopPath(Owner owner) {
    // Both checks come before the pop, so a refused call leaves the stack unchanged.
    if (paths_.size() == 1) throw EConfigError("TConfig.PopPath: Stack Underrun.");
    if (paths_.back().second != owner) throw EConfigError("TConfig.PopPath: Invalid Owner.");
    paths_.pop_back();
}

void TConfig::ChangePath(std::string_view name, Owner owner) {
    // An empty name returns before the owner check, so a missing clock mode keeps the path.
    if (name.empty()) return;
    if (paths_.back().second != owner) throw EConfigError("TConfig.ChangePath: Allowed for Owners only..");
    // The path is built from the entry below, not from the top: with "Setup\" below, "CM96" then
    // "CM48" give "Setup\CM48\", not a nested path. On entry 0 nothing lies below, so the path
    // starts "\name\".
    std::string path = paths_.size() == 1 ? "\\" + std::string(name) + "\\"
                                          : paths_[paths_.size() - 2].first + std::string(name) + "\\";
    paths_.back() = {std::move(path), owner};
}

void TConfig::DeletePath(std::string_view name, Owner owner) {
    if (name.empty()) return;
    if (paths_.back().second != owner) throw EConfigError("TConfig.DeletePath: Allowed for Owners only..");
    // Erases only the section with that exact name; sections below it stay.
    store_->EraseSection(TopPath() + std::string(name));
}

std::string TConfig::GetPath() const {
    const std::string top = TopPath();
    // Drops the trailing backslash; an empty root gives "" here.
    return top.empty() ? top : top.substr(0, top.size() - 1);
}

bool TConfig::SectionExists() const { return store_->SectionExists(GetPath()); }
bool TConfig::SectionExists(std::string_view name) const {
    return name.empty() ? SectionExists() : store_->SectionExists(TopPath() + std::string(name));
}
bool TConfig::ValueExists(std::string_view key) const { return store_->ValueExists(GetPath(), key); }
bool TConfig::ValueExists(std::string_view name, std::string_view key) const {
    return name.empty() ? ValueExists(key) : store_->ValueExists(TopPath() + std::string(name), key);
}

std::int32_t TConfig::ReadInteger(std::string_view key, std::int32_t defaultValue) const {
    return store_->ReadInteger(GetPath(), key).value_or(defaultValue);
}
// Any nonzero integer reads as true.
bool TConfig::ReadBool(std::string_view key, bool defaultValue) const {
    return ReadInteger(key, defaultValue ? 1 : 0) != 0;
}
double TConfig::ReadFloat(std::string_view key, double defaultValue) const {
    return store_->ReadFloat(GetPath(), key).value_or(defaultValue);
}
std::string TConfig::ReadString(std::string_view key, std::string_view defaultValue) const {
    return store_->ReadString(GetPath(), key).value_or(std::string(defaultValue));
}
void TConfig::WriteInteger(std::string_view key, std::int32_t value) { store_->WriteInteger(GetPath(), key, value); }
void TConfig::WriteBool(std::string_view key, bool value) { store_->WriteInteger(GetPath(), key, value ? 1 : 0); }
void TConfig::WriteFloat(std::string_view key, double value) { store_->WriteFloat(GetPath(), key, value); }

}  // namespace cvpanel
