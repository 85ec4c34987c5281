// InitAudioAPIs: the adapter power object, the eight wave filters of a card with their ports and names, and the
// registry values of their device interfaces.
#include "driver/audio/wave/audio_registration.h"

#include "driver/audio/wave/adapter_power.h"
#include "driver/audio/wave/wave_descriptors.h"
#include "driver/audio/wave/wave_guids.h"
#include "driver/core/context/driver_globals.h"
#include "driver/audio/wave/wave_miniport.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/result_codes.h"

namespace corvelmk {
namespace {

// Filters per card are capped at this count unless the OS major version selects the per-pair set.
constexpr LONG kSharedSetFilterCap = 16;
constexpr ACCESS_MASK kInterfaceKeyAccess = 0xF003F;
constexpr WCHAR kClsidValue[] = u"CLSID";
constexpr WCHAR kFriendlyNameValue[] = u"FriendlyName";

// Reports whether part occurs anywhere in text by trying each start position and walking both
// strings while their characters match; reaching part's terminator means a full match. An empty
// text gives false. The match is a substring match, so a part such as "Wave1" also matches a link
// containing "Wave12".
bool Contains(const WCHAR* text, const WCHAR* part) {
    for (; *text != 0; ++text) {
        const WCHAR* a = text;
        const WCHAR* b = part;
        while (*a != 0 && *b != 0 && *a == *b) {
            ++a;
            ++b;
        }
        if (*b == 0) return true;
    }
    return false;
}

ULONG WideLength(const WCHAR* text) {
    ULONG length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// The value name's Length excludes the terminator and its MaximumLength includes it. For "CLSID"
// (5 characters) these are 10 and 12 bytes. The REG_SZ data size counts the terminator.
NTSTATUS SetString(HANDLE key, const WCHAR* name, const WCHAR* value) {
    UNICODE_STRING valueName{static_cast<USHORT>(WideLength(name) * sizeof(WCHAR)),
                             static_cast<USHORT>((WideLength(name) + 1) * sizeof(WCHAR)), const_cast<PWSTR>(name)};
    return ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<PWSTR>(value),
                         (WideLength(value) + 1) * sizeof(WCHAR));
}

// Lists the category's interface links for the device the adapter is attached to and walks the
// returned multi-string, whose links each end in a zero and which ends in an empty string. Only
// the first link containing subdevice gets the CLSID and FriendlyName values. If no link matches,
// the result is STATUS_UNSUCCESSFUL.
NTSTATUS WriteInterfaceValues(CardInstance& card, const GUID& category, const WCHAR* subdevice, const WCHAR* name) {
    PDEVICE_OBJECT pdo = card.adapterDevice->DeviceObjectExtension != nullptr
                             ? card.adapterDevice->DeviceObjectExtension->AttachedTo
                             : nullptr;
    PWSTR list = nullptr;
    NTSTATUS status = IoGetDeviceInterfaces(&category, pdo, 0, &list);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_UNSUCCESSFUL;
    for (PWSTR link = list; *link != 0; link += WideLength(link) + 1) {
        if (!Contains(link, subdevice)) continue;
        const ULONG length = WideLength(link);
        UNICODE_STRING linkName{static_cast<USHORT>(length * sizeof(WCHAR)),
                                static_cast<USHORT>((length + 1) * sizeof(WCHAR)), link};
        HANDLE key = nullptr;
        status = IoOpenDeviceInterfaceRegistryKey(&linkName, kInterfaceKeyAccess, &key);
        if (NT_SUCCESS(status)) {
            SetString(key, kClsidValue, KSPROXY_CLSID_TEXT);
            // The status returned is that of the FriendlyName write; the CLSID write's result is
            // not checked.
            status = SetString(key, kFriendlyNameValue, name);
            ZwClose(key);
        }
        // Stops at the first matching link even when its key could not be opened.
        break;
    }
    // The list is freed on every path once IoGetDeviceInterfaces has succeeded.
    ExFreePool(list);
    return status;
}

// A side of the pair is null when index is past that side's count in the group. Render and capture
// interface values are written only for a side that exists. The local port and miniport references
// are dropped at the end, while the registration and the stored IPortWaveCyclic keep their own.
NTSTATUS RegisterFilter(CardInstance& card, AdapterPowerObject& adapter, LONG filterNumber, ChannelGroup& group,
                        LONG index) {
    ChannelPair* record = index < group.recordCount ? group.record[index] : nullptr;
    ChannelPair* play = index < group.playCount ? group.play[index] : nullptr;
    IMiniportWaveCyclic* miniport = NewWaveMiniport(adapter, filterNumber, record, play);
    if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const WaveMiniportNames& names = NamesOf(*miniport);
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status)) status = port->Init(card.adapterDevice, nullptr, miniport, nullptr, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(card.adapterDevice, names.subdevice, port);
    if (NT_SUCCESS(status)) {
        PVOID wave = nullptr;
        // Once kMaxCardFilters ports are stored, the extra reference is released, so
        // ReleaseAudioAPIs will not unregister that filter.
        if (NT_SUCCESS(port->QueryInterface(IID_IPortWaveCyclic, &wave)) && adapter.portCount < kMaxCardFilters) {
            adapter.ports[adapter.portCount++] = static_cast<IPortWaveCyclic*>(wave);
        } else if (wave != nullptr) {
            static_cast<IPortWaveCyclic*>(wave)->Release();
        }
        PVOID events = nullptr;
        port->QueryInterface(IID_IPortEvents, &events);
        // If the query fails, events stays null and is passed on as null.
        SetPortEvents(*miniport, static_cast<IPortEvents*>(events));
        status = WriteInterfaceValues(card, KSCATEGORY_AUDIO, names.subdevice, names.filter);
        if (NT_SUCCESS(status) && play != nullptr) {
            status = WriteInterfaceValues(card, KSCATEGORY_RENDER, names.subdevice, names.render);
        }
        if (NT_SUCCESS(status) && record != nullptr) {
            status = WriteInterfaceValues(card, KSCATEGORY_CAPTURE, names.subdevice, names.capture);
        }
    }
    if (port != nullptr) port->Release();
    miniport->Release();
    return status;
}

}  // namespace

