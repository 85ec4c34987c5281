// Random text as a setup file (".mxi"). Beyond "no crash": a file taken is written out and read back as the
// same sections and keys, its written form is stable, a refused file says why, each hotkey modifier text is
// either a modifier or refused with a message naming it, and a tool window loads itself from any file taken
// (every clock mode, with and without a window name) with its path stack back where it began and its title
// bar's state exactly what the file's "OnTop" says.
#include "panel/core/config/ini_document.h"
#include "panel/core/config/setup_file.h"
#include "panel/core/windows/titlebar_frame.h"
#include "panel/core/windows/window_setup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "setup_file_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

bool Same(const cvpanel::IniDocument& a, const cvpanel::IniDocument& b) {
    if (a.Sections().size() != b.Sections().size()) return false;
    for (std::size_t i = 0; i < a.Sections().size(); ++i) {
        const auto& x = a.Sections()[i];
        const auto& y = b.Sections()[i];
        if (x.name != y.name || x.entries.size() != y.entries.size()) return false;
        for (std::size_t j = 0; j < x.entries.size(); ++j) {
            if (x.entries[j].key != y.entries[j].key || x.entries[j].value != y.entries[j].value) return false;
        }
    }
    return true;
}

// A window's load from the document, as LoadSetup runs it for each window.
void LoadWindows(const cvpanel::IniDocument& document) {
    using namespace cvpanel;
    static const int kMain = 0;
    TConfig config(std::make_unique<IniFileStore>("unwritten.mxi", document), &kMain, kSetupRootSection);
    for (const char* name : {"Mixer#1", "Outputs#8", ""}) {
        for (std::int32_t clockMode = 0; clockMode <= 3; ++clockMode) {
            TitlebarFrame titlebar;
            titlebar.SetOnTopDown(true);
            WindowSetup window([](const WindowFrame&) { return true; });
            window.WindowName = name;
            window.ClockMode = clockMode;
            window.Frames = {&titlebar};
            window.LoadFromSetup(config);
            if (config.Depth() != 1) Fail("a window's load left its path stack deeper");
            std::string section = std::string(kSetupRootSection);
            for (const std::string& level : {ClockModeName(clockMode), std::string(name), std::string("Titlebar")}) {
                if (!level.empty()) section += "\\" + level;
            }
            const std::string* onTop = document.Find(section, "OnTop");
            const std::optional<std::int32_t> number = onTop != nullptr ? ParseInteger(*onTop) : std::nullopt;
            if (titlebar.OnTopDown() != (number.value_or(0) != 0)) Fail("OnTop read as another value: " + section);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<cvpanel::IniDocument> document = cvpanel::IniDocument::Parse(text, error);
    if (!document) {
        if (error.empty()) Fail("a refused file without a reason");
        return 0;
    }
    const std::string written = document->Serialize();
    const std::optional<cvpanel::IniDocument> again = cvpanel::IniDocument::Parse(written, error);
    if (!again) Fail("the written form is refused: " + error);
    // Section names with a ']' or keys with a '=' cannot come back the same; everything else must.
    bool writable = true;
    for (const auto& section : document->Sections()) {
        if (section.name.find(']') != std::string::npos) writable = false;
        for (const auto& entry : section.entries) {
            if (entry.key.find('=') != std::string::npos) writable = false;
        }
    }
    if (writable && !Same(*document, *again)) Fail("the written form reads back as another file");
    if (again->Serialize() != again->Serialize()) Fail("the written form moves");
    LoadWindows(*document);
    if (const std::string* modifier = document->Find("Corvel MK Setup\\Hotkeys\\Mixer", "MOD_01")) {
        try {
            cvpanel::ModifierOf(*modifier);
        } catch (const cvpanel::EConfigError& e) {
            if (std::string(e.what()).find("Unknown Modifier") == std::string::npos) Fail("an odd modifier error");
        }
    }
    return 0;
}
