#include "os/setupapi/setupapi.h"

#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace cvsetupapi {

namespace {

using cvshell::SetLastError;

struct Element {
    std::string instanceId;
    GUID classGuid;
    SP_DEVINSTALL_PARAMS_W installParams;
    std::vector<std::uint8_t> classInstallParams;  // empty: none set
};

struct DeviceInfoSet {
    GUID classGuid;
    SP_DEVINSTALL_PARAMS_W installParams;
    std::vector<std::uint8_t> classInstallParams;
    std::vector<Element> elements;
};

struct Sets {
    std::mutex mutex;
    std::uintptr_t next = 0x1000;
    std::map<std::uintptr_t, std::unique_ptr<DeviceInfoSet>> byHandle;
};

Sets& sets() {
    static Sets s;
    return s;
}

// The set of a handle, with the table locked for the caller; nullptr and ERROR_INVALID_HANDLE when unknown.
DeviceInfoSet* findSet(HDEVINFO handle) {
    auto it = sets().byHandle.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == sets().byHandle.end()) {
        SetLastError(cvshell::ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

Element* findElement(DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->DevInst == 0 || data->DevInst > set.elements.size() ||
        data->Reserved != reinterpret_cast<std::uintptr_t>(&set)) {
        SetLastError(cvshell::ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    return &set.elements[data->DevInst - 1];
}

void describe(const DeviceInfoSet& set, std::size_t index, SP_DEVINFO_DATA* out) {
    out->ClassGuid = set.elements[index].classGuid;
    out->DevInst = static_cast<std::uint32_t>(index + 1);
    out->Reserved = reinterpret_cast<std::uintptr_t>(&set);
}

HDEVINFO addSet(const GUID* classGuid, cvdesktop::Hwnd parent) {
    auto set = std::make_unique<DeviceInfoSet>();
    if (classGuid) {
        set->classGuid = *classGuid;
    }
    set->installParams.hwndParent = parent;
    const std::uintptr_t handle = sets().next++;
    sets().byHandle.emplace(handle, std::move(set));
    return reinterpret_cast<HDEVINFO>(handle);
}

bool parseGuid(std::string_view text, GUID& out) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    std::string s(text);
    if (s.size() != 38 || std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                                      &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
        return false;
    }
    out.Data1 = d1;
    out.Data2 = static_cast<std::uint16_t>(d2);
    out.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) {
        out.Data4[i] = static_cast<std::uint8_t>(b[i]);
    }
    return true;
}

// The instance's class from its registry key; false and ERROR_NO_SUCH_DEVINST when the instance is not there.
bool readInstance(std::string_view instanceId, GUID& classGuid) {
    cvprefix::Prefix* prefix = cvshell::systemPrefix();
    if (!prefix || instanceId.empty()) {
        SetLastError(cvshell::ERROR_NO_SUCH_DEVINST);
        return false;
    }
    cvreg::Registry& registry = prefix->registry();
    cvreg::Key key;
    if (registry.openKey(enumKeyPath(instanceId), key) != cvreg::Status::Ok) {
        SetLastError(cvshell::ERROR_NO_SUCH_DEVINST);
        return false;
    }
    std::string text;
    classGuid = GUID{};
    if (registry.getString(key, "ClassGUID", text) == cvreg::Status::Ok) {
        parseGuid(text, classGuid);
    }
    return true;
}

std::size_t addElement(DeviceInfoSet& set, std::string_view instanceId, const GUID& classGuid) {
    for (std::size_t i = 0; i < set.elements.size(); ++i) {
        if (set.elements[i].instanceId == instanceId) {
            return i;
        }
    }
    Element element;
    element.instanceId = std::string(instanceId);
    element.classGuid = classGuid;
    element.installParams.hwndParent = set.installParams.hwndParent;
    set.elements.push_back(std::move(element));
    return set.elements.size() - 1;
}

}  // namespace

std::string enumKeyPath(std::string_view instanceId) {
    return "HKLM\\System\\CurrentControlSet\\Enum\\" + std::string(instanceId);
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, cvdesktop::Hwnd parent) {
    std::lock_guard lock(sets().mutex);
    return addSet(classGuid, parent);
}

HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, std::string_view enumerator, cvdesktop::Hwnd parent) {
    cvprefix::Prefix* prefix = cvshell::systemPrefix();
    if (!prefix) {
        SetLastError(cvshell::ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // Instances are "<enumerator>\<device>\<instance>": two levels below the enumerator's key.
    cvreg::Registry& registry = prefix->registry();
    std::vector<std::string> instances;
    cvreg::Key root;
    if (registry.openKey(enumKeyPath(enumerator), root) == cvreg::Status::Ok) {
        cvreg::KeyInfo device;
        for (std::uint32_t i = 0; registry.enumKey(root, i, device) == cvreg::Status::Ok; ++i) {
            cvreg::Key deviceKey;
            if (registry.openKey(root, device.name, deviceKey) != cvreg::Status::Ok) {
                continue;
            }
            cvreg::KeyInfo instance;
            for (std::uint32_t j = 0; registry.enumKey(deviceKey, j, instance) == cvreg::Status::Ok; ++j) {
                instances.push_back(std::string(enumerator) + "\\" + device.name + "\\" + instance.name);
            }
        }
    }
    std::lock_guard lock(sets().mutex);
    HDEVINFO handle = addSet(classGuid, parent);
    DeviceInfoSet& set = *findSet(handle);
    for (const std::string& id : instances) {
        GUID guid;
        if (readInstance(id, guid) && (!classGuid || guid == *classGuid)) {
            addElement(set, id, guid);
        }
    }
    return handle;
}

bool SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard lock(sets().mutex);
    if (sets().byHandle.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(cvshell::ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool SetupDiOpenDeviceInfo(HDEVINFO handle, std::string_view instanceId, cvdesktop::Hwnd /*parent*/,
                           std::uint32_t /*flags*/, SP_DEVINFO_DATA* element) {
    GUID guid;
    if (!readInstance(instanceId, guid)) {
        return false;
    }
    std::lock_guard lock(sets().mutex);
    DeviceInfoSet* set = findSet(handle);
    if (!set) {
        return false;
    }
    if (element && element->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return false;
    }
    const std::size_t index = addElement(*set, instanceId, guid);
    if (element) {
        describe(*set, index, element);
    }
    return true;
}

bool SetupDiEnumDeviceInfo(HDEVINFO handle, std::uint32_t index, SP_DEVINFO_DATA* element) {
    std::lock_guard lock(sets().mutex);
    DeviceInfoSet* set = findSet(handle);
    if (!set) {
        return false;
    }
    if (!element || element->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (index >= set->elements.size()) {
        SetLastError(cvshell::ERROR_NO_MORE_ITEMS);
        return false;
    }
    describe(*set, index, element);
    return true;
}

bool SetupDiGetDeviceInstanceId(HDEVINFO handle, const SP_DEVINFO_DATA* data, std::string& out) {
    std::lock_guard lock(sets().mutex);
    DeviceInfoSet* set = findSet(handle);
    Element* element = set && data ? findElement(*set, data) : nullptr;
    if (!element) {
        return false;
    }
    out = element->instanceId;
    return true;
}

namespace {

// The parameters of an element (or, for a null element, of the set) with the table locked by the caller;
// nullptr with the last error set when the set or the element is not there.
struct Parameters {
    SP_DEVINSTALL_PARAMS_W* install = nullptr;
    std::vector<std::uint8_t>* classInstall = nullptr;
};
Parameters parametersOf(HDEVINFO handle, const SP_DEVINFO_DATA* data) {
    DeviceInfoSet* set = findSet(handle);
    if (!set) {
        return {};
    }
    if (!data) {
        return {&set->installParams, &set->classInstallParams};
    }
    Element* element = findElement(*set, data);
    return element ? Parameters{&element->installParams, &element->classInstallParams} : Parameters{};
}

bool rightSize(const SP_DEVINSTALL_PARAMS_W* params) {
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return false;
    }
    return true;
}

}  // namespace

bool SetupDiGetDeviceInstallParamsW(HDEVINFO handle, const SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_W* params) {
    std::lock_guard lock(sets().mutex);
    const Parameters target = parametersOf(handle, data);
    if (!target.install || !rightSize(params)) {
        return false;
    }
    *params = *target.install;
    return true;
}

bool SetupDiSetDeviceInstallParamsW(HDEVINFO handle, const SP_DEVINFO_DATA* data,
                                    const SP_DEVINSTALL_PARAMS_W* params) {
    std::lock_guard lock(sets().mutex);
    const Parameters target = parametersOf(handle, data);
    if (!target.install || !rightSize(params)) {
        return false;
    }
    *target.install = *params;
    return true;
}

bool SetupDiSetClassInstallParamsW(HDEVINFO handle, const SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                                   std::uint32_t size) {
    std::lock_guard lock(sets().mutex);
    const Parameters target = parametersOf(handle, data);
    if (!target.install) {
        return false;
    }
    if (params && (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || size < sizeof(SP_CLASSINSTALL_HEADER))) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (!params) {
        target.classInstall->clear();
        target.install->Flags &= ~DI_CLASSINSTALLPARAMS;
        return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(params);
    target.classInstall->assign(bytes, bytes + size);
    target.install->Flags |= DI_CLASSINSTALLPARAMS;
    return true;
}

bool SetupDiGetClassInstallParamsW(HDEVINFO handle, const SP_DEVINFO_DATA* data, SP_CLASSINSTALL_HEADER* params,
                                   std::uint32_t size, std::uint32_t* required) {
    std::lock_guard lock(sets().mutex);
    const Parameters target = parametersOf(handle, data);
    if (!target.install) {
        return false;
    }
    const std::vector<std::uint8_t>& stored = *target.classInstall;
    if (stored.empty()) {
        SetLastError(cvshell::ERROR_NO_CLASSINSTALL_PARAMS);
        return false;
    }
    if (required) {
        *required = static_cast<std::uint32_t>(stored.size());
    }
    if (!params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
        SetLastError(cvshell::ERROR_INVALID_USER_BUFFER);
        return false;
    }
    if (size < stored.size()) {
        SetLastError(cvshell::ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(params, stored.data(), stored.size());
    return true;
}

}  // namespace cvsetupapi
