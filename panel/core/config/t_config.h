// TConfig: a stack of section paths over a store (an INI file or a registry key), so that a window can hand the
// store to each of its parts and every part writes its own keys into its own section without knowing where the
// window's section lies. A path is empty or ends with a backslash; the current section is the top path without
// that backslash. Whoever hands the store on: PushPath(part), ChangePath(part's name, part), let the part read
// or write, PopPath(part). Misuse raises EConfigError with the messages below.
#pragma once

#include "os/registry/registry.h"
#include "panel/core/config/config_store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvpanel {

class TConfig {
public:
    using Owner = const void*;

    // A store on the INI file `fileName` (read now when it exists); entry 0 is (rootSection + "\", owner), or
    // ("", owner) with an empty root section. Raises EConfigError when the file is no setup file.
    static std::unique_ptr<TConfig> CreateForFile(const std::filesystem::path& fileName, Owner owner,
                                                  std::string_view rootSection);
    // A store on the INI file `fileName` that starts empty: the old file is not read, and the first Flush
    // replaces it whole (until then, and when that fails, the old file stays as it was).
    static std::unique_ptr<TConfig> CreateForNewFile(const std::filesystem::path& fileName, Owner owner,
                                                     std::string_view rootSection);
    // A store on the registry key `root`\`keyPath` ("HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE").
    static std::unique_ptr<TConfig> CreateForRegistry(cvreg::Registry& registry, std::string_view root, Owner owner,
                                                      std::string_view rootSection, std::string_view keyPath);
    TConfig(std::unique_ptr<ConfigStore> store, Owner owner, std::string_view rootSection);
    // Releases the store; an INI file's writes are made lasting here (see Flush).
    ~TConfig();
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig&) = delete;

    void PushPath(Owner owner);
    void PopPath(Owner owner);
    void ChangePath(std::string_view name, Owner owner);
    void DeletePath(std::string_view name, Owner owner);

    bool SectionExists() const;
    bool SectionExists(std::string_view name) const;
    bool ValueExists(std::string_view key) const;
    bool ValueExists(std::string_view name, std::string_view key) const;
    std::string GetPath() const;

    std::int32_t ReadInteger(std::string_view key, std::int32_t defaultValue) const;
    bool ReadBool(std::string_view key, bool defaultValue) const;
    double ReadFloat(std::string_view key, double defaultValue) const;
    std::string ReadString(std::string_view key, std::string_view defaultValue) const;
    void WriteInteger(std::string_view key, std::int32_t value);
    void WriteBool(std::string_view key, bool value);
    void WriteFloat(std::string_view key, double value);

    // The store itself, for a caller that writes a string.
    ConfigStore& Store() { return *store_; }
    // Writes the INI file now; raises EConfigError when it cannot (the old file then stays as it was).
    void Flush() { store_->Flush(); }
    std::size_t Depth() const { return paths_.size(); }

private:
    std::string TopPath() const { return paths_.back().first; }

    std::unique_ptr<ConfigStore> store_;
    std::vector<std::pair<std::string, Owner>> paths_;
};

}  // namespace cvpanel
