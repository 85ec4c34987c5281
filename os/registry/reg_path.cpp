/*
 * Parses registry paths into a root plus components and checks key and value names against the
 * store's limits. parseAbsolutePath accepts a root name (long or short, in any ASCII case)
 * followed by backslash-separated keys, or the kernel form under \Registry. splitComponents checks
 * every component through checkKeyName and enforces the depth limit. Failures return InvalidName
 * and, when a `why` string is passed, a sentence naming the problem, with long names cut down by
 * shortened.
 */
#include "os/registry/reg_path.h"

#include "os/registry/value_codec.h"

#include <algorithm>

namespace cvreg::detail {

namespace {

bool equalsFolded(std::string_view a, std::string_view b) {
    return foldName(a) == foldName(b);
}

// Sets `why` (when asked for) and answers InvalidName.
Status refuse(std::string* why, std::string text) {
    if (why) {
        *why = std::move(text);
    }
    return Status::InvalidName;
}

// Splits on backslashes; an empty component (doubled, leading or trailing backslash) is an invalid name.
Status splitComponents(std::string_view text, std::vector<std::string>& out, std::string* why) {
    // An empty text yields no components and succeeds. An empty part anywhere else, as in "a\\b",
    // is refused by checkKeyName.
    out.clear();
    if (text.empty()) {
        return Status::Ok;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\\', start);
        std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (Status s = checkKeyName(part, why); s != Status::Ok) {
            return s;
        }
        out.emplace_back(part);
        // Once the limit is passed, the remaining backslashes are counted so that the message
        // gives the whole depth. If component kMaxKeyDepth+1 overflows and two backslashes follow,
        // the message reports kMaxKeyDepth+3.
        if (out.size() > kMaxKeyDepth) {
            std::size_t depth = out.size();
            for (std::size_t at = end; at != std::string_view::npos; at = text.find('\\', at + 1)) {
                ++depth;
            }
            return refuse(why, "the key path is " + std::to_string(depth) + " keys deep; at most " +
                                   std::to_string(kMaxKeyDepth) + " are allowed");
        }
        if (end == std::string_view::npos) {
            return Status::Ok;
        }
        start = end + 1;
    }
}

void setRoot(Root root, ParsedPath& out) {
    // aliasPrefix is cleared so that a reused ParsedPath keeps no prefix from an earlier root.
    out.root = root;
    out.aliasPrefix.clear();
    switch (root) {
    case Root::LocalMachine:
        out.machineTree = true;
        break;
    case Root::Users:
        out.machineTree = false;
        break;
    case Root::CurrentUser:
        out.machineTree = false;
        out.aliasPrefix = {kCurrentUserSid};
        break;
    case Root::ClassesRoot:
        out.machineTree = true;
        out.aliasPrefix = {"Software", "Classes"};
        break;
    }
}

bool rootFromName(std::string_view name, Root& root) {
    struct Spelling {
        const char* name;
        Root root;
    };
    static constexpr Spelling kSpellings[] = {
        {"HKEY_LOCAL_MACHINE", Root::LocalMachine}, {"HKLM", Root::LocalMachine},
        {"HKEY_USERS", Root::Users},                {"HKU", Root::Users},
        {"HKEY_CURRENT_USER", Root::CurrentUser},   {"HKCU", Root::CurrentUser},
        {"HKEY_CLASSES_ROOT", Root::ClassesRoot},   {"HKCR", Root::ClassesRoot},
    };
    // Names are compared after ASCII folding, so "hkcu" and "HKEY_Current_User" both match.
    for (const Spelling& s : kSpellings) {
        if (equalsFolded(name, s.name)) {
            root = s.root;
            return true;
        }
    }
    return false;
}

}  // namespace

Status parseAbsolutePath(std::string_view path, ParsedPath& out, std::string* why) {
    // `out` is reset first, so a failed parse leaves no fields from an earlier call.
    out = ParsedPath{};
    if (path.empty()) {
        return refuse(why, "the key path is empty");
    }
    if (path.front() == '\\') {
        // Kernel form: \Registry\Machine\... or \Registry\User\...
        std::vector<std::string> parts;
        // Example: "\Registry\Machine\Software" splits into Registry, Machine and Software, and
        // gives LocalMachine with the single component Software. "Registry" and the root word are
        // split and checked along with the rest, so they count toward the depth limit.
        if (Status s = splitComponents(path.substr(1), parts, why); s != Status::Ok) {
            return s;
        }
        if (parts.size() < 2 || !equalsFolded(parts[0], "Registry")) {
            return refuse(why, "a key path starting with a backslash must start with \\Registry\\Machine or "
                               "\\Registry\\User");
        }
        if (equalsFolded(parts[1], "Machine")) {
            setRoot(Root::LocalMachine, out);
        } else if (equalsFolded(parts[1], "User")) {
            setRoot(Root::Users, out);
        } else {
            return refuse(why, "unknown root \\Registry\\" + parts[1] + " (Machine or User)");
        }
        // Only what follows the root word is kept, so "\Registry\User" alone has no components.
        out.components.assign(parts.begin() + 2, parts.end());
        return Status::Ok;
    }
    std::size_t slash = path.find('\\');
    Root root{};
    if (!rootFromName(path.substr(0, slash), root)) {
        // At most 40 bytes of an unknown root are quoted. When there is no backslash, min gives 40
        // as well.
        return refuse(why, "unknown root \"" + std::string(path.substr(0, std::min<std::size_t>(slash, 40))) +
                               "\" (use HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS, HKEY_CLASSES_ROOT or "
                               "HKLM, HKCU, HKU, HKCR)");
    }
    setRoot(root, out);
    // A bare root such as "HKLM" names the root key itself, with no components.
    if (slash == std::string_view::npos) {
        return Status::Ok;
    }
    std::string_view rest = path.substr(slash + 1);
    if (rest.empty()) {
        return refuse(why, "the key path ends with a backslash");  // "HKLM\" has an empty last component
    }
    return splitComponents(rest, out.components, why);
}

Status splitRelativePath(std::string_view subpath, std::vector<std::string>& out, std::string* why) {
    return splitComponents(subpath, out, why);
}

const char* rootLongName(Root root) {
    switch (root) {
    case Root::LocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case Root::Users:
        return "HKEY_USERS";
    case Root::CurrentUser:
        return "HKEY_CURRENT_USER";
    case Root::ClassesRoot:
        return "HKEY_CLASSES_ROOT";
    }
    // This line is reached only for a value outside the four enumerators.
    return "HKEY_LOCAL_MACHINE";
}

std::string foldName(std::string_view name) {
    std::string folded(name);
    // Only A to Z change. The bytes of non-ASCII UTF-8 characters stay as they are, so names that
    // differ only in the case of non-ASCII letters stay distinct.
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

Status checkKeyName(std::string_view name, std::string* why) {
    if (name.empty()) {
        return refuse(why, "the key path has an empty part (a doubled, leading or trailing backslash)");
    }
    if (name.find('\0') != name.npos) {
        return refuse(why, "a key name holds a NUL character");
    }
    if (name.find('\\') != name.npos) {
        return refuse(why, "a key name holds a backslash");
    }
    // Length is counted in UTF-16 code units, not UTF-8 bytes, so a character outside the Basic
    // Multilingual Plane counts twice against kMaxKeyNameLength.
    std::optional<std::size_t> units = utf16Length(name);
    if (!units) {
        return refuse(why, "a key name is not valid UTF-8");
    }
    if (*units > kMaxKeyNameLength) {
        return refuse(why, "the key name \"" + shortened(name) + "\" is " + std::to_string(*units) +
                               " characters long; at most " + std::to_string(kMaxKeyNameLength) + " are allowed");
    }
    return Status::Ok;
}

// Unlike a key name, an empty value name passes, because it is the name that the @ form writes.
Status checkValueName(std::string_view name, std::string* why) {
    if (name.find('\0') != name.npos) {
        return refuse(why, "the value name holds a NUL character");
    }
    std::optional<std::size_t> units = utf16Length(name);
    if (!units) {
        return refuse(why, "the value name is not valid UTF-8");
    }
    if (*units > kMaxValueNameLength) {
        return refuse(why, "the value name is " + std::to_string(*units) + " characters long; at most " +
                               std::to_string(kMaxValueNameLength) + " are allowed");
    }
    return Status::Ok;
}

std::string shortened(std::string_view text) {
    constexpr std::size_t kShown = 60;
    if (text.size() <= kShown) {
        return std::string(text);
    }
    std::size_t cut = kShown;
    // Steps back while the byte at `cut` is a UTF-8 continuation byte (10xxxxxx), so the substring
    // ends just before a lead byte. Example: a two-byte character at bytes 59 and 60 gives cut 59,
    // which keeps 59 bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a UTF-8 sequence
    }
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace cvreg::detail
