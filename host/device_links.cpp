#include "host/device_links.h"

#include "driver/platform/io/io_manager.h"
#include "host/card_interface.h"
#include "host/device_wire.h"

#include <algorithm>
#include <cstdio>

namespace cvhost {

namespace {

bool StartsWithFolded(const std::string& text, const std::string& start) {
    return CanonicalDevicePath(text).rfind(CanonicalDevicePath(start), 0) == 0;
}

// "{77b07877-b274-4eb8-a50a-c65b89898459}", as it appears inside an interface link.
std::string CardClassText() {
    const GUID& g = kCardInterfaceClass;
    char text[40];
    // %x prints lowercase hex, which matches the lowercased link searched at the card alias test.
    // The 38 characters and the terminator fit in 40 bytes.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

std::string CardAlias(int slot) { return "card:" + std::to_string(slot); }

std::vector<std::pair<std::string, std::string>> MachineDevices(Machine& machine) {
    std::vector<std::pair<std::string, std::string>> devices;
    std::vector<std::string> seen;
    // A later pair whose name folds to one already seen is dropped, even when its kernel path
    // differs.
    auto add = [&](const std::string& name, const std::string& kernelPath) {
        const std::string key = CanonicalDevicePath(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        devices.emplace_back(name, kernelPath);
    };
    if (machine.Stopped()) return devices;
    cvkernel::IoManager& io = machine.Kernel().io();
    // An interface's own link (without its reference string) is served through the interface below.
    std::vector<std::string> interfaceLinks;
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (PDEVICE_OBJECT pdo = machine.PdoIn(slot)) {
            for (const auto& state : io.interfacesOf(pdo)) interfaceLinks.push_back(CanonicalDevicePath(state.link));
        }
    }
    auto isInterfaceLink = [&](const std::string& name) {
        const std::string base = CanonicalDevicePath(name) + "\\";
        return std::any_of(interfaceLinks.begin(), interfaceLinks.end(),
                           [&](const std::string& link) { return link.rfind(base, 0) == 0; });
    };
    for (const std::string& name : io.names()) {
        // Device names themselves stay inside the machine, as on the real system only links reach user mode.
        if (StartsWithFolded(name, "\\DosDevices\\") && !isInterfaceLink(name)) add(name, name);
    }
    const std::string cardClass = CardClassText();
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        PDEVICE_OBJECT pdo = machine.PdoIn(slot);
        if (pdo == nullptr) continue;
        for (const auto& state : io.interfacesOf(pdo)) {
            if (!state.enabled) continue;
            add(state.link, state.link);
            // The alias is added after the link itself, under a name that cannot fold onto a
            // kernel link.
            if (CanonicalDevicePath(state.link).find(cardClass) != std::string::npos) add(CardAlias(slot), state.link);
        }
    }
    return devices;
}

}  // namespace cvhost
