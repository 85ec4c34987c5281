/*
 * Writes into the attached system prefix what the product's setup would leave for one board.
 * layDown writes the placeholder product files first, then the registry keys and values through a
 * Writer, then the legacy ini lines. Writer opens or creates each key it writes and remembers only
 * the first failed write, while later writes still run, so layDown checks ok() once after all
 * registry work. driverKeyName and driverEntry look at existing data, so a rerun or a second board
 * reuses entries instead of duplicating them, and the ini step adds only missing lines.
 */
#include "coinst/product_setup/product_setup.h"

#include "os/shell/files.h"
#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <cstdio>
#include <functional>

namespace cvsetup {

namespace {

constexpr const char* kMediaClassGuid = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kLowLatencyClsid = "{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}";
// These are the four device interface classes under which a key is written for each board
// instance. The removal's interface step walks the same four GUIDs.
constexpr const char* kInterfaceClasses[] = {
    "{6994ad04-93ef-11d0-a3cc-00a0c9223196}", "{65e8773e-8f56-11d0-a3b9-00a0c9223196}",
    "{65e8773d-8f56-11d0-a3b9-00a0c9223196}", "{1a1dd540-0bd5-11d5-9a47-00e029095c67}"};

// The message texts of the co-installer's store, as the German setup writes them.
struct Text {
    const char* name;
    const char* text;
};
// The texts are written by name under HKLM\software\tavrin\translater. ErrCloseSW, ErrOpen,
// ErrRead and ErrWrite carry a %s placeholder.
constexpr Text kTexts[] = {
    {"ErrCloseSW", "Das Corvel MK Kontrollfeld konnte nicht geschlossen werden.%sBitte beenden Sie es und "
                   "wiederholen Sie den Vorgang."},
    {"ErrGdiRes", "Die Anzahl der GDI-Objekte je Prozess wurde erhöht."},
    {"Restart", "Die Änderung wird erst nach einem Neustart von Windows wirksam."},
    {"RestartQ", "Möchten Sie Windows jetzt neu starten?"},
    {"Error", "Fehler"},
    {"ErrOpen", "Der Registrierungsschlüssel %s kann nicht geöffnet werden."},
    {"ErrRead", "Der Registrierungsschlüssel %s kann nicht gelesen werden."},
    {"ErrWrite", "Der Registrierungsschlüssel %s kann nicht geschrieben werden."},
};

struct File {
    const char* path;
    bool readOnly;
};
// The paths are fixed Windows paths and are not built from LibraryState. Only the two firmware
// files are made read-only after they are written.
constexpr File kFiles[] = {
    {"C:\\windows\\SysWOW64\\corvelmkm.exe", false},
    {"C:\\windows\\system32\\drivers\\corvelmk.SYS", false},
    {"C:\\windows\\system32\\cvmkci.dll", false},
    {"C:\\windows\\system32\\CorvelMk_4444.jcf", true},
    {"C:\\windows\\system32\\CorvelMk_4448.jcf", true},
};

class Writer {
public:
    explicit Writer(cvreg::Registry& registry) : registry_(registry) {}

