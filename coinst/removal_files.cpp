// The file part of the removal: the common files, then the firmware files, from the four folders.
#include "coinst/errors.h"
#include "coinst/library_state.h"
#include "coinst/removal.h"
#include "coinst/trace.h"
#include "os/shell/files.h"
#include "os/shell/win32_errors.h"

namespace cvmkci {

namespace {

constexpr const char* kCommonFiles[] = {"corvelmkm.exe", "corvelmk.SYS", "cvmkci.dll"};
constexpr const char* kFirmwarePattern = "CorvelMk*.jcf";

// The folders come in the order SysWOW64, system, drivers, Windows. Any folder the load step could
// not find is empty and is skipped.
std::vector<std::string> folders() {
    const LibraryState& state = libraryState();
    std::vector<std::string> out;
    for (const std::string* folder : {&state.sysWow64Dir, &state.systemDir, &state.driversDir, &state.windowsDir}) {
        if (!folder->empty()) {
            out.push_back(*folder);
        }
    }
    return out;
}

// A file that is not there is no error; one that stays is listed.
void deleteFile(const std::string& path, std::vector<std::string>& notDeleted) {
    const std::uint32_t attributes = cvshell::GetFileAttributes(path);
    // If the attributes cannot be read, the file is taken to be absent and is not listed.
    if (attributes == cvshell::INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // The read-only, hidden and system bits are cleared first so they cannot block the delete. The
    // result of this call is not checked.
    cvshell::SetFileAttributes(path, attributes & ~(cvshell::FILE_ATTRIBUTE_READONLY | cvshell::FILE_ATTRIBUTE_HIDDEN |
                                                   cvshell::FILE_ATTRIBUTE_SYSTEM));
    if (cvshell::DeleteFile(path)) {
        trace("Deleted " + path);
        return;
    }
    // A file that vanished between the attribute check and the delete is not listed.
    if (cvshell::GetLastError() == cvshell::ERROR_FILE_NOT_FOUND) {
        return;
    }
    trace(ERemoveError(7, path).what());
    notDeleted.push_back(path);
}

}  // namespace

std::vector<std::string> removeFiles() {
    std::vector<std::string> notDeleted;
    // Every common file name is tried in every folder, so each folder can lose its own copy.
    for (const std::string& folder : folders()) {
        for (const char* file : kCommonFiles) {
            deleteFile(folder + file, notDeleted);
        }
    }
    // Firmware files are matched by pattern in each folder, only after all common files have been
    // tried.
    for (const std::string& folder : folders()) {
        for (const std::string& name : cvshell::FindFiles(folder, kFirmwarePattern)) {
            deleteFile(folder + name, notDeleted);
        }
    }
    if (notDeleted.empty()) {
        trace("All driver files successfully removed.");
    } else {
        // The names follow a heading line and are joined with CRLF, with no trailing separator.
        std::string list = "Files not deleted:\r\n";
        for (std::size_t i = 0; i < notDeleted.size(); ++i) {
            list += (i ? "\r\n" : "") + notDeleted[i];
        }
        trace(list);
    }
    return notDeleted;
}

void removeProduct() {
    // cleanRegistry catches ERemoveError, so the files are still deleted when the registry cleanup
    // stops on one. Any other exception skips removeFiles.
    cleanRegistry();
    removeFiles();
}

}  // namespace cvmkci
