#include "os/prefix/prefix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvprefix {

namespace {

// Set once seeding finished, in the registry itself: a registry that was lost, emptied or cut short while
// seeding has no mark, and the next open seeds it again (seeding only adds keys that are missing).
constexpr const char* kSeedMark = "prefix.seeded";
// Version 2 added the seed values; a prefix seeded before gets them (seeding only adds what is missing).
constexpr std::int64_t kSeedVersion = 2;

class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = "cannot create " + file.string() + ": " +
                     (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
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

// Folders of the user's choosing that lead to the prefix or the runtime folder: created as needed, followed
// like any path the user names.
bool makeFolder(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        error = "cannot create folder " + dir.string() + (ec ? ": " + ec.message() : ": not a folder");
        return false;
    }
    return true;
}

// A folder inside the prefix: made private to the user when new; one found in its place must be a real
// folder, not a symbolic link (which would have us write wherever it points) nor another file.
bool makeInnerFolder(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create folder " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        error = "cannot use folder " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        error = dir.string() + " is a symbolic link; the prefix holds only real folders (remove the link)";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir.string() + " is not a folder";
        return false;
    }
    return true;
}

// Each folder from `root` (exclusive) down to `dir`, one level at a time.
bool makeInnerFolders(const std::filesystem::path& root, const std::filesystem::path& dir, std::string& error) {
    std::filesystem::path at = root;
    for (const std::filesystem::path& part : dir.lexically_relative(root)) {
        at /= part;
        if (!makeInnerFolder(at, error)) {
            return false;
        }
    }
    return true;
}

// The prefix folder itself: closed to other users (0700), also when an older program made it open.
bool makeRootFolder(const std::filesystem::path& root, std::string& error) {
    if (!makeFolder(root.parent_path(), error)) {
        return false;
    }
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create folder " + root.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "cannot use prefix " + root.string() + ": not a folder";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = "prefix " + root.string() + " belongs to another user";
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(root.c_str(), st.st_mode & 0700) != 0) {
        error = "cannot make prefix " + root.string() + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

// The runtime folder holds the machine's sockets: it must be ours and closed to everyone else, also when it
// already existed (in /tmp someone else could have made it first).
bool makePrivateFolder(const std::filesystem::path& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create runtime folder " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool found = ::lstat(dir.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode)) {
        error = "runtime folder " + dir.string() + " is a symbolic link; it must be a real folder (remove the link)";
        return false;
    }
    if (!found || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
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
    for (const SeedValue& value : seedValues()) {
        cvreg::Key key;
        cvreg::Value existing;
        cvreg::Status s = registry.createKey(value.key, {}, key);
        if (s == cvreg::Status::Ok) {
            s = registry.queryValue(key, value.name, existing);
            if (s == cvreg::Status::NotFound) {
                s = value.dword ? registry.setDword(key, value.name, *value.dword)
                                : registry.setString(key, value.name, value.text);
            }
        }
        if (s != cvreg::Status::Ok) {
            error = std::string("cannot seed registry value ") + value.key + "\\" + value.name + ": " +
                    cvreg::statusText(s);
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Prefix> Prefix::open(const std::filesystem::path& root, std::string& error, const EnvLookup& env) {
    std::unique_ptr<Prefix> prefix(new Prefix());
    prefix->root_ = std::filesystem::absolute(root).lexically_normal();
    if (!makeRootFolder(prefix->root_, error)) {
        return nullptr;
    }
    // Two processes opening a new prefix take turns: the second finds it seeded.
    FolderLock lock(prefix->root_ / "prefix.lock");
    if (!lock.error().empty()) {
        error = lock.error();
        return nullptr;
    }
    for (const std::filesystem::path& dir : {prefix->sysWow64Dir(), prefix->driversDir()}) {
        if (!makeInnerFolders(prefix->root_, dir, error)) {
            return nullptr;
        }
    }
    prefix->runtime_ = runtimeDirFor(prefix->root_, env);
    const bool runtimeInside = prefix->runtime_.parent_path() == prefix->root_;
    if (!(runtimeInside || makeFolder(prefix->runtime_.parent_path(), error)) ||
        !makePrivateFolder(prefix->runtime_, error)) {
        return nullptr;
    }
    prefix->registry_ = cvreg::Registry::open(prefix->registryDatabase(), error);
    if (!prefix->registry_) {
        return nullptr;
    }
    std::optional<std::int64_t> seeded;
    if (cvreg::Status s = prefix->registry_->getMark(kSeedMark, seeded); s != cvreg::Status::Ok) {
        error = std::string("cannot read the registry: ") + cvreg::statusText(s) + " " +
                cvreg::Registry::lastStoreError();
        return nullptr;
    }
    if (!seeded || *seeded < kSeedVersion) {
        if (!seedRegistry(*prefix->registry_, error)) {
            return nullptr;
        }
        if (cvreg::Status s = prefix->registry_->setMark(kSeedMark, kSeedVersion); s != cvreg::Status::Ok) {
            error = std::string("cannot mark the registry seeded: ") + cvreg::statusText(s) + " " +
                    cvreg::Registry::lastStoreError();
            return nullptr;
        }
        prefix->createdNow_ = true;
    }
    return prefix;
}

}  // namespace cvprefix