    // createKey opens or creates the key. If it fails, its status is recorded and a default Key is
    // returned. The following set call then runs on that Key, but its own failure is not recorded,
    // because only the first error is kept.
    cvreg::Key key(const std::string& path) {
        cvreg::Key out;
        check(registry_.createKey(path, {}, out), path);
        return out;
    }
    void text(const std::string& path, const std::string& name, const std::string& value) {
        check(registry_.setString(key(path), name, value), path + "\\" + name);
    }
    void dword(const std::string& path, const std::string& name, std::uint32_t value) {
        check(registry_.setDword(key(path), name, value), path + "\\" + name);
    }
    void multi(const std::string& path, const std::string& name, const std::vector<std::string>& value) {
        check(registry_.setMultiString(key(path), name, value), path + "\\" + name);
    }
    // A legacy driver entry "<type>", "<type>1", ... naming `file`, unless one names it already.
    void driverEntry(const std::string& path, const std::string& type, const std::string& file) {
        const cvreg::Key k = key(path);
        cvreg::Value value;
        std::string data;
        // The loop probes type, type1, type2 and so on. A name whose string already equals `file`
        // ends the search. The first name that is free gets `file`, and any name holding something
        // else is skipped. For example, with wave=a.dll and wave1 absent, the entry goes to wave1.
        for (int n = 0;; ++n) {
            const std::string name = type + (n ? std::to_string(n) : "");
            const cvreg::Status s = registry_.getString(k, name, data);
            if (s == cvreg::Status::Ok && data == file) {
                return;
            }
            // The second lookup makes sure that no value of any type holds the name before it is
            // written.
            if (s == cvreg::Status::NotFound && registry_.queryValue(k, name, value) == cvreg::Status::NotFound) {
                check(registry_.setString(k, name, file), path + "\\" + name);
                return;
            }
        }
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    cvreg::Registry& registry() { return registry_; }

private:
    // Only the first failure is kept, so error() names the earliest write that failed, together
    // with its status text.
    void check(cvreg::Status s, const std::string& what) {
        if (s != cvreg::Status::Ok && error_.empty()) {
            error_ = "cannot write " + what + ": " + cvreg::statusText(s);
        }
    }

    cvreg::Registry& registry_;
    std::string error_;
};

// The media class key of the board's driver: the first free four-digit index, or the one that has it already.
std::string driverKeyName(Writer& w, const std::string& matchingId) {
    const std::string classKey = std::string("HKLM\\System\\CurrentControlSet\\Control\\Class\\") + kMediaClassGuid;
    const cvreg::Key k = w.key(classKey);
    // Indexes are tried as 0000, 0001 and so on. An earlier key whose MatchingDeviceId equals
    // matchingId is reused; otherwise the first index that does not open is returned. For example,
    // if 0000 holds another device and 0001 is absent, the result is 0001. When all 10000 indexes
    // are taken, the result falls back to 9999.
    for (int index = 0; index < 10000; ++index) {
        char name[8];
        std::snprintf(name, sizeof name, "%04d", index);
        cvreg::Key sub;
        if (w.registry().openKey(k, name, sub) != cvreg::Status::Ok) {
            return name;
        }
        std::string id;
        if (w.registry().getString(sub, "MatchingDeviceId", id) == cvreg::Status::Ok && id == matchingId) {
            return name;
        }
    }
    return "9999";
}

// Adds `lines` to `section` of an ini file of the Windows folder (created when missing) unless they are there.
bool addIniLines(const std::string& path, const std::string& section, const std::vector<std::string>& lines,
                 std::string& error) {
    std::string text;
    // A missing file counts as empty text and is created. Any other read failure stops with an
    // error.
    if (!cvshell::ReadWholeFile(path, text) && cvshell::GetLastError() != cvshell::ERROR_FILE_NOT_FOUND) {
        error = "cannot read " + path;
        return false;
    }
    std::string missing;
    for (const std::string& line : lines) {
        // Presence is a plain substring test over the whole file, not per section, so a line found
        // anywhere is not added again.
        if (text.find(line) == std::string::npos) {
            missing += line + "\r\n";
        }
    }
    if (missing.empty()) {
        return true;
    }
    const std::string header = "[" + section + "]";
    const std::size_t at = text.find(header);
    if (at == std::string::npos) {
        // A new section goes at the end of the file. An unterminated last line is closed with CRLF
        // first.
        if (!text.empty() && text.back() != '\n') {
            text += "\r\n";
        }
        text += header + "\r\n" + missing;
    } else {
        // Missing lines are inserted right after the header line, before the section's existing
        // entries. If the header is the last line and has no newline, one is added first:
        // "[drivers32]" becomes "[drivers32]\r\n" followed by the missing lines.
        std::size_t lineEnd = text.find('\n', at);
        lineEnd = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
        if (lineEnd == text.size() && text.back() != '\n') {
            text += "\r\n";
            lineEnd = text.size();
        }
        text.insert(lineEnd, missing);
    }
    if (!cvshell::WriteWholeFile(path, text)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool layDownFiles(std::string& error) {
    for (const File& file : kFiles) {
        // Overwriting a read-only file of an earlier setup: clear the attribute first, as the setup program does.
        cvshell::SetFileAttributes(file.path, cvshell::FILE_ATTRIBUTE_NORMAL);
        // Each file's content is a one-line placeholder naming its path. The first file that
        // cannot be written or marked read-only ends the loop, so later files are not written.
        if (!cvshell::WriteWholeFile(file.path, std::string("Corvel MK product file: ") + file.path + "\r\n") ||
            (file.readOnly && !cvshell::SetFileAttributes(file.path, cvshell::FILE_ATTRIBUTE_READONLY))) {
            error = std::string("cannot lay down ") + file.path + ": error " + std::to_string(cvshell::GetLastError());
            return false;
        }
    }
    return true;
}

}  // namespace

std::string instanceIdFor(const BoardId& board) {
    char slot[8];
    // The last part of the id is the slot times eight in two hex digits: slot 3 gives 18, and slot
    // 7 gives 38.
    std::snprintf(slot, sizeof slot, "%02X", board.slot * 8);
    return "PCI\\VEN_1382&DEV_" + board.device + "&SUBSYS_000110EE&REV_" + board.revision + "\\4&1382&0&" + slot;
}

std::vector<std::string> productFiles() {
    std::vector<std::string> files;
    for (const File& file : kFiles) {
        files.push_back(file.path);
    }
    return files;
}

bool layDown(const BoardId& board, std::string& error) {
    cvprefix::Prefix* prefix = cvshell::systemPrefix();
    // When no system prefix is attached, nothing is written at all.
    if (!prefix) {
        error = "no prefix";
        return false;
    }
    if (!layDownFiles(error)) {
        return false;
    }
    Writer w(prefix->registry());
    const std::string instance = instanceIdFor(board);
    // This lower-case id serves as the class key's MatchingDeviceId. With "&rev_" and the revision
    // appended, it is also the first HardwareID.
    const std::string matchingId = "pci\\ven_1382&dev_" + board.device + "&subsys_000110ee";
    // The Driver value is the class GUID plus the index from driverKeyName, such as
    // {4D36E96C-...}\0000. classKey below is built from the same string.
    const std::string driverKey = std::string(kMediaClassGuid) + "\\" + driverKeyName(w, matchingId);

    // The driver's service.
    const std::string service = "HKLM\\System\\CurrentControlSet\\Services\\corvelmk";
    w.text(service, "ImagePath", "\\SystemRoot\\system32\\drivers\\corvelmk.SYS");
    w.dword(service, "Type", 1);
    w.dword(service, "Start", 3);
    w.dword(service, "ErrorControl", 1);
    w.key(service + "\\Parameters");

    // The device instance, its driver key and its interfaces.
    const std::string enumKey = "HKLM\\System\\CurrentControlSet\\Enum\\" + instance;
    w.text(enumKey, "ClassGUID", kMediaClassGuid);
    w.text(enumKey, "Class", "MEDIA");
    w.text(enumKey, "Service", "corvelmk");
    w.text(enumKey, "Driver", driverKey);
    w.text(enumKey, "DeviceDesc", "Corvel MK");
    w.text(enumKey, "Mfg", "Tavrin");
    w.dword(enumKey, "ConfigFlags", 0);
    w.multi(enumKey, "HardwareID", {matchingId + "&rev_" + board.revision, matchingId});
    const std::string classKey = "HKLM\\System\\CurrentControlSet\\Control\\Class\\" + driverKey;
    w.text(classKey, "MatchingDeviceId", matchingId);
    w.text(classKey, "DriverDesc", "Corvel MK");
    w.text(classKey, "ProviderName", "Tavrin");
    w.multi(classKey, "CoInstallers32", {"cvmkci.dll,CoDeviceInstall"});
    // The interface keys name the instance with each backslash turned into #, in the form
    // ##?#<instance>#<guid>.
    std::string interfaceInstance = instance;
    for (char& c : interfaceInstance) {
        c = c == '\\' ? '#' : c;
    }
    for (const char* guid : kInterfaceClasses) {
        const std::string key = std::string("HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\") + guid +
                                "\\##?#" + interfaceInstance + "#" + guid;
        w.text(key, "DeviceInstance", instance);
    }
    // The last group of the media category key is chosen by board: 4448 gets its own group, and
    // any other device number gets the 4444 one.
    w.text("HKLM\\System\\CurrentControlSet\\Control\\MediaCategories\\{CB5F2DF6-1382-4C2A-8C2E-" +
               std::string(board.device == "4448" ? "000000004448}" : "000000004444}"),
           "TAVRIN_PID", board.device);

    // The low-latency driver's and the user-mode libraries' registrations.
    for (const char* asio : {"HKLM\\SOFTWARE\\ASIO\\ASIO Corvel MK", "HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Corvel MK"}) {
        w.text(asio, "CLSID", kLowLatencyClsid);
        w.text(asio, "Description", "ASIO Corvel MK");
    }
    // The in-process server is registered under three CLSID roots: the native one and two
    // Wow6432Node placements.
    for (const char* classes : {"HKLM\\SOFTWARE\\Classes\\CLSID\\", "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\",
                                "HKLM\\SOFTWARE\\Classes\\Wow6432Node\\CLSID\\"}) {
        w.text(std::string(classes) + kLowLatencyClsid + "\\InprocServer32", "", "cvmkasio.dll");
        w.text(std::string(classes) + kLowLatencyClsid + "\\InprocServer32", "ThreadingModel", "Apartment");
    }
    const std::string nt = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
    // Both wave and midi get an entry in both lists through driverEntry, so a rerun adds no
    // duplicates.
    for (const char* list : {"Drivers32", "Userinstallable.drivers"}) {
        w.driverEntry(nt + list, "wave", "cvmkusr.DLL");
        w.driverEntry(nt + list, "midi", "cvmkmid.DLL");
    }
    w.text(nt + "drivers.desc", "cvmkusr.DLL", "Corvel MK Wave");
    w.text(nt + "drivers.desc", "cvmkmid.DLL", "Corvel MK MIDI");

    // The control panel's autostart and settings.
    w.text("HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "corvelmkManager",
           "C:\\windows\\SysWOW64\\corvelmkm.exe");
    w.key("HKCU\\SOFTWARE\\TAVRIN\\Corvel MK");
    w.key("HKCU\\SOFTWARE\\TAVRIN\\ASIO\\Corvel MK");
    w.key("HKCU\\SOFTWARE\\Wow6432Node\\TAVRIN\\Corvel MK");

    // The co-installer's texts and the firmware files' names.
    for (const Text& t : kTexts) {
        w.text("HKLM\\software\\tavrin\\translater", t.name, t.text);
    }
    w.text("HKLM\\software\\tavrin\\PidInfo\\4444", "FwFileName", "CorvelMk_4444.jcf");
    w.text("HKLM\\software\\tavrin\\PidInfo\\4448", "FwFileName", "CorvelMk_4448.jcf");
    // All registry writes have run by this point, even after a failure. The first failure is
    // reported here, and the ini files are then left untouched.
    if (!w.ok()) {
        error = w.error();
        return false;
    }
    // system.ini is updated first. If that fails, && skips control.ini, and `error` names the
    // first failure.
    return addIniLines("C:\\windows\\system.ini", "drivers32", {"wave1=cvmkusr.DLL", "midi1=cvmkmid.DLL"}, error) &&
           addIniLines("C:\\windows\\control.ini", "drivers.desc",
                       {"cvmkusr.DLL=Corvel MK Wave", "cvmkmid.DLL=Corvel MK MIDI"}, error);
}

}  // namespace cvsetup
