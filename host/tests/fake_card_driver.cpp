/*
 * A PortCls adapter driver for the machine's tests, with all its state in g_state so tests can
 * read it through Driver(). DriverEntry hands AddDevice to PortCls, keeps PortCls's unload to
 * chain behind its own, and takes over PnP dispatch. AddDevice registers and enables the card
 * interface, claims the lowest free slot and registers StartDevice. StartDevice finds that slot
 * again through the device stack, records its resources, maps the register window, sets up DMA and
 * the interrupt, and leaves a report under the interface's State key. DispatchPnp logs each minor
 * function by slot, releases hardware at stop and frees the slot at removal.
 */
#include "host/tests/fake_card_driver.h"

#include "board/register_map.h"
#include "driver/platform/io/device_interface.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/registry/registry_calls.h"
#include "host/card_interface.h"

#include <cstring>
#include <string>

namespace fakecard {
namespace {

// This is both the common buffer's size and the adapter's MaximumLength, and Release must free the
// buffer with this same length.
constexpr ULONG kBufferLength = 4096;
constexpr ULONG kExtensionSize = 608;

State g_state;
// DriverEntry saves PortCls's own unload routine here so Unload can call it after its own work. It
// stays null until DriverEntry succeeds.
PDRIVER_UNLOAD g_portClsUnload = nullptr;

std::u16string Wide(const char* text) { return std::u16string(text, text + std::strlen(text)); }

// Opens (creating) the volatile "State" key below the card interface's key.
HANDLE OpenStateKey(PUNICODE_STRING link) {
    HANDLE parameters = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &parameters))) {
        return nullptr;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"State");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, parameters, nullptr);
    HANDLE state = nullptr;
    const NTSTATUS status =
        ZwCreateKey(&state, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
    // The interface key is needed only as the parent, so it is closed here. The caller owns the
    // returned State handle and must close it.
    ZwClose(parameters);
    return NT_SUCCESS(status) ? state : nullptr;
}

void WriteDword(HANDLE key, const char16_t* name, ULONG value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof value);
}

void WriteString(HANDLE key, const char16_t* name, const char* text) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    std::u16string wide = Wide(text);
    // The REG_SZ length counts the terminating null. "fake: started" has 13 characters, so 28
    // bytes are written.
    ZwSetValueKey(key, &valueName, 0, REG_SZ, wide.data(), static_cast<ULONG>((wide.size() + 1) * sizeof(WCHAR)));
}

// Each report opens and closes its own key and silently skips writing when the key cannot be
// opened. A report failure therefore never changes a start's result.
void WriteReport(PUNICODE_STRING link, int slot, NTSTATUS major, LONG minor, const char* message) {
    HANDLE key = OpenStateKey(link);
    if (!key) {
        return;
    }
    WriteDword(key, u"InitStage", kReportStage);
    WriteDword(key, u"CardId", static_cast<ULONG>(slot));
    WriteDword(key, u"InitMajor", static_cast<ULONG>(major));
    WriteDword(key, u"InitMinor", static_cast<ULONG>(minor));
    WriteString(key, u"InitMsg", message);
    ZwClose(key);
}

// The interrupt is connected as shareable, so returning FALSE when no line-cause bit is set tells
// the system this card did not raise it.
BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    Card& card = *static_cast<Card*>(context);
    const ULONG status = READ_REGISTER_ULONG(static_cast<volatile ULONG*>(card.window));
    if ((status & cvboard::status::kLineCauses) == 0) {
        return FALSE;
    }
    ++card.interrupts;
    return TRUE;
}

