/*
 * Keeps the panel's settings either in a setup file or under a registry key, behind the same read
 * and write calls, and holds the text conversions both of them use. The INI store reads the whole
 * file into an IniDocument once, when it is constructed. After that it changes only that document,
 * marks it dirty, and writes it out only when Flush is called. The registry store keeps no copy:
 * each call opens or creates the key for its section and queries or sets the value there directly.
 * Reads give nullopt for an absent value and also Note a value that is present but unusable; a
 * failed write raises EConfigError.
 */
#include "panel/core/config/config_store.h"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>


namespace cvpanel {

// Accepts an optional sign, then decimal digits, or hex digits after "$" or "0x". Any other
// character, or nothing left after the prefixes, gives nullopt. Examples: "-12" gives -12, "$10"
// gives 16, and "0x" alone fails because its "x" is not a decimal digit.
std::optional<std::int32_t> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Hex texts carry the 32 bits as they are ("$FFFFFFFF" is -1); decimal ones must fit an int32.
    if (base == 16) {
        if (magnitude > 0xFFFFFFFFu) return std::nullopt;
        const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));
        return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(bits)) : bits;
    }
    // Decimal allows 2147483648 only when negative, so "-2147483648" gives INT32_MIN; "2147483648"
    // gives nullopt.
    if (magnitude > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude)) : static_cast<std::int32_t>(magnitude);
}

