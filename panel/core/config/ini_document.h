// A Windows INI text (setup files) held in memory: sections in file order, each with its keys in order.
// Section and key names compare without regard to case, as the Windows profile functions compare them; a line
// "[name]" opens a section, "key=value" sets a key (blanks around name and value are dropped), lines starting
// with ';' and lines without '=' are kept out. Both "\r\n" and "\n" end a line; text is written with "\r\n".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvpanel {

// The largest setup file taken: a full setup of eight cards is far below it.
inline constexpr std::size_t kMaxIniBytes = 4 * 1024 * 1024;

class IniDocument {
public:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };

    // Parses `text`; nullopt and `error` for text that is no INI text (a NUL byte, or more than kMaxIniBytes).
    static std::optional<IniDocument> Parse(std::string_view text, std::string& error);
    std::string Serialize() const;

    bool HasSection(std::string_view section) const;
    const std::string* Find(std::string_view section, std::string_view key) const;
    void Set(std::string_view section, std::string_view key, std::string_view value);
    // Removes the key; false when it was not there.
    bool EraseKey(std::string_view section, std::string_view key);
    // Removes that one section (sections whose names continue it stay).
    void EraseSection(std::string_view section);

    const std::vector<Section>& Sections() const { return sections_; }

private:
    Section* FindSection(std::string_view section);
    const Section* FindSection(std::string_view section) const;
    std::vector<Section> sections_;
};

// Names compared as the profile functions compare them.
bool SameName(std::string_view a, std::string_view b);

}  // namespace cvpanel
