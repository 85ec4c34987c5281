// The read group of the command protocol: answers that describe the card, its clocks and its registers.
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/audio_model/clock_sources.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/core/control/command_handler.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/platform/pnp/device_property.h"
#include "driver/platform/mm/io_space.h"
#include "shared/config_block.h"

namespace corvelmk {
namespace {

namespace size = cvwire::cmd_size;
namespace layout = cvwire::cmd_layout;

// The clock-source list of the multi-card unit (empty until a low-latency client builds one): ids are the list
// positions; a list longer than the answer holds gives its count alone.
void ClockSourceList(CommandCall& call) {
    // Each check that refuses returns before `result` or `length` is touched, so the command stays
    // "not done" with no payload while RunReadCommand still reports it handled.
    if (call.capacity < size::kClockSourceList) return;
    // The whole answer is cleared first, so name entries and ids past the returned count read as
    // zero.
    RtlZeroMemory(call.payload, size::kClockSourceList);
    static_assert(layout::kClockListNameBytes == 32);
    // The names area is viewed as consecutive 32-byte entries, and the list routine writes into
    // the payload in place.
    auto* names = reinterpret_cast<CHAR(*)[32]>(call.payload + layout::kClockListNames);
    // The routine is given the entry limit and returns the full count of sources, which may be
    // larger than that limit.
    const LONG count = AsioUnitClockList(names, static_cast<LONG>(layout::kClockListEntries));
    // When the list does not fit, the partly written names are wiped and no ids are stored, so the
    // caller gets only the count.
    if (count > static_cast<LONG>(layout::kClockListEntries)) {
        RtlZeroMemory(names, layout::kClockListEntries * layout::kClockListNameBytes);
    } else {
        // The id of entry i is its position, stored at kClockListIds + 4*i; the third source gets
        // id 2 at byte 8 of the id area.
        for (LONG i = 0; i < count; ++i) PutPayloadLong(call, static_cast<ULONG>(layout::kClockListIds + 4 * i), i);
    }
    // The count is written in both cases, so a zero count with empty names means there are no
    // sources.
    PutPayloadLong(call, layout::kClockListCount, count);
    call.result = kCardGood;
    call.length = size::kClockSourceList;
}

// The card's clock state and one record per source. Reading marks every source as seen.
void ClockStates(CommandCall& call) {
    if (call.capacity < size::kClockStates) return;
    CardContext& context = call.context;
    // Only the low two bits of the clock-mode slot's shadow are reported, not a fresh register
    // read.
    PutPayloadLong(call, layout::kClockState, static_cast<LONG>(RegisterSlotShadow(context, kSlotClockMode) & 0x3));
    PutPayloadLong(call, layout::kClockCurrentSource, ConfiguredClockSource(context));
    PutPayloadLong(call, layout::kClockSyncBusMaster,
                   static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kSyncBusMaster)));
    PutPayloadLong(call, layout::kClockCardWord, static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kSyncBusClock)));
    const LONG selected = SelectedClockSource(context);
    for (ULONG i = 0; i < layout::kClockSourceCount; ++i) {
        const ULONG record = static_cast<ULONG>(layout::kClockSourceRecords + i * layout::kClockSourceRecordSize);
        // Each record is cleared before the null check, so an empty source slot answers as an
        // all-zero record.
        RtlZeroMemory(call.payload + record, layout::kClockSourceRecordSize);
        ClockSource* source = context.clockSources[i];
        if (source == nullptr) continue;
        // The flag is set as a side effect of reading, for every source present in the context.
        source->seen = 1;
        const auto put = [&](std::size_t offset, ULONG value) {
            PutPayloadLong(call, record + static_cast<ULONG>(offset), static_cast<LONG>(value));
        };
        // Only a locked source fills the active and value words; for any other source they stay
        // zero from the clear above.
        if (source->lockState == kClockLocked) {
            // A source that serves the sync group reports the rate it runs at; the others what was measured.
            put(layout::kClockSourceActive, 1);
            put(layout::kClockSourceValue, source->syncGroup != nullptr ? CurrentClockRate(context) : source->measuredRate);
        }
        put(layout::kClockSourceWord, source->status);
        put(layout::kClockStatusSettable, static_cast<ULONG>(source->settable));
        put(layout::kClockStatusMeasured, static_cast<ULONG>(source->measured));
        put(layout::kClockStatusLock, static_cast<ULONG>(source->lockState));
        put(layout::kClockStatusMinimum, source->minimumRate);
        put(layout::kClockStatusDefault, source->defaultRate);
        put(layout::kClockStatusMaximum, source->maximumRate);
        put(layout::kClockStatusRequested, source->requestedRate);
        put(layout::kClockStatusSet, source->setRate);
        put(layout::kClockStatusMeasuredRate, source->measuredRate);
        put(layout::kClockStatusUsers, static_cast<ULONG>(source->users));
        // The flag is 1 only for the source whose index equals the one SelectedClockSource
        // returned for this card.
        put(layout::kClockStatusSelected, source->index == selected ? 1u : 0u);
    }
    call.result = kCardGood;
    call.length = size::kClockStates;
}