// The whole text must be one number that std::from_chars accepts, which uses no locale; an empty
// text or trailing characters give nullopt.
std::optional<double> ParseFloat(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Uses the general format with 15 significant digits, so 0.1 gives "0.1" and 1e20 gives "1e+20";
// if the buffer is too small, the text is "0".
std::string FormatFloat(double value) {
    char text[40];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

// ---- INI file

IniFileStore::IniFileStore(std::filesystem::path path) : path_(std::move(path)) {
    // An error while checking whether the file exists counts as no file. The document then stays
    // empty, and every read gives nullopt.
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return;
    const auto size = std::filesystem::file_size(path_, ec);
    // When the size cannot be read, ec is set, this check is skipped, and the reserve below asks
    // for nothing.
    if (!ec && size > kMaxIniBytes) {
        throw EConfigError("Setup file " + path_.string() + " is " + std::to_string(size) +
                           " bytes long; a setup file has at most " + std::to_string(kMaxIniBytes) + " bytes.");
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw EConfigError("Setup file " + path_.string() + " cannot be read: " + std::strerror(errno));
    std::string text;
    text.reserve(static_cast<std::size_t>(ec ? 0 : size));
    char chunk[65536];
    // Reads in 64 KiB chunks until end of file; the gcount test keeps the last, partly filled
    // chunk.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxIniBytes) break;  // grew while being read
    }
    std::string error;
    std::optional<IniDocument> parsed = IniDocument::Parse(text, error);
    if (!parsed) throw EConfigError("Setup file " + path_.string() + ": " + error + ".");
    document_ = std::move(*parsed);
}

// A missing key gives nullopt with no note; a key whose text ParseInteger rejects is noted with
// its whole line and also gives nullopt.
std::optional<std::int32_t> IniFileStore::ReadInteger(std::string_view section, std::string_view key) {
    const std::string* text = document_.Find(section, key);
    if (text == nullptr) return std::nullopt;
    std::optional<std::int32_t> value = ParseInteger(*text);
    if (!value) Note("[" + std::string(section) + "] " + std::string(key) + "=" + *text + " is not a number");
    return value;
}

// Same as ReadInteger, but ParseFloat decides.
std::optional<double> IniFileStore::ReadFloat(std::string_view section, std::string_view key) {
    const std::string* text = document_.Find(section, key);
    if (text == nullptr) return std::nullopt;
    std::optional<double> value = ParseFloat(*text);
    if (!value) Note("[" + std::string(section) + "] " + std::string(key) + "=" + *text + " is not a number");
    return value;
}

std::optional<std::string> IniFileStore::ReadString(std::string_view section, std::string_view key) {
    const std::string* text = document_.Find(section, key);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

void IniFileStore::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void IniFileStore::WriteFloat(std::string_view section, std::string_view key, double value) {
    WriteString(section, key, FormatFloat(value));
}

void IniFileStore::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // One line per key: a line break inside a value would start a new key on reading.
    std::string line(value);
    // For example, "a\nb" is stored as "a b".
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    document_.Set(section, key, line);
    dirty_ = true;
}

void IniFileStore::EraseSection(std::string_view section) {
    document_.EraseSection(section);
    dirty_ = true;
}

void IniFileStore::DeleteValue(std::string_view section, std::string_view key) {
    // Only a key that was really removed marks the document dirty, so deleting an absent key does
    // not cause a rewrite.
    if (document_.EraseKey(section, key)) dirty_ = true;
}

void IniFileStore::Flush() {
    // With no change since the last successful save, the file is left untouched.
    if (!dirty_) return;
    const std::string text = document_.Serialize();
    const std::filesystem::path temporary = path_.string() + ".new";
    // The new text goes into a file of our own beside the old one: whatever already lies there (a folder, a
    // link, another program's file) is neither followed nor removed.
    struct stat leftover {};
    // Only a regular file left at the ".new" path is removed. A link or folder there stays, and
    // the O_EXCL | O_NOFOLLOW open below then fails and raises.
    if (::lstat(temporary.c_str(), &leftover) == 0 && S_ISREG(leftover.st_mode)) {
        ::unlink(temporary.c_str());  // an earlier save that did not finish
    }
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw EConfigError("Setup file " + path_.string() + " cannot be written: " + temporary.string() + ": " +
                           std::strerror(errno));
    }
    // Every failure after the open removes the half-written temporary file before raising; the old
    // setup file is untouched until the rename.
    const auto fail = [&](const std::string& why) {
        ::unlink(temporary.c_str());
        throw EConfigError("Setup file " + path_.string() + " cannot be written: " + why);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // A write interrupted by a signal is retried; a return of 0 is treated as a failure so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            fail(why);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail(std::strerror(errno));
    // rename replaces the old file in one step, so the path always holds either the old text or
    // the complete new text.
    if (::rename(temporary.c_str(), path_.c_str()) != 0) fail(std::strerror(errno));
    // Cleared only after the rename; if Flush raised, the store stays dirty and a later Flush
    // writes again.
    dirty_ = false;
}

// ---- registry key

std::string RegistryStore::SectionPath(std::string_view section) const {
    while (!section.empty() && section.front() == '\\') section.remove_prefix(1);
    // Leading backslashes are dropped: "\\Mixer" gives keyPath_ + "\\Mixer", and an empty section
    // or one made only of backslashes gives keyPath_ itself.
    return section.empty() ? keyPath_ : keyPath_ + "\\" + std::string(section);
}

// Both a missing key and a missing value give nullopt; any other failure status is treated the
// same way.
std::optional<cvreg::Value> RegistryStore::Query(std::string_view section, std::string_view key) {
    cvreg::Key handle;
    if (registry_.openKey(SectionPath(section), handle) != cvreg::Status::Ok) return std::nullopt;
    cvreg::Value value;
    if (registry_.queryValue(handle, key, value) != cvreg::Status::Ok) return std::nullopt;
    return value;
}

bool RegistryStore::SectionExists(std::string_view section) {
    cvreg::Key handle;
    return registry_.openKey(SectionPath(section), handle) == cvreg::Status::Ok;
}

bool RegistryStore::ValueExists(std::string_view section, std::string_view key) {
    return Query(section, key).has_value();
}

namespace {

bool IsString(const cvreg::Value& value) {
    return value.type == cvreg::ValueType::Sz || value.type == cvreg::ValueType::ExpandSz;
}

std::string Where(std::string_view section, std::string_view key) {
    return "registry value \"" + std::string(key) + "\" of \"" + std::string(section) + "\"";
}

}  // namespace

void RegistryStore::DeleteValue(std::string_view section, std::string_view key) {
    cvreg::Key handle;
    // A section that does not exist has nothing to delete. A value that is already gone is not an
    // error, but any other failure raises.
    if (registry_.openKey(SectionPath(section), handle) != cvreg::Status::Ok) return;
    const cvreg::Status status = registry_.deleteValue(handle, key);
    if (status != cvreg::Status::Ok && status != cvreg::Status::NotFound) {
        throw EConfigError(Where(section, key) + " cannot be deleted: " + cvreg::statusText(status));
    }
}

std::optional<std::int32_t> RegistryStore::ReadInteger(std::string_view section, std::string_view key) {
    const std::optional<cvreg::Value> value = Query(section, key);
    if (!value) return std::nullopt;
    // A DWORD is four bytes, least significant first, read back as signed; WriteInteger stores -1
    // as 0xFFFFFFFF and gets -1 again here.
    if (value->type == cvreg::ValueType::Dword && value->data.size() == 4) {
        return static_cast<std::int32_t>(value->data[0] | (value->data[1] << 8) | (value->data[2] << 16) |
                                         (static_cast<std::uint32_t>(value->data[3]) << 24));
    }
    if (IsString(*value)) {
        // A string value is read a second time as text through TextOf and parsed as the setup file
        // parses, so "$10" gives 16.
        if (std::optional<std::int32_t> parsed = ParseInteger(TextOf(section, key))) return parsed;
    }
    Note(Where(section, key) + " is not a number; its default is used");
    return std::nullopt;
}

std::optional<double> RegistryStore::ReadFloat(std::string_view section, std::string_view key) {
    const std::optional<cvreg::Value> value = Query(section, key);
    if (!value) return std::nullopt;
    // Eight raw bytes are the double exactly as WriteFloat copied it in; any other length falls
    // through to the string case.
    if (value->type == cvreg::ValueType::Binary && value->data.size() == sizeof(double)) {
        double number = 0;
        std::memcpy(&number, value->data.data(), sizeof number);
        return number;
    }
    if (IsString(*value)) {
        if (std::optional<double> parsed = ParseFloat(TextOf(section, key))) return parsed;
    }
    Note(Where(section, key) + " is not a number; its default is used");
    return std::nullopt;
}

std::optional<std::string> RegistryStore::ReadString(std::string_view section, std::string_view key) {
    const std::optional<cvreg::Value> value = Query(section, key);
    if (!value) return std::nullopt;
    if (IsString(*value)) return TextOf(section, key);
    Note(Where(section, key) + " is not a string; its default is used");
    return std::nullopt;
}

// Gives an empty string when the key cannot be opened; the result of getString is not checked.
std::string RegistryStore::TextOf(std::string_view section, std::string_view key) {
    cvreg::Key handle;
    std::string text;
    if (registry_.openKey(SectionPath(section), handle) == cvreg::Status::Ok) registry_.getString(handle, key, text);
    return text;
}

// Opens the section's key, creating it when missing, before every write; a failure raises with the
// full key path.
cvreg::Key RegistryStore::Create(std::string_view section) {
    cvreg::Key handle;
    const cvreg::Status status = registry_.createKey(SectionPath(section), cvreg::CreateOptions{}, handle);
    if (status != cvreg::Status::Ok) {
        throw EConfigError("Registry key " + SectionPath(section) + " cannot be written: " + cvreg::statusText(status));
    }
    return handle;
}

void RegistryStore::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    // The value's bits are kept as they are, and ReadInteger turns them back into the same signed
    // number.
    const cvreg::Status status = registry_.setDword(Create(section), key, static_cast<std::uint32_t>(value));
    if (status != cvreg::Status::Ok) throw EConfigError(Where(section, key) + " cannot be written: " + cvreg::statusText(status));
}

void RegistryStore::WriteFloat(std::string_view section, std::string_view key, double value) {
    std::uint8_t bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof bytes);
    const cvreg::Status status = registry_.setBinary(Create(section), key, bytes);
    if (status != cvreg::Status::Ok) throw EConfigError(Where(section, key) + " cannot be written: " + cvreg::statusText(status));
}

void RegistryStore::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const cvreg::Status status = registry_.setString(Create(section), key, value);
    if (status != cvreg::Status::Ok) throw EConfigError(Where(section, key) + " cannot be written: " + cvreg::statusText(status));
}

void RegistryStore::EraseSection(std::string_view section) {
    cvreg::Key handle;
    if (registry_.openKey(SectionPath(section), handle) != cvreg::Status::Ok) return;
    // Only the section's own values go; sections below it stay, as in a setup file.
    std::vector<std::string> names;
    // Names are gathered first and deleted afterwards, so that deleting does not shift the indices
    // that the enumeration walks.
    for (std::uint32_t i = 0;; ++i) {
        cvreg::Value value;
        if (registry_.enumValue(handle, i, value) != cvreg::Status::Ok) break;
        names.push_back(value.name);
    }
    // The result of each deletion is not checked.
    for (const std::string& name : names) registry_.deleteValue(handle, name);
}

}  // namespace cvpanel
