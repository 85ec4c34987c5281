// `corvelmk reg export [KEY]` and `corvelmk reg import FILE`.
#include "tools/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvtools {

namespace {

int regExport(CommandContext& context, const std::string& key) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    std::string text;
    cvreg::Status s = prefix->registry().exportText(key, text);
    if (s == cvreg::Status::InvalidName) {
        // The registry's own explanation names the limit or the roots; without one, an example says the form.
        const std::string why = cvreg::Registry::explainKeyPath(key);
        return context.fail("invalid key path: " +
                                (why.empty() ? std::string(cvreg::statusText(s)) +
                                                   " (use e.g. HKEY_LOCAL_MACHINE\\Software or HKLM\\Software)"
                                             : why),
                            kExitWrongArguments);
    }
    if (s == cvreg::Status::NotFound) {
        return context.fail("no such key: " + key);
    }
    if (s != cvreg::Status::Ok) {
        return context.fail(std::string("cannot export: ") + cvreg::statusText(s) + " " +
                            cvreg::Registry::lastStoreError());
    }
    context.out() << text;
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

// Reads a .reg file whole, after checking it is a regular file of at most cvreg::kMaxImportTextBytes: a device,
// a pipe or a huge file is refused before anything is read. Opened without blocking, so a FIFO cannot hold us
// up before the check. Empty `error` on success.
std::string readRegFile(const std::string& file, std::string& content) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return "cannot open " + file + ": " + std::strerror(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return "cannot read " + file + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return file + " is not a regular file";
    }
    const std::string limit = std::to_string(cvreg::kMaxImportTextBytes / (1024 * 1024)) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > cvreg::kMaxImportTextBytes) {
        return file + " is larger than " + limit + ", the most reg import reads";
    }
    // One byte more than the limit tells a file that grew since fstat from one that fits.
    content.resize(cvreg::kMaxImportTextBytes + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return "cannot read " + file + ": " + std::strerror(errno);
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    if (filled > cvreg::kMaxImportTextBytes) {
        return file + " is larger than " + limit + ", the most reg import reads";
    }
    if (filled == 0) {
        return file + " is empty";
    }
    return {};
}

int regImport(CommandContext& context, const std::string& file) {
    std::string content;
    if (std::string error = readRegFile(file, content); !error.empty()) {
        return context.fail(error + "; nothing was imported");
    }
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    cvreg::ImportResult result = prefix->registry().importText(content);
    if (!result.ok()) {
        return context.fail(file + ": " + result.message + "; nothing was imported");
    }
    return kExitOk;
}

}  // namespace

void addRegCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("reg", "Read and change the registry of the prefix");
    group->require_subcommand(1);

    CLI::App* exportCommand =
        group->add_subcommand("export", "Print the registry, or one key and its subkeys, as .reg text");
    auto key = std::make_shared<std::string>();
    exportCommand->add_option("KEY", *key, "Key to export, e.g. HKLM\\Software (default: everything)");
    exportCommand->callback([&context, key] { context.action = [&context, key] { return regExport(context, *key); }; });

    CLI::App* importCommand = group->add_subcommand("import", "Merge a .reg file into the registry");
    auto file = std::make_shared<std::string>();
    importCommand->add_option("FILE", *file, ".reg file to import")->required();
    importCommand->callback([&context, file] { context.action = [&context, file] { return regImport(context, *file); }; });
}

}  // namespace cvtools