NTSTATUS InitAudioAPIs(CardInstance& card) {
    CardContext* context = card.context;
    if (context == nullptr || card.adapterDevice == nullptr) return STATUS_INVALID_PARAMETER;
    AdapterPowerObject* adapter = AdapterPowerObject::Create(card);
    if (adapter == nullptr) {
        context->stateCode = kCardOutOfMemoryAudio;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), card.adapterDevice);
    if (!NT_SUCCESS(status)) {
        adapter->Release();
        context->stateCode = kCardSubdeviceFailed;
        return status;
    }
    // The adapter's creation reference is kept here. ReleaseAudioAPIs casts it back through the
    // same interfaces.
    card.releasedInterface = static_cast<IUnknown*>(static_cast<IAdapterPowerManagement*>(adapter));

    LONG running = 0;
    // Filter numbers run on across groups: the third filter of card 1 is kFiltersPerCard + 2.
    // Unless osMajor equals kPerPairOsMajor, the break leaves only the inner loop, and each later
    // group breaks at once because running stays at the cap.
    for (LONG g = 0; g < kChannelGroups && NT_SUCCESS(status); ++g) {
        for (LONG i = 0; i < FiltersOfGroup(g) && NT_SUCCESS(status); ++i) {
            if (g_driver->osMajor != kPerPairOsMajor && running >= kSharedSetFilterCap) break;
            status = RegisterFilter(card, *adapter, card.cardNumber * kFiltersPerCard + running, context->groups[g], i);
            ++running;
        }
    }
    if (!NT_SUCCESS(status)) {
        // Out-of-memory maps to kCardOutOfMemoryAudio; any other failure maps to
        // kCardSubdeviceFailed.
        context->stateCode = status == STATUS_INSUFFICIENT_RESOURCES ? kCardOutOfMemoryAudio : kCardSubdeviceFailed;
        return status;
    }
    context->audioRegistered = 1;
    return STATUS_SUCCESS;
}

// Unregisters the stored ports in reverse registration order and drops their references. Clearing
// portCount makes a second call touch no port. The adapter object and releasedInterface are left
// in place.
void ReleaseAudioAPIs(CardInstance& card) {
    if (card.releasedInterface == nullptr || card.adapterDevice == nullptr) return;
    auto* adapter = static_cast<AdapterPowerObject*>(static_cast<IAdapterPowerManagement*>(
        static_cast<IUnknown*>(card.releasedInterface)));
    for (LONG i = adapter->portCount - 1; i >= 0; --i) {
        PcUnregisterSubdevice(card.adapterDevice, adapter->ports[i]);
        adapter->ports[i]->Release();
        adapter->ports[i] = nullptr;
    }
    adapter->portCount = 0;
    if (card.context != nullptr) card.context->audioRegistered = 0;
}

}  // namespace corvelmk
