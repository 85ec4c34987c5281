#include "os/prefix/prefix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace cvprefix {

namespace {

// Written last when seeding, so a seeding cut short (a killed process) is redone by the next open.
constexpr const char* kSeedMarker = "prefix.seeded";
constexpr const char* kSeedVersion = "1\n";

class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = "cannot create " + file.string() + ": " + std::strerror(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = "cannot lock " + file.string() + ": " + std::strerror(errno);
                return;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

bool makeFolder(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        error = "cannot create folder " + dir.string() + (ec ? ": " + ec.message() : ": not a folder");
        return false;
    }
    return true;
}

// The runtime folder holds the machine's sockets: it must be ours and closed to everyone else, also when it
// already existed (in /tmp someone else could have made it first).
bool makePrivateFolder(const std::filesystem::path& dir, std::string& error) {
    if (!makeFolder(dir.parent_path(), error)) {
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create runtime folder " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        error = "runtime folder " + dir.string() + " is not a folder owned by this user";
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        error = "cannot make runtime folder " + dir.string() + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool seedRegistry(cvreg::Registry& registry, std::string& error) {
    for (const char* path : seedKeys()) {
        cvreg::Key key;
        if (cvreg::Status s = registry.createKey(path, {}, key); s != cvreg::Status::Ok) {
            error = std::string("cannot seed registry key ") + path + ": " + cvreg::statusText(s);
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Prefix> Prefix::open(const std::filesystem::path& root, std::string& error, const EnvLookup& env) {
    std::unique_ptr<Prefix> prefix(new Prefix());
    prefix->root_ = std::filesystem::absolute(root).lexically_normal();
    if (!makeFolder(prefix->root_, error)) {
        return nullptr;
    }
    // Two processes opening a new prefix take turns: the second finds it seeded.
    FolderLock lock(prefix->root_ / "prefix.lock");
    if (!lock.error().empty()) {
        error = lock.error();
        return nullptr;
    }
    for (const std::filesystem::path& dir : {prefix->sysWow64Dir(), prefix->driversDir()}) {
        if (!makeFolder(dir, error)) {
            return nullptr;
        }
    }
    prefix->runtime_ = runtimeDirFor(prefix->root_, env);
    if (!makePrivateFolder(prefix->runtime_, error)) {
        return nullptr;
    }
    prefix->registry_ = cvreg::Registry::open(prefix->registryDatabase(), error);
    if (!prefix->registry_) {
        return nullptr;
    }
    const std::filesystem::path marker = prefix->root_ / kSeedMarker;
    if (!std::filesystem::exists(marker)) {
        if (!seedRegistry(*prefix->registry_, error)) {
            return nullptr;
        }
        std::ofstream out(marker, std::ios::trunc);
        out << kSeedVersion;
        out.close();
        if (!out) {
            error = "cannot write " + marker.string();
            return nullptr;
        }
        prefix->createdNow_ = true;
    }
    return prefix;
}

}  // namespace cvprefix
