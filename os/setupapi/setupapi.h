// SetupAPI's device information sets, as the device installer and its co-installers use them: a set holds
// elements for device instances of the prefix's registry ("HKLM\System\CurrentControlSet\Enum\<instance id>"),
// each with its device install parameters (the 584-byte structure) and class install parameters. Sets live in
// the process that created them; the shared library makes them one per process across its modules.
#pragma once

#include "os/desktop/windows.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvsetupapi {

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};
    friend bool operator==(const GUID&, const GUID&) = default;
};
// {4D36E96C-E325-11CE-BFC1-08002BE10318}: the media class sound cards belong to.
constexpr GUID GUID_DEVCLASS_MEDIA = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

using HDEVINFO = void*;
inline const HDEVINFO INVALID_HANDLE_VALUE = reinterpret_cast<HDEVINFO>(~std::uintptr_t(0));
using DI_FUNCTION = std::uint32_t;

// Installer requests.
constexpr DI_FUNCTION DIF_SELECTDEVICE = 0x01;
constexpr DI_FUNCTION DIF_INSTALLDEVICE = 0x02;
constexpr DI_FUNCTION DIF_REMOVE = 0x05;
constexpr DI_FUNCTION DIF_DESTROYPRIVATEDATA = 0x0C;
constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x12;
constexpr DI_FUNCTION DIF_INSTALLDEVICEFILES = 0x15;
constexpr DI_FUNCTION DIF_SELECTBESTCOMPATDRV = 0x17;
constexpr DI_FUNCTION DIF_ALLOW_INSTALL = 0x18;
constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x19;
constexpr DI_FUNCTION DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E;
constexpr DI_FUNCTION DIF_INSTALLINTERFACES = 0x20;
constexpr DI_FUNCTION DIF_REGISTER_COINSTALLERS = 0x22;

// Device install parameter flags.
constexpr std::uint32_t DI_NEEDRESTART = 0x00000080;
constexpr std::uint32_t DI_NEEDREBOOT = 0x00000100;
constexpr std::uint32_t DI_CLASSINSTALLPARAMS = 0x00100000;
constexpr std::uint32_t DI_QUIETINSTALL = 0x00800000;

// Property changes.
constexpr std::uint32_t DICS_ENABLE = 1;
constexpr std::uint32_t DICS_DISABLE = 2;
constexpr std::uint32_t DICS_PROPCHANGE = 3;
constexpr std::uint32_t DICS_START = 4;
constexpr std::uint32_t DICS_STOP = 5;
constexpr std::uint32_t DICS_FLAG_GLOBAL = 1;
constexpr std::uint32_t DICS_FLAG_CONFIGSPECIFIC = 2;

// Co-installer results.
constexpr std::uint32_t NO_ERROR = 0;
constexpr std::uint32_t ERROR_DI_POSTPROCESSING_REQUIRED = 0xE0000101;

struct SP_DEVINFO_DATA {
    std::uint32_t cbSize = sizeof(SP_DEVINFO_DATA);
    GUID ClassGuid;
    std::uint32_t DevInst = 0;
    std::uintptr_t Reserved = 0;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

constexpr std::size_t MAX_PATH = 260;

struct SP_DEVINSTALL_PARAMS_W {
    std::uint32_t cbSize = sizeof(SP_DEVINSTALL_PARAMS_W);
    std::uint32_t Flags = 0;
    std::uint32_t FlagsEx = 0;
    std::uint64_t hwndParent = 0;  // a window of the desktop (cvdesktop::Hwnd)
    std::uint64_t InstallMsgHandler = 0;
    std::uint64_t InstallMsgHandlerContext = 0;
    std::uint64_t FileQueue = 0;
    std::uint64_t ClassInstallReserved = 0;
    std::uint32_t Reserved = 0;
    char16_t DriverPath[MAX_PATH] = {};
};
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 584, "the structure the co-installer reads is 584 bytes");
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, hwndParent) == 16);

struct SP_CLASSINSTALL_HEADER {
    std::uint32_t cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    DI_FUNCTION InstallFunction = 0;
};
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8);

struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    std::uint32_t StateChange = 0;
    std::uint32_t Scope = 0;
    std::uint32_t HwProfile = 0;
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);

// The co-installer's context (post-processing is never asked for here, so it is passed through untouched).
struct COINSTALLER_CONTEXT_DATA {
    bool PostProcessing = false;
    std::uint32_t InstallResult = 0;
    void* PrivateData = nullptr;
};

// Each returns false (or INVALID_HANDLE_VALUE) with the last error (cvshell::GetLastError) set on failure:
// ERROR_INVALID_HANDLE for an unknown set, ERROR_INVALID_USER_BUFFER for a wrong cbSize, ERROR_NO_SUCH_DEVINST
// for an element not of the set or an instance not in the registry, ERROR_NO_MORE_ITEMS past the last element.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, cvdesktop::Hwnd parent);
// Every device instance of `enumerator` ("PCI") in the registry; classGuid filters by the instance's
// "ClassGUID" value when given.
HDEVINFO SetupDiGetClassDevs(const GUID* classGuid, std::string_view enumerator, cvdesktop::Hwnd parent);
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);
bool SetupDiOpenDeviceInfo(HDEVINFO set, std::string_view instanceId, cvdesktop::Hwnd parent, std::uint32_t flags,
                           SP_DEVINFO_DATA* element);
bool SetupDiEnumDeviceInfo(HDEVINFO set, std::uint32_t index, SP_DEVINFO_DATA* element);
bool SetupDiGetDeviceInstanceId(HDEVINFO set, const SP_DEVINFO_DATA* element, std::string& out);

// A null element means the set's own parameters.
bool SetupDiGetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_DEVINSTALL_PARAMS_W* params);
bool SetupDiSetDeviceInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element,
                                    const SP_DEVINSTALL_PARAMS_W* params);
// `params` null clears them. Setting them also sets DI_CLASSINSTALLPARAMS in the install parameters.
bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, const SP_CLASSINSTALL_HEADER* params,
                                   std::uint32_t size);
// ERROR_NO_CLASSINSTALL_PARAMS when none are set; ERROR_INSUFFICIENT_BUFFER (and `required`) when `size` is short.
bool SetupDiGetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* element, SP_CLASSINSTALL_HEADER* params,
                                   std::uint32_t size, std::uint32_t* required);

// "HKLM\System\CurrentControlSet\Enum\" followed by the instance id: where an instance keeps its settings.
std::string enumKeyPath(std::string_view instanceId);

}  // namespace cvsetupapi