// The answer comes from card zero's context whatever card the request arrived on, and is refused
// while card zero has none.
void DmaBlock(CommandCall& call) {
    const CardContext* cardZero = CardZeroContext();
    if (call.capacity < size::kDmaBlock || cardZero == nullptr) return;
    // The mask drops bit 0 and everything above bit 8, so a stored 0x203 reports 0x002.
    PutPayloadLong(call, layout::kDmaBlockSize, static_cast<LONG>(cardZero->dmaNumBlocks & 0x1FE));
    PutPayloadLong(call, layout::kDmaAcceptAnyRevId, cardZero->acceptAnyRevId);
    PutPayloadLong(call, layout::kDmaLoopback, cardZero->dmaLoopback);
    call.result = kCardGood;
    call.length = size::kDmaBlock;
}

void WindowWords(CommandCall& call) {
    // Twelve parameter bytes are needed for p[1] to p[3].
    if (call.capacity < size::kWindowWords || ParamBytes(call) < 12) return;
    const LONG window = Param(call, 1);
    const LONG offset = Param(call, 2);
    const LONG count = Param(call, 3);
    // The count is bounded before WindowRangeValid checks the range against the window. A count of
    // 0 is accepted and answers with the three header words only.
    if (count < 0 || count > static_cast<LONG>(size::kWindowWordsMaxCount)) return;
    if (!WindowRangeValid(call.context, window, offset, count)) return;
    // Words beyond the count are cleared so no stale bytes of the caller's buffer read as registers.
    RtlZeroMemory(call.payload, size::kWindowWords);
    PutPayloadLong(call, layout::kWindowIndex, window);
    PutPayloadLong(call, layout::kWindowOffset, offset);
    PutPayloadLong(call, layout::kWindowCount, count);
    for (LONG i = 0; i < count; ++i) {
        // Words are read live from the register window one at a time. Offset 0x10 with count 3
        // reads 0x10, 0x14 and 0x18 into data bytes 0, 4 and 8.
        const ULONG value = READ_REGISTER_ULONG(WindowWord(call.context, offset + 4 * i));
        PutPayloadLong(call, static_cast<ULONG>(layout::kWindowData) + 4 * static_cast<ULONG>(i),
                       static_cast<LONG>(value));
    }
    call.result = kCardGood;
    call.length = size::kWindowWords;
}

void Register(CommandCall& call) {
    if (ParamBytes(call) < 12 || call.capacity < size::kRegister) return;
    const LONG selector = Param(call, 1);
    const LONG offset = Param(call, 2);
    ULONG value = 0;
    // One selector reads the live register, which must lie in window 0. The other returns the
    // driver's shadow of the first slot at that offset. Any other selector is refused.
    if (selector == layout::kRegisterFromWindow) {
        if (!WindowRangeValid(call.context, 0, offset, 1)) return;
        value = READ_REGISTER_ULONG(WindowWord(call.context, offset));
    } else if (selector == layout::kRegisterFromSlot) {
        const int slot = SlotAtOffset(offset);
        if (slot < 0) return;
        value = RegisterSlotShadow(call.context, slot);
    } else {
        return;
    }
    PutPayloadLong(call, layout::kRegisterSelector, selector);
    PutPayloadLong(call, layout::kRegisterOffset, offset);
    PutPayloadLong(call, layout::kRegisterValue, static_cast<LONG>(value));
    call.result = kCardGood;
    call.length = size::kRegister;
}