// Undoes StartDevice in reverse. The interrupt goes first so Isr no longer reads the window, and
// the buffer is freed before its adapter is put. Clearing the fields means a stop followed by
// removal frees nothing twice.
void Release(Card& card) {
    if (card.interrupt) {
        IoDisconnectInterrupt(card.interrupt);
    }
    if (card.buffer) {
        card.adapter->DmaOperations->FreeCommonBuffer(card.adapter, kBufferLength, card.logical, card.buffer, FALSE);
    }
    if (card.adapter) {
        card.adapter->DmaOperations->PutDmaAdapter(card.adapter);
    }
    if (card.window) {
        MmUnmapIoSpace(card.window, card.windowLength);
    }
    card.interrupt = nullptr;
    card.buffer = nullptr;
    card.adapter = nullptr;
    card.window = nullptr;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
    int slot = -1;
    for (int s = 0; s < kSlots; ++s) {
        // IoGetAttachedDevice returns the top of each stack, so the functional device and its
        // card's physical device share a top. If several slots match, the last one wins.
        if (g_state.cards[s].pdo && IoGetAttachedDevice(g_state.cards[s].pdo) == IoGetAttachedDevice(fdo)) {
            slot = s;
        }
    }
    if (slot < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    Card& card = g_state.cards[slot];
    card.fdo = fdo;
    // The counts are recorded before any check, so a failed start still shows what arrived.
    card.memoryResources = resources->NumberOfEntriesOfType(CmResourceTypeMemory);
    card.interruptResources = resources->NumberOfEntriesOfType(CmResourceTypeInterrupt);
    card.portResources = resources->NumberOfEntriesOfType(CmResourceTypePort);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR memory = resources->FindTranslatedEntry(CmResourceTypeMemory, 0);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR interrupt = resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
    if (!memory || !interrupt) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    card.windowBase = static_cast<ULONGLONG>(memory->u.Memory.Start.QuadPart);
    card.windowLength = memory->u.Memory.Length;
    card.vector = interrupt->u.Interrupt.Vector;
    card.irql = static_cast<KIRQL>(interrupt->u.Interrupt.Level);

    // A card whose firmware reports revision 07 is refused, so tests see a failed start.
    const bool refused = std::u16string_view(card.link.Buffer, card.link.Length / sizeof(WCHAR)).find(u"REV_07") !=
                         std::u16string_view::npos;
    if (refused) {
        WriteReport(&card.link, slot, STATUS_UNSUCCESSFUL, -38, kFailedMessage);
        return STATUS_UNSUCCESSFUL;
    }
    // The refusal comes before mapping, so a refused card holds nothing to release.
    card.window = MmMapIoSpace(memory->u.Memory.Start, card.windowLength, MmNonCached);
    if (!card.window) {
        return STATUS_INVALID_ADDRESS;
    }
    // The status register is read before the mode write changes anything.
    card.statusAtStart = READ_REGISTER_ULONG(static_cast<volatile ULONG*>(card.window));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<char*>(card.window) + cvboard::reg::kModeFlags),
                         kModeWritten);

    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = kBufferLength;
    ULONG mapRegisters = 0;
    card.adapter = IoGetDmaAdapter(card.pdo, &description, &mapRegisters);
    if (card.adapter) {
        card.buffer = card.adapter->DmaOperations->AllocateCommonBuffer(card.adapter, kBufferLength, &card.logical,
                                                                         FALSE);
    }
    // Without an adapter the buffer stays null, so either failure becomes
    // STATUS_INSUFFICIENT_RESOURCES before any interrupt is connected.
    NTSTATUS status = card.buffer ? IoConnectInterrupt(&card.interrupt, Isr, &card, nullptr, card.vector, card.irql,
                                                        card.irql, LevelSensitive, TRUE, 1, FALSE)
                                  : STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        // Release frees whichever of window, adapter and buffer were built.
        Release(card);
        WriteReport(&card.link, slot, status, -25, "fake: no interrupt");
        return status;
    }
    // Buffer address, then DMA enable: the engine spins up and gives one start interrupt (a ring of 0 frames).
    auto reg = [&](ULONG offset) {
        return reinterpret_cast<volatile ULONG*>(static_cast<char*>(card.window) + offset);
    };
    // Only the low 32 bits of the logical address are written. The adapter was asked for 32-bit
    // addresses, so they hold all of it.
    WRITE_REGISTER_ULONG(reg(cvboard::reg::kDmaBufferAddress), static_cast<ULONG>(card.logical.QuadPart));
    WRITE_REGISTER_ULONG(reg(cvboard::reg::kDmaBlockSize), 0);
    WRITE_REGISTER_ULONG(reg(cvboard::reg::kControl), cvboard::control::kDmaEnable);
    WriteReport(&card.link, slot, STATUS_SUCCESS, 1, kStartedMessage);
    return STATUS_SUCCESS;
}

