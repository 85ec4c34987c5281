/*
 * Deletes duplicate legacy driver values under a key below HKLM. The value names are sorted
 * without regard to case. Then, in each prefix pass, every remaining name with a non-empty driver
 * file deletes all other remaining values of that prefix whose file matches it or is empty. Names
 * already deleted are skipped, both as survivors and as candidates.
 */
#include "coinst/legacy_drivers.h"

#include "coinst/errors.h"
#include "coinst/registry_access.h"
#include "coinst/trace.h"

#include <algorithm>
#include <optional>
#include <set>

namespace cvmkci {

namespace {

// "wave" twice: entries of the first pass may have hidden duplicates that only show once others are gone.
constexpr const char* kPrefixes[] = {"wave", "midi", "mixer", "aux", "wave"};

// Trimmed and lower-cased, so " CVMKUSR.dll " and "cvmkusr.dll" name the same file; returns
// nullopt when the value holds no string data.
std::optional<std::string> driverFile(cvreg::Key key, const std::string& name) {
    std::optional<std::string> data = readString(key, name);
    return data ? std::optional<std::string>(lowerCase(trimmed(*data))) : std::nullopt;
}

}  // namespace

void removeDuplicateDriverEntries(std::string_view keyPath) {
    cvreg::Key key;
    if (openKey(Root::LocalMachine, keyPath, true, key) != Opened::Ok) {
        // Also thrown when the key is missing; code 5 reaches the installer as
        // ERROR_ACCESS_DENIED.
        throw ESetup("Cannot access registry key \"" + std::string(keyPath) + "\"", 5);
    }
    std::vector<std::string> names = valueNames(key);
    // Stable, so names that differ only in case keep their enumeration order; "midi9" sorts before
    // "midimapper" because '9' comes before 'm'.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return lowerCase(a) < lowerCase(b); });
    std::set<std::string> deleted;
    for (const char* prefix : kPrefixes) {
        for (const std::string& name : names) {
            if (deleted.count(name) || !startsWithIgnoringCase(name, prefix)) {
                continue;
            }
            const std::optional<std::string> file = driverFile(key, name);
            if (!file || file->empty()) {
                continue;
            }
            for (const std::string& other : names) {
                if (other == name || deleted.count(other) || !startsWithIgnoringCase(other, prefix)) {
                    continue;
                }
                const std::optional<std::string> otherFile = driverFile(key, other);
                // Empty data counts as a duplicate of any survivor, while values without string
                // data are never deleted.
                if (otherFile && (otherFile->empty() || *otherFile == *file)) {
                    const cvreg::Status s = registry().deleteValue(key, other);
                    trace("Duplicate driver entry " + other + " (" + *file + ")" +
                          (s == cvreg::Status::Ok ? " removed" : std::string(" not removed: ") + cvreg::statusText(s)));
                    // A failed delete is only traced; the value stays a candidate, so a later
                    // survivor or pass may try to delete it again.
                    if (s == cvreg::Status::Ok) {
                        deleted.insert(other);
                    }
                }
            }
        }
    }
}

}  // namespace cvmkci
