/*
 * Starts the host program that a known executable file of the prefix maps to. ShellExecute checks,
 * in order, the attached system, the verb, that the path is a regular file of the prefix, that
 * programFor knows its name, and the working directory. Each failure returns its SE_ERR code
 * before anything runs. The child reads /dev/null, appends both output streams to the programs
 * log, runs in a new session, and is reaped by a detached thread.
 */
#include "os/shell/shell_execute.h"

#include "os/shell/names.h"
#include "os/shell/system.h"
#include "os/shell/windows_paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace cvshell {

namespace {

// Everything after the last backslash, in the caller's spelling: "C:\a\B.exe" gives "B.exe"; a
// path without a backslash is returned whole.
std::string fileNameOf(std::string_view windowsPath) {
    const std::size_t slash = windowsPath.find_last_of('\\');
    return std::string(slash == std::string_view::npos ? windowsPath : windowsPath.substr(slash + 1));
}

// stat follows links, and the file must be regular and executable by this process; otherwise
// programFor falls back to its second command.
bool isProgram(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> programFor(std::string_view fileName, const std::filesystem::path& prefixRoot) {
    if (lowerCaseAscii(fileName) == "corvelmkm.exe") {
        // The control panel where it is built beside corvelmk; else corvelmk keeps its window open in its place.
        const std::filesystem::path panel = programFolder() / "corvelmknt";
        if (isProgram(panel)) {
            return {panel.string(), "--prefix", prefixRoot.string()};
        }
        return {(programFolder() / "corvelmk").string(), "--prefix", prefixRoot.string(), "desktop", "window",
                "open", "Corvel MK", "--class", "TfrmMain"};
    }
    return {};
}

std::intptr_t ShellExecute(std::string_view verb, std::string_view file, std::string_view /*parameters*/,
                           std::string_view directory, int /*show*/) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        return SE_ERR_FNF;
    }
    if (!verb.empty() && lowerCaseAscii(verb) != "open") {
        return SE_ERR_NOASSOC;
    }
    Win32Error error = ERROR_SUCCESS;
    // Only hostPath's ERROR_PATH_NOT_FOUND becomes SE_ERR_PNF below. A bad path name, or a
    // resolved path that lstat cannot find (error is still ERROR_SUCCESS then), gives SE_ERR_FNF.
    const std::optional<std::filesystem::path> host = hostPath(file, error);
    struct stat st {};
    // lstat refuses a symbolic link as the last part, which hostPath leaves unchecked.
    if (!host || ::lstat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        appendLog("programs", "ShellExecute " + std::string(file) + ": not found");
        return error == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF;
    }
    std::vector<std::string> words = programFor(fileNameOf(file), prefix->root());
    if (words.empty()) {
        appendLog("programs", "ShellExecute " + std::string(file) + ": no program of this system");
        return SE_ERR_NOASSOC;
    }
    std::filesystem::path workingDir = prefix->root();
    if (!directory.empty()) {
        std::optional<std::filesystem::path> dir = hostPath(directory, error);
        if (!dir || !std::filesystem::is_directory(*dir)) {
            return SE_ERR_PNF;
        }
        workingDir = *dir;
    }
    // This appendLog also creates the log folder, which the spawn's open of the log below needs.
    appendLog("programs", "ShellExecute " + std::string(file) + ": starting " + words[0]);
    const std::filesystem::path log = logFile("programs");

    // argv points into the buffers of words, so words must outlive posix_spawn.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    // A new session detaches the child from the caller's session and terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        appendLog("programs", "ShellExecute " + std::string(file) + ": cannot start " + words[0]);
        return rc == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF;
    }
    // The program outlives the call; its exit status is collected so it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // Retried only on EINTR; the thread ends once the child is reaped or waitpid fails
        // otherwise.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    appendLog("programs", "ShellExecute " + std::string(file) + ": process " + std::to_string(pid));
    return kShellExecuteStarted;
}

}  // namespace cvshell
