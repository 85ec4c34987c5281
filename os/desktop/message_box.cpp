/*
 * Answers message boxes. The answer comes from the recorded policy in the settings table. When
 * there is no policy and a display is present, the dialog program beside the running executable is
 * spawned and its exit code is the answer. Otherwise answerFor maps the policy onto the box's
 * buttons. Each box is written as one escaped line to the desktop log, and a failed write makes
 * MessageBox return 0.
 */
#include "os/desktop/message_box.h"

#include "os/desktop/desktop_store.h"
#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>

// The dialog is started with this process's environment, so it inherits DISPLAY or
// WAYLAND_DISPLAY.
extern char** environ;

namespace cvdesktop {

namespace {

constexpr const char* kPolicySetting = "messagebox.answer";

bool knownAnswer(std::string_view answer) {
    return answer == "yes" || answer == "no" || answer == "ok" || answer == "cancel";
}

// A policy that names no button of this box gives the cautious answer. For example, "ok" on
// MB_YESNO gives IDNO. MB_OK and any other button code give IDOK.
int answerFor(std::uint32_t buttons, const std::string& policy) {
    switch (buttons) {
    case MB_OKCANCEL:
        return policy == "ok" ? IDOK : IDCANCEL;
    case MB_YESNO:
        return policy == "yes" ? IDYES : IDNO;
    case MB_YESNOCANCEL:
        return policy == "yes" ? IDYES : policy == "no" ? IDNO : IDCANCEL;
    default:
        return IDOK;
    }
}

// Any code not listed, including MB_OK, is logged as "ok", which matches answerFor's default.
const char* buttonsName(std::uint32_t buttons) {
    switch (buttons) {
    case MB_OKCANCEL:
        return "ok/cancel";
    case MB_YESNO:
        return "yes/no";
    case MB_YESNOCANCEL:
        return "yes/no/cancel";
    default:
        return "ok";
    }
}

const char* iconName(std::uint32_t icon) {
    switch (icon) {
    case MB_ICONERROR:
        return "error";
    case MB_ICONQUESTION:
        return "question";
    case MB_ICONWARNING:
        return "warning";
    case MB_ICONINFORMATION:
        return "information";
    default:
        return "none";
    }
}

const char* answerName(int answer) {
    switch (answer) {
    case IDYES:
        return "yes";
    case IDNO:
        return "no";
    case IDCANCEL:
        return "cancel";
    default:
        return "ok";
    }
}

// A variable that is set but empty counts as no display.
bool displayThere() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The dialog program sits beside the program that runs (`corvelmk` and its co-installer); nothing else is run.
std::optional<std::filesystem::path> dialogProgram() {
    std::error_code error;
    // /proc/self/exe links to the running executable, so the dialog is looked for in that
    // executable's directory.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const std::filesystem::path program = self.parent_path() / "corvelmk-dialog";
    if (!std::filesystem::is_regular_file(program, error)) return std::nullopt;
    return program;
}

// The box on screen; the button a person pressed, or nothing when it could not be shown.
std::optional<int> showDialog(std::string_view text, std::string_view caption, std::uint32_t type) {
    const std::optional<std::filesystem::path> program = dialogProgram();
    if (!program) return std::nullopt;
    std::string path = program->string();
    // The low four bits choose the buttons and the next four the icon. For example, MB_YESNO |
    // MB_ICONINFORMATION = 0x44 gives "yes/no" and "information". The strings are copied because
    // argv needs mutable char pointers.
    std::string buttons = buttonsName(type & 0xF);
    std::string icon = iconName(type & 0xF0);
    std::string captionText(caption);
    std::string bodyText(text);
    // This argv matches the dialog's expected BUTTONS ICON CAPTION TEXT arguments after its path.
    char* argv[] = {path.data(), buttons.data(), icon.data(), captionText.data(), bodyText.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error counts as the box not being
    // shown.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A dialog killed by a signal counts as not shown.
    if (!WIFEXITED(status)) return std::nullopt;
    const int answer = WEXITSTATUS(status);
    // The dialog exits with 0 when it could not show the box, and that, like any unknown code,
    // falls back to the policy answer.
    const bool valid = answer == IDOK || answer == IDCANCEL || answer == IDYES || answer == IDNO;
    return valid ? std::optional<int>(answer) : std::nullopt;
}

}  // namespace

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            // The remaining control bytes and DEL become \xNN in upper-case hex; for example 0x01
            // becomes "\x01". Bytes 0x80 and above pass through unchanged.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool setAnswerPolicy(std::string_view answer) {
    // Deleting the row makes answerPolicy return an empty string, so boxes are shown again when a
    // display is present.
    if (answer == "ask") {
        return detail::withDesktop([&](sqlite3* db) {
            const bool ok = sqlite3_exec(db, "DELETE FROM settings WHERE name = 'messagebox.answer'", nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
            if (!ok) cvshell::SetLastError(cvshell::ERROR_GEN_FAILURE);
            return ok;
        });
    }
    if (!knownAnswer(answer)) {
        cvshell::SetLastError(cvshell::ERROR_INVALID_PARAMETER);
        return false;
    }
    return detail::withDesktop([&](sqlite3* db) {
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings(name, value) VALUES (?, ?)", -1, &st,
                                     nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(st, 1, kPolicySetting, -1, SQLITE_STATIC);
            // string_view need not end in NUL, so the length is passed explicitly and
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            sqlite3_bind_text(st, 2, answer.data(), static_cast<int>(answer.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
        if (!ok) {
            cvshell::SetLastError(cvshell::ERROR_GEN_FAILURE);
        }
        return ok;
    });
}

std::string answerPolicy() {
    std::string policy;
    // The result is ignored. A failure leaves the policy empty, which MessageBox treats the same
    // as no recorded policy.
    detail::withDesktop([&](sqlite3* db) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, kPolicySetting, -1, SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) {
                // The schema declares value NOT NULL, so a row found here always has text.
                policy = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
        }
        sqlite3_finalize(st);
        return true;
    });
    return policy;
}

int MessageBox(Hwnd owner, std::string_view text, std::string_view caption, std::uint32_t type) {
    // This is checked first, so without a system no box is shown and nothing is logged.
    if (!cvshell::systemPrefix()) {
        cvshell::SetLastError(cvshell::ERROR_INVALID_HANDLE);
        return 0;
    }
    const std::uint32_t buttons = type & 0xF;
    const std::string policy = answerPolicy();
    // A recorded answer is what a person would click; without one, a person is asked when a display is there.
    const std::optional<int> shown = policy.empty() && displayThere() ? showDialog(text, caption, type) : std::nullopt;
    const int answer = shown ? *shown : answerFor(buttons, policy);
    char ownerText[24];
    // For example, owner 0x20000 prints as "0x20000". 24 bytes hold "0x", sixteen hex digits and
    // the NUL.
    std::snprintf(ownerText, sizeof ownerText, "0x%llX", static_cast<unsigned long long>(owner));
    const std::string line = std::string("MessageBox owner=") + ownerText + " caption=\"" + escapedForLog(caption) +
                             "\" icon=" + iconName(type & 0xF0) + " buttons=" + buttonsName(buttons) + " text=\"" +
                             escapedForLog(text) + "\" answer=" + answerName(answer) + (shown ? " by=dialog" : "");
    // If the log line cannot be written, the call returns 0 even if a dialog was already answered.
    if (!cvshell::appendLog("desktop", line)) {
        cvshell::SetLastError(cvshell::ERROR_GEN_FAILURE);
        return 0;
    }
    return answer;
}

}  // namespace cvdesktop