void AsioDefaultClock(CommandCall& call) {
    const CardContext* cardZero = CardZeroContext();
    // The default clock is read from card zero's stored block, not its working block, so a card
    // without a stored block refuses the command.
    if (call.capacity < size::kAsioDefClkSrc || cardZero == nullptr || cardZero->storedBlock == nullptr) return;
    PutPayloadLong(call, 0, static_cast<LONG>(cardZero->storedBlock->get(cvwire::cfg::kAsioDefClkSrc)));
    call.result = kCardGood;
    call.length = size::kAsioDefClkSrc;
}

// The hardware ID belongs to the card's PnP device: the bottom of the adapter device's stack.
PDEVICE_OBJECT ReferencePnpDevice(const CardContext& context) {
    // Every device kept by the walk holds one reference. Each lower device comes back referenced
    // from IoGetLowerDeviceObject, so the upper one is released before moving down. The caller
    // must dereference the returned device.
    if (context.card == nullptr || context.card->adapterDevice == nullptr) return nullptr;
    PDEVICE_OBJECT device = context.card->adapterDevice;
    ObReferenceObject(device);
    for (;;) {
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
        if (lower == nullptr) return device;
        ObDereferenceObject(device);
        device = lower;
    }
}

void HardwareId(CommandCall& call) {
    if (call.capacity < size::kHardwareId) return;
    PDEVICE_OBJECT pdo = ReferencePnpDevice(call.context);
    if (pdo == nullptr) return;
    ULONG needed = 0;
    // The property is written straight into the payload, bounded by the answer size. A failing
    // call, including one whose data does not fit, refuses the command.
    const NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, size::kHardwareId, call.payload,
                                                &needed);
    // The reference is dropped before the status test so that both the success path and the
    // failure path release it.
    ObDereferenceObject(pdo);
    if (!NT_SUCCESS(status)) return;
    call.result = kCardGood;
    // The length is the full answer size, not `needed`.
    call.length = size::kHardwareId;
}

void BoardIdentityWords(CommandCall& call) {
    const BoardIdentity* identity = call.context.identity;
    if (call.capacity < size::kBoardIdentity || identity == nullptr) return;
    const ULONG words[] = {identity->vendor, identity->device, identity->revision, identity->build,
                           identity->edition};
    // The five identity words fill payload bytes 0 to 19 in the order of the array above.
    for (ULONG i = 0; i < 5; ++i) PutPayloadLong(call, 4 * i, static_cast<LONG>(words[i]));
    call.result = kCardGood;
    call.length = size::kBoardIdentity;
}

}  // namespace

BOOLEAN RunReadCommand(CommandCall& call) {
    // Every listed command returns TRUE even when its helper refused it. Only unknown commands
    // fall through to the next handler.
    switch (call.frame.command()) {
        case cvwire::cmd::kClockSourceList: ClockSourceList(call); return TRUE;
        case cvwire::cmd::kClockStates: ClockStates(call); return TRUE;
        case cvwire::cmd::kDmaBlock: DmaBlock(call); return TRUE;
        case cvwire::cmd::kWindowWords: WindowWords(call); return TRUE;
        case cvwire::cmd::kRegister: Register(call); return TRUE;
        case cvwire::cmd::kAsioDefClkSrc: AsioDefaultClock(call); return TRUE;
        case cvwire::cmd::kHardwareId: HardwareId(call); return TRUE;
        case cvwire::cmd::kBoardIdentity: BoardIdentityWords(call); return TRUE;
        default: return FALSE;
    }
}

}  // namespace corvelmk
