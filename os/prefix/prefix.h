// The prefix: one folder holding a whole installed system, like a Wine prefix. It holds the registry database
// (with the boot counter), the Windows folder tree under drive_c, and names the runtime folder for the
// machine's sockets. Opening a prefix creates and seeds it on first use; opening it again changes nothing.
#pragma once

#include "os/prefix/prefix_location.h"
#include "os/registry/registry.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvprefix {

class Prefix {
public:
    // Opens the prefix at `root`, creating and seeding whatever is missing. Safe when several processes open
    // a new prefix at once (they take turns on "<root>/prefix.lock"). The prefix folder and everything made
    // in it are private to the user (folders 0700, files 0600). A symbolic link or another file where one of
    // its folders or files belongs is refused, never followed. nullptr and `error` on failure.
    static std::unique_ptr<Prefix> open(const std::filesystem::path& root, std::string& error,
                                        const EnvLookup& env = processEnvironment());

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path registryDatabase() const { return root_ / "registry.db"; }
    std::filesystem::path windowsDir() const { return root_ / "drive_c" / "windows"; }
    std::filesystem::path systemDir() const { return windowsDir() / "system32"; }
    std::filesystem::path sysWow64Dir() const { return windowsDir() / "SysWOW64"; }
    std::filesystem::path driversDir() const { return systemDir() / "drivers"; }
    // Held by the prefix's machine for its lifetime: one machine per prefix, whichever runtime folder the
    // environment of each start chose.
    std::filesystem::path machineLockFile() const { return root_ / "machine.lock"; }
    // Private to the user (mode 0700); see runtimeDirFor for where it lies.
    const std::filesystem::path& runtimeDir() const { return runtime_; }

    // True when this open seeded the prefix: it is new, or its registry had not been seeded (lost, emptied).
    bool createdNow() const { return createdNow_; }

    cvreg::Registry& registry() { return *registry_; }

    cvreg::Status bootCount(std::uint64_t& out) { return registry_->bootCount(out); }
    // Starts the prefix's next boot: the counter goes up and the previous boots' volatile keys are gone.
    cvreg::Status boot(std::uint64_t* newCount = nullptr) { return registry_->boot(newCount); }

private:
    Prefix() = default;

    std::filesystem::path root_;
    std::filesystem::path runtime_;
    bool createdNow_ = false;
    std::unique_ptr<cvreg::Registry> registry_;
};

// The registry keys every new prefix starts with: those a Windows system has and the programs here expect.
const std::vector<const char*>& seedKeys();

// A value every new prefix starts with: a string, or a DWORD when `dword` is set.
struct SeedValue {
    const char* key;
    const char* name;
    std::string text;
    std::optional<std::uint32_t> dword;
};
const std::vector<SeedValue>& seedValues();

}  // namespace cvprefix
