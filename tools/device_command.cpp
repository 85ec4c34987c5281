// `corvelmk device install|remove|enable|disable SLOT [--quiet]`: the device installer. It calls the device's
// co-installers (the driver key's "CoInstallers32") with the requests Windows sends for that action, in order,
// and stops at the first that fails. `install` first lays down what the product's setup program would.
#include "coinst/product_setup/product_setup.h"
#include "os/desktop/message_box.h"
#include "os/setupapi/setupapi.h"
#include "os/shell/files.h"
#include "os/shell/system.h"
#include "tools/commands.h"
#include "tools/system_attach.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cvtools {

namespace {

using namespace cvsetupapi;

using CoInstaller = std::uint32_t (*)(DI_FUNCTION, HDEVINFO, SP_DEVINFO_DATA*, COINSTALLER_CONTEXT_DATA*);

// The co-installers a device's driver key names, as the libraries of this system they stand for.
constexpr struct {
    // The name as it appears in CoInstallers32, lower case.
    const char* file;
    // The shared library, in the program folder, that is loaded in that file's place.
    const char* library;
} kCoInstallerLibraries[] = {{"cvmkci.dll", "libcvmkci.so"}};

enum class Action { Install, Remove, Enable, Disable };

struct Request {
    DI_FUNCTION code;
    const char* name;
};

// What the device installer sends once a device's co-installers are registered.
std::vector<Request> requestsFor(Action action) {
    // The order matters: the co-installers see the requests in this sequence, and runDevice stops
    // at the first that fails.
    switch (action) {
    case Action::Install:
        return {{DIF_INSTALLINTERFACES, "DIF_INSTALLINTERFACES"},
                {DIF_INSTALLDEVICE, "DIF_INSTALLDEVICE"},
                {DIF_NEWDEVICEWIZARD_FINISHINSTALL, "DIF_NEWDEVICEWIZARD_FINISHINSTALL"},
                {DIF_DESTROYPRIVATEDATA, "DIF_DESTROYPRIVATEDATA"}};
    case Action::Remove:
        return {{DIF_REMOVE, "DIF_REMOVE"}, {DIF_DESTROYPRIVATEDATA, "DIF_DESTROYPRIVATEDATA"}};
    // Enable and Disable both send DIF_PROPERTYCHANGE; the state they ask for travels in the class
    // install params that runDevice sets.
    default:
        return {{DIF_PROPERTYCHANGE, "DIF_PROPERTYCHANGE"}, {DIF_DESTROYPRIVATEDATA, "DIF_DESTROYPRIVATEDATA"}};
    }
}

bool validFunctionName(const std::string& name) {
    // Only letters, digits and underscores pass, so the name handed to dlsym is a plain
    // identifier.
    return !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                                std::string::npos;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Loads the co-installers of the instance's driver key; empty with `error` when one cannot be loaded.
std::vector<CoInstaller> loadCoInstallers(cvreg::Registry& registry, const std::string& instance, std::string& error) {
    std::vector<CoInstaller> found;
    cvreg::Key key;
    std::string driver;
    std::vector<std::string> entries;
    // Goes from the instance's enum key to its "Driver" value and then to the class key that value
    // names; failing at any step is an error.
    if (registry.openKey(enumKeyPath(instance), key) != cvreg::Status::Ok ||
        registry.getString(key, "Driver", driver) != cvreg::Status::Ok ||
        registry.openKey("HKLM\\System\\CurrentControlSet\\Control\\Class\\" + driver, key) != cvreg::Status::Ok) {
        error = "the device has no driver key";
        return found;
    }
    if (registry.getMultiString(key, "CoInstallers32", entries) != cvreg::Status::Ok) {
        // Having no CoInstallers32 value is not an error: the result is empty and `error` stays
        // empty.
        return found;  // a device without co-installers
    }
    for (const std::string& entry : entries) {
        const std::size_t comma = entry.find(',');
        const std::string file = entry.substr(0, comma);
        // Entries read "file,function"; without a comma the function defaults to CoDeviceInstall.
        const std::string function = comma == std::string::npos ? "CoDeviceInstall" : entry.substr(comma + 1);
        const char* library = nullptr;
        for (const auto& known : kCoInstallerLibraries) {
            // File names are compared case-insensitively against the lower-case table; no match
            // leaves library null.
            library = lower(file) == known.file ? known.library : library;
        }
        if (!library || !validFunctionName(function)) {
            error = "co-installer \"" + entry + "\" is not one of this system";
            return {};
        }
        // Windows loads it from the system folder: it must have been installed there.
        if (cvshell::GetFileAttributes("C:\\windows\\system32\\" + file) == cvshell::INVALID_FILE_ATTRIBUTES) {
            error = "co-installer " + file + " is not installed in the system folder";
            return {};
        }
        const std::filesystem::path path = cvshell::programFolder() / library;
        // RTLD_NOW resolves the whole library at load, so missing dependencies show up here and
        // not in the middle of a request.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* symbol = handle ? ::dlsym(handle, function.c_str()) : nullptr;
        if (!symbol) {
            const char* why = ::dlerror();
            // dlerror explains a failed dlopen or dlsym; "not found" covers the case where it
            // gives nothing.
            error = "cannot load " + function + " from " + path.string() + ": " + (why ? why : "not found");
            return {};
        }
        found.push_back(reinterpret_cast<CoInstaller>(symbol));
    }
    return found;
}

// The instance the machine's board in `slot` has in the registry.
std::string instanceInSlot(int slot) {
    char suffix[16];
    // The suffix is the slot times eight in two hex digits: slot 3 gives 24, written as "18".
    std::snprintf(suffix, sizeof suffix, "\\4&1382&0&%02X", slot * 8);
    HDEVINFO all = SetupDiGetClassDevs(&GUID_DEVCLASS_MEDIA, "PCI", 0);
    std::string id, found;
    SP_DEVINFO_DATA element;
    // Every PCI media device is scanned, and the last whose instance id ends with the suffix wins;
    // an id no longer than the suffix is skipped.
    for (std::uint32_t i = 0; SetupDiEnumDeviceInfo(all, i, &element); ++i) {
        if (SetupDiGetDeviceInstanceId(all, &element, id) && id.size() > std::strlen(suffix) &&
            id.compare(id.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
            found = id;
        }
    }
    SetupDiDestroyDeviceInfoList(all);
    return found;
}

std::size_t logSize(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A missing or unreadable log counts as size 0, so every line in it would be printed later.
    return ec ? 0 : static_cast<std::size_t>(size);
}

// Prints the boxes shown since `from` (the desktop log's size before).
void printBoxes(CommandContext& context, std::size_t from) {
    std::ifstream in(cvshell::logFile("desktop"), std::ios::binary);
    // Seeks to the byte offset measured before the requests, so only boxes logged since then are
    // printed.
    in.seekg(static_cast<std::streamoff>(from));
    std::string line;
    while (std::getline(in, line)) {
        context.out() << line << "\n";
    }
}

int runDevice(CommandContext& context, Action action, int slot, bool quiet, const std::string& boardText) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    cvreg::Registry& registry = cvshell::systemPrefix()->registry();
    std::string instance;
    if (action == Action::Install) {
        cvsetup::BoardId board;
        // The CLI check ensures the text is "DDDD:RR", so device takes the first four characters
        // and revision the two after the colon; other actions ignore it.
        board.device = boardText.substr(0, 4);
        board.revision = boardText.substr(5);
        board.slot = slot;
        std::string error;
        if (!cvsetup::layDown(board, error)) {
            return context.fail("cannot lay down the product: " + error);
        }
        instance = cvsetup::instanceIdFor(board);
    } else {
        instance = instanceInSlot(slot);
        if (instance.empty()) {
            return context.fail("no device is installed in slot " + std::to_string(slot));
        }
    }
    std::string error;
    const std::vector<CoInstaller> coInstallers = loadCoInstallers(registry, instance, error);
    // A non-empty error means failure. An empty list without an error means no co-installers, and
    // each request then reports 0.
    if (!error.empty()) {
        return context.fail(error);
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MEDIA, 0);
    SP_DEVINFO_DATA element;
    SP_DEVINSTALL_PARAMS_W params;
    if (!SetupDiOpenDeviceInfo(set, instance, 0, 0, &element) ||
        !SetupDiGetDeviceInstallParamsW(set, &element, &params)) {
        SetupDiDestroyDeviceInfoList(set);
        return context.fail("cannot open device " + instance);
    }
    // Replaces Flags entirely: quiet leaves only DI_QUIETINSTALL set, otherwise no flag is set.
    params.Flags = quiet ? DI_QUIETINSTALL : 0;
    SetupDiSetDeviceInstallParamsW(set, &element, &params);
    // DIF_PROPERTYCHANGE needs class install params that say which state to change to and in what
    // scope.
    if (action == Action::Enable || action == Action::Disable) {
        SP_PROPCHANGE_PARAMS change;
        change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        change.StateChange = action == Action::Enable ? DICS_ENABLE : DICS_DISABLE;
        change.Scope = DICS_FLAG_GLOBAL;
        SetupDiSetClassInstallParamsW(set, &element, &change.ClassInstallHeader, sizeof change);
    }
    context.out() << "device " << instance << "\n";
    // Measured before any request is sent, so printBoxes shows only the boxes those requests
    // raised.
    const std::size_t boxesFrom = logSize(cvshell::logFile("desktop"));
    std::uint32_t failed = 0;
    for (const Request& request : requestsFor(action)) {
        std::uint32_t result = 0;
        for (CoInstaller coInstaller : coInstallers) {
            COINSTALLER_CONTEXT_DATA coContext;
            // Once a co-installer returns nonzero, the rest in the list are not called for this
            // request.
            result = result ? result : coInstaller(request.code, set, &element, &coContext);
        }
        context.out() << request.name << ": " << result << "\n";
        if (result != 0) {
            failed = result;
            // The first failure ends the loop, so later requests, DIF_DESTROYPRIVATEDATA included,
            // are not sent.
            break;
        }
        // What the device installer itself does once the request went through.
        cvreg::Key key;
        if (request.code == DIF_REMOVE && registry.openKey(enumKeyPath(instance), key) == cvreg::Status::Ok) {
            // After a successful DIF_REMOVE, the instance's whole enum key is deleted.
            registry.deleteTree(key);
        }
        if (request.code == DIF_PROPERTYCHANGE && registry.openKey(enumKeyPath(instance), key) == cvreg::Status::Ok) {
            // ConfigFlags 1 marks the device disabled; enabling writes 0.
            registry.setDword(key, "ConfigFlags", action == Action::Disable ? 1u : 0u);  // CONFIGFLAG_DISABLED
        }
    }
    // Reads the params again because the co-installers may have set the restart flags during the
    // requests.
    SetupDiGetDeviceInstallParamsW(set, &element, &params);
    SetupDiDestroyDeviceInfoList(set);
    printBoxes(context, boxesFrom);
    // Reported even when a request failed, together with any boxes already shown.
    if (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) {
        context.out() << "restart needed\n";
    }
    if (failed != 0) {
        return context.fail("the device installer's request failed with " + std::to_string(failed));
    }
    return kExitOk;
}

}  // namespace

void addDeviceCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("device", "Install, remove, enable or disable a board's device");
    group->require_subcommand(1);
    struct Verb {
        const char* name;
        const char* help;
        Action action;
    };
    // Each verb gets its own subcommand; only install also takes --board.
    static const Verb verbs[] = {
        {"install", "Lay down the product and install the device of the board in SLOT", Action::Install},
        {"remove", "Remove the device of SLOT (the co-installer removes the product)", Action::Remove},
        {"enable", "Enable the device of SLOT", Action::Enable},
        {"disable", "Disable the device of SLOT", Action::Disable},
    };
    for (const Verb& verb : verbs) {
        CLI::App* command = group->add_subcommand(verb.name, verb.help);
        // Each verb gets separate option storage, shared with its callbacks so that it outlives
        // this function.
        auto slot = std::make_shared<int>(0);
        auto quiet = std::make_shared<bool>(false);
        // The board used when install is given no --board.
        auto board = std::make_shared<std::string>("4444:09");
        command->add_option("SLOT", *slot, "The board's slot, 0-7")->required()->check(CLI::Range(0, 7));
        command->add_flag("--quiet", *quiet, "A quiet installation: no boxes, no restart question, no panel start");
        if (verb.action == Action::Install) {
            command->add_option("--board", *board, "The board: DEVICE:REV, 4444 or 4448 and two hex digits")
                ->check([](const std::string& text) -> std::string {
                    const bool device = text.size() == 7 && (text.rfind("4444:", 0) == 0 || text.rfind("4448:", 0) == 0);
                    return device && std::isxdigit(static_cast<unsigned char>(text[5])) &&
                                   std::isxdigit(static_cast<unsigned char>(text[6]))
                               ? std::string()
                               : "expected 4444:RR or 4448:RR (RR two hexadecimal digits)";
                });
        }
        // Copied out so the lambdas capture the Action itself rather than the loop's reference to
        // the static table.
        const Action action = verb.action;
        command->callback([&context, action, slot, quiet, board] {
            context.action = [&context, action, slot, quiet, board] {
                std::string text = *board;
                for (char& c : text) {
                    // Upper-cases the board text, so "4444:0a" reaches runDevice as "4444:0A".
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                return runDevice(context, action, *slot, *quiet, text);
            };
        });
    }
}

}  // namespace cvtools
