// Where a TConfig keeps its sections and keys: an INI file (setup files) or a registry key (window positions,
// snapshots). A section of a registry store is the subkey path below its key; a key is a value there.
//
// Reading never fails: a value that is missing or cannot be read as asked gives nothing, and a value of the
// wrong kind is also noted in Problems() so it does not go unseen. Writing the INI file is done whole, into a
// new file that then replaces the old one, when the store is flushed; a file that cannot be written leaves the
// old one as it was and raises EConfigError.
#pragma once

#include "os/registry/registry.h"
#include "panel/core/config/ini_document.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cvpanel {

class EConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigStore {
public:
    virtual ~ConfigStore() = default;
    virtual bool SectionExists(std::string_view section) = 0;
    virtual bool ValueExists(std::string_view section, std::string_view key) = 0;
    virtual std::optional<std::int32_t> ReadInteger(std::string_view section, std::string_view key) = 0;
    virtual std::optional<double> ReadFloat(std::string_view section, std::string_view key) = 0;
    virtual std::optional<std::string> ReadString(std::string_view section, std::string_view key) = 0;
    virtual void WriteInteger(std::string_view section, std::string_view key, std::int32_t value) = 0;
    virtual void WriteFloat(std::string_view section, std::string_view key, double value) = 0;
    virtual void WriteString(std::string_view section, std::string_view key, std::string_view value) = 0;
    virtual void EraseSection(std::string_view section) = 0;
    // Removes one key; a key that is not there is no error. Raises EConfigError when the store refuses.
    virtual void DeleteValue(std::string_view section, std::string_view key) = 0;
    // Makes every write so far lasting; raises EConfigError when it cannot.
    virtual void Flush() = 0;

    const std::vector<std::string>& Problems() const { return problems_; }

protected:
    void Note(std::string problem) { problems_.push_back(std::move(problem)); }

private:
    std::vector<std::string> problems_;
};

class IniFileStore final : public ConfigStore {
public:
    // Reads `path` when it exists (a missing file is an empty one). Raises EConfigError when the file cannot
    // be read or is no setup text.
    explicit IniFileStore(std::filesystem::path path);
    // A store over a document already read (from `path`, which a Flush would write).
    IniFileStore(std::filesystem::path path, IniDocument document)
        : path_(std::move(path)), document_(std::move(document)) {}
    // A store that starts empty whatever `path` holds now: its first Flush replaces the file as a whole.
    struct Fresh {};
    IniFileStore(std::filesystem::path path, Fresh) : path_(std::move(path)), dirty_(true) {}
    bool SectionExists(std::string_view section) override { return document_.HasSection(section); }
    bool ValueExists(std::string_view section, std::string_view key) override {
        return document_.Find(section, key) != nullptr;
    }
    std::optional<std::int32_t> ReadInteger(std::string_view section, std::string_view key) override;
    std::optional<double> ReadFloat(std::string_view section, std::string_view key) override;
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) override;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value) override;
    void WriteFloat(std::string_view section, std::string_view key, double value) override;
    void WriteString(std::string_view section, std::string_view key, std::string_view value) override;
    void EraseSection(std::string_view section) override;
    void DeleteValue(std::string_view section, std::string_view key) override;
    void Flush() override;

    const IniDocument& Document() const { return document_; }

private:
    std::filesystem::path path_;
    IniDocument document_;
    bool dirty_ = false;
};

class RegistryStore final : public ConfigStore {
public:
    // `keyPath` in the registry's own form ("HKEY_CURRENT_USER\software\tavrin\Corvel MK").
    RegistryStore(cvreg::Registry& registry, std::string keyPath) : registry_(registry), keyPath_(std::move(keyPath)) {}
    bool SectionExists(std::string_view section) override;
    bool ValueExists(std::string_view section, std::string_view key) override;
    std::optional<std::int32_t> ReadInteger(std::string_view section, std::string_view key) override;
    std::optional<double> ReadFloat(std::string_view section, std::string_view key) override;
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) override;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value) override;
    void WriteFloat(std::string_view section, std::string_view key, double value) override;
    void WriteString(std::string_view section, std::string_view key, std::string_view value) override;
    void EraseSection(std::string_view section) override;
    void DeleteValue(std::string_view section, std::string_view key) override;
    void Flush() override {}

private:
    std::string SectionPath(std::string_view section) const;
    std::optional<cvreg::Value> Query(std::string_view section, std::string_view key);
    cvreg::Key Create(std::string_view section);
    std::string TextOf(std::string_view section, std::string_view key);

    cvreg::Registry& registry_;
    std::string keyPath_;
};

// Text as the stores write numbers and read them back: decimal integers (a sign allowed, "$" or "0x" hex
// accepted when reading), floats with 15 significant digits and a point.
std::optional<std::int32_t> ParseInteger(std::string_view text);
std::optional<double> ParseFloat(std::string_view text);
std::string FormatFloat(double value);

}  // namespace cvpanel
