/*
 * Builds the exceptions the co-installer throws. ESetup keeps a message and a Windows error code
 * that is never 0. ERemoveError turns a removal step's number and its subject into one full
 * message.
 */
#include "coinst/errors.h"

#include "os/shell/win32_errors.h"

namespace cvmkci {

namespace {

// A code of 0 means GetLastError is used instead; if that is also 0, ERROR_GEN_FAILURE is used, so
// a thrown ESetup always reports a failure.
std::uint32_t codeOrLastError(std::uint32_t code) {
    if (code != 0) {
        return code;
    }
    const std::uint32_t last = cvshell::GetLastError();
    return last != 0 ? last : cvshell::ERROR_GEN_FAILURE;
}

}  // namespace

ESetup::ESetup(const std::string& message, std::uint32_t code)
    : std::runtime_error(message), code_(codeOrLastError(code)) {}

ERemoveError::ERemoveError(int code, const std::string& subject)
    : std::runtime_error(messageFor(code, subject)), code_(code) {}

// Codes 1 to 8 name the step that failed. The subject appears only for keys, values and files
// (codes 1, 2, 3, 7 and 8), and any other code shows just its number. Every message starts with
// the same prefix.
std::string ERemoveError::messageFor(int code, const std::string& subject) {
    std::string detail;
    switch (code) {
    case 1:
        detail = "Could not open registry key " + subject + ". Please logon as administrator.";
        break;
    case 2:
        detail = "Could not remove registry key " + subject + ". Please logon as administrator.";
        break;
    case 3:
        detail = "Could not remove registry value " + subject + ". Please logon as administrator.";
        break;
    case 4:
        detail = "Could not remove all driver files.";
        break;
    case 5:
        detail = "Could not update \"system.ini\".";
        break;
    case 6:
        detail = "Could not update \"control.ini\".";
        break;
    case 7:
        detail = "Could not delete file " + subject + ".";
        break;
    case 8:
        detail = "Could not set access value for registry key " + subject + ". Please logon as administrator.";
        break;
    default:
        detail = "Code: " + std::to_string(code);
    }
    return "Error while removing Corvel MK components. " + detail;
}

}  // namespace cvmkci
