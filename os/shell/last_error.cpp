/*
 * Keeps each thread's own last Win32 error, starting at ERROR_SUCCESS.
 */
#include "os/shell/win32_errors.h"

namespace cvshell {

namespace {
thread_local Win32Error tLastError = ERROR_SUCCESS;
}

Win32Error GetLastError() {
    return tLastError;
}

void SetLastError(Win32Error code) {
    tLastError = code;
}

}  // namespace cvshell
