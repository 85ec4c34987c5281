#include "os/registry/reg_path.h"

#include "os/registry/value_codec.h"

namespace cvreg::detail {

namespace {

bool equalsFolded(std::string_view a, std::string_view b) {
    return foldName(a) == foldName(b);
}

// Splits on backslashes; an empty component (doubled, leading or trailing backslash) is an invalid name.
Status splitComponents(std::string_view text, std::vector<std::string>& out) {
    out.clear();
    if (text.empty()) {
        return Status::Ok;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\\', start);
        std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (Status s = checkKeyName(part); s != Status::Ok) {
            return s;
        }
        out.emplace_back(part);
        if (out.size() > kMaxKeyDepth) {
            return Status::InvalidName;
        }
        if (end == std::string_view::npos) {
            return Status::Ok;
        }
        start = end + 1;
    }
}

void setRoot(Root root, ParsedPath& out) {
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
    for (const Spelling& s : kSpellings) {
        if (equalsFolded(name, s.name)) {
            root = s.root;
            return true;
        }
    }
    return false;
}

}  // namespace

Status parseAbsolutePath(std::string_view path, ParsedPath& out) {
    out = ParsedPath{};
    if (path.empty()) {
        return Status::InvalidName;
    }
    if (path.front() == '\\') {
        // Kernel form: \Registry\Machine\... or \Registry\User\...
        std::vector<std::string> parts;
        if (Status s = splitComponents(path.substr(1), parts); s != Status::Ok) {
            return s;
        }
        if (parts.size() < 2 || !equalsFolded(parts[0], "Registry")) {
            return Status::InvalidName;
        }
        if (equalsFolded(parts[1], "Machine")) {
            setRoot(Root::LocalMachine, out);
        } else if (equalsFolded(parts[1], "User")) {
            setRoot(Root::Users, out);
        } else {
            return Status::InvalidName;
        }
        out.components.assign(parts.begin() + 2, parts.end());
        return Status::Ok;
    }
    std::size_t slash = path.find('\\');
    Root root{};
    if (!rootFromName(path.substr(0, slash), root)) {
        return Status::InvalidName;
    }
    setRoot(root, out);
    if (slash == std::string_view::npos) {
        return Status::Ok;
    }
    std::string_view rest = path.substr(slash + 1);
    if (rest.empty()) {
        return Status::InvalidName;  // "HKLM\" has an empty last component
    }
    return splitComponents(rest, out.components);
}

Status splitRelativePath(std::string_view subpath, std::vector<std::string>& out) {
    return splitComponents(subpath, out);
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
    return "HKEY_LOCAL_MACHINE";
}

std::string foldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

Status checkKeyName(std::string_view name) {
    if (name.empty() || name.find('\0') != name.npos || name.find('\\') != name.npos) {
        return Status::InvalidName;
    }
    std::optional<std::size_t> units = utf16Length(name);
    if (!units || *units > kMaxKeyNameLength) {
        return Status::InvalidName;
    }
    return Status::Ok;
}

Status checkValueName(std::string_view name) {
    if (name.find('\0') != name.npos) {
        return Status::InvalidName;
    }
    std::optional<std::size_t> units = utf16Length(name);
    if (!units || *units > kMaxValueNameLength) {
        return Status::InvalidName;
    }
    return Status::Ok;
}

}  // namespace cvreg::detail