void TearDown(int slot) {
    Card& card = g_state.cards[slot];
    Release(card);
    if (card.link.Buffer) {
        IoSetDeviceInterfaceState(&card.link, FALSE);
        RtlFreeUnicodeString(&card.link);
    }
    // The PnP log moves to history before the card is blanked. Blanking clears pdo, which is what
    // lets AddDevice claim the slot again.
    g_state.history[slot].insert(g_state.history[slot].end(), card.pnp.begin(), card.pnp.end());
    card = Card{};
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    // Every PnP request passes here before PortCls. The minor is logged before any handling, so
    // the log includes the removal that tears the card down.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    int slot = -1;
    for (int s = 0; s < kSlots; ++s) {
        if (g_state.cards[s].pdo && IoGetAttachedDevice(g_state.cards[s].pdo) == IoGetAttachedDevice(fdo)) {
            slot = s;
        }
    }
    if (slot >= 0) {
        g_state.cards[slot].pnp.push_back(minor);
        if (minor == IRP_MN_QUERY_REMOVE_DEVICE && g_state.knobs.refuseQueryRemove) {
            // A refused query-remove is completed here and never reaches PcDispatchIrp.
            irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_UNSUCCESSFUL;
        }
        // PortCls deletes the functional device at surprise removal already: no remove reaches the driver after.
        if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
            TearDown(slot);
        } else if (minor == IRP_MN_STOP_DEVICE) {
            // A stop frees the hardware but keeps the slot and link, so a later start can build
            // them again.
            Release(g_state.cards[slot]);
        }
    }
    // Devices that are in no slot still pass straight to PortCls.
    return PcDispatchIrp(fdo, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"{8AABA140-29B9-407a-B57B-E27237A831E4}");
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &cvhost::kCardInterfaceClass, &reference, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The interface is enabled before the slot check, so even a full driver has a State key to
    // leave kFullMessage under.
    IoSetDeviceInterfaceState(&link, TRUE);
    int slot = -1;
    // Counting down, the loop stops on the lowest free slot. With slots 0 and 2 free it sets 2,
    // then 0.
    for (int s = kSlots - 1; s >= 0; --s) {
        if (!g_state.cards[s].pdo) {
            slot = s;
        }
    }
    if (slot < 0) {
        if (HANDLE key = OpenStateKey(&link)) {
            WriteString(key, u"InitMsg", kFullMessage);
            ZwClose(key);
        }
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
        return STATUS_UNSUCCESSFUL;
    }
    // The slot is claimed before PortCls registration so that StartDevice can find it by its
    // physical device.
    g_state.cards[slot].pdo = pdo;
    g_state.cards[slot].link = link;
    status = PcAddAdapterDevice(driver, pdo, StartDevice, kSlots, kExtensionSize);
    if (!NT_SUCCESS(status)) {
        // On failure the slot and link are freed again.
        TearDown(slot);
    }
    return status;
}

void Unload(PDRIVER_OBJECT driver) {
    // The leaked allocation carries kLeakTag and is made before PortCls's unload runs.
    if (g_state.knobs.leakAtUnload) {
        ExAllocatePoolWithTag(NonPagedPool, 16, kLeakTag);
    }
    if (g_portClsUnload) {
        g_portClsUnload(driver);
    }
}

}  // namespace

State& Driver() { return g_state; }

void Reset() {
    // The saved unload is cleared too, so a pointer left from an earlier machine is never called.
    g_state = State{};
    g_portClsUnload = nullptr;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // PcInitializeAdapterDriver installs its own unload, so it must run before this line saves
    // that routine and puts Unload in its place.
    g_portClsUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = Unload;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

}  // namespace fakecard
