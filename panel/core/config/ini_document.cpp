/*
 * Turns setup text into an IniDocument and back, and finds, sets and erases its sections and keys.
 * Parse refuses oversized or binary text before it splits any line. Every lookup after that is a
 * linear scan using SameName, and the pointer Find returns lasts only until the document next
 * changes.
 */
#include "panel/core/config/ini_document.h"

#include <algorithm>
#include <cctype>

namespace cvpanel {

namespace {

// Only spaces and tabs count as blanks, so Parse strips a line's '\r' itself before trimming.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Sizes must be equal first, then each byte is compared through tolower, so "top" matches "TOP".
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<IniDocument> IniDocument::Parse(std::string_view text, std::string& error) {
    if (text.size() > kMaxIniBytes) {
        error = "the file is " + std::to_string(text.size()) + " bytes long; a setup file has at most " +
                std::to_string(kMaxIniBytes);
        return std::nullopt;
    }
    // One zero byte anywhere refuses the whole text, and the error gives its offset.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        error = "the file holds binary data (a zero byte at offset " + std::to_string(nul) + "), not setup text";
        return std::nullopt;
    }
    IniDocument document;
    // This stays null until the first header, so key lines above every header are dropped.
    Section* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without '\n' is the rest of the text, and the loop ends after it.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // A line without ']' leaves the current section as it was, so key lines below a cut
            // header go into the section before it.
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) continue;  // a line cut short: not a section
            const std::string_view name = Trim(line.substr(1, close - 1));
            // A header that repeats an earlier one in any case reopens that section, so the keys
            // of both parts merge.
            current = document.FindSection(name);
            if (current == nullptr) {
                document.sections_.push_back({std::string(name), {}});
                current = &document.sections_.back();
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || current == nullptr) continue;
        const std::string_view key = Trim(line.substr(0, equals));
        if (key.empty()) continue;
        const std::string_view value = Trim(line.substr(equals + 1));
        // The first of two equal keys counts, as the profile functions read it.
        const bool known = std::any_of(current->entries.begin(), current->entries.end(),
                                       [&](const Entry& e) { return SameName(e.key, key); });
        if (!known) current->entries.push_back({std::string(key), std::string(value)});
    }
    return document;
}

std::string IniDocument::Serialize() const {
    std::string out;
    for (const Section& section : sections_) {
        // Each section ends with a blank line; an empty document gives an empty string.
        out += "[" + section.name + "]\r\n";
        for (const Entry& entry : section.entries) out += entry.key + "=" + entry.value + "\r\n";
        out += "\r\n";
    }
    return out;
}

IniDocument::Section* IniDocument::FindSection(std::string_view section) {
    for (Section& s : sections_) {
        if (SameName(s.name, section)) return &s;
    }
    return nullptr;
}

const IniDocument::Section* IniDocument::FindSection(std::string_view section) const {
    // Reuses the non-const search and hands its result back as const.
    return const_cast<IniDocument*>(this)->FindSection(section);
}

bool IniDocument::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

const std::string* IniDocument::Find(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (s == nullptr) return nullptr;
    for (const Entry& entry : s->entries) {
        if (SameName(entry.key, key)) return &entry.value;
    }
    return nullptr;
}

// A new section keeps the spelling asked for; an existing key keeps its own spelling and only its
// value changes.
void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = FindSection(section);
    if (s == nullptr) {
        sections_.push_back({std::string(section), {}});
        s = &sections_.back();
    }
    for (Entry& entry : s->entries) {
        if (SameName(entry.key, key)) {
            entry.value = std::string(value);
            return;
        }
    }
    s->entries.push_back({std::string(key), std::string(value)});
}

bool IniDocument::EraseKey(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    // False both for a missing section and for a missing key.
    return s != nullptr && std::erase_if(s->entries, [&](const Entry& e) { return SameName(e.key, key); }) > 0;
}

void IniDocument::EraseSection(std::string_view section) {
    // Every section with exactly this name, in any case, goes; "a\b" is another name and stays.
    std::erase_if(sections_, [&](const Section& s) { return SameName(s.name, section); });
}

}  // namespace cvpanel
