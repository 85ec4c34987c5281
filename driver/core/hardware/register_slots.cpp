/*
 * Maps the 33 slot ids to register offsets and keeps a shadow per slot and card.
 * BuildRegisterSlotTable fills the shared table once; BuildRegisterSlots then points one card's
 * slots into its mapped window. Writes always pass through the shadow, so Set and Clear build on
 * the last value written. Reads go to the hardware and never touch the shadow.
 */
#include "driver/core/hardware/register_slots.h"

#include "driver/core/context/card_context.h"
#include "driver/platform/mm/io_space.h"

namespace corvelmk {
namespace {

// Slots 4-23 and 25-32 walk the control block from 0x80 in steps of one register.
constexpr ULONG kControlBlockOffset = 0x80;
constexpr int kFirstControlSlot = 4;
constexpr int kStatusSlot = 24;
constexpr int kFirstSecondSetSlot = 25;

bool ValidSlot(int id) { return id >= 0 && id < kRegisterSlotCount; }

}  // namespace

RegisterSlotTableRow RegisterSlotTable[kRegisterSlotCount];

// Worked offsets: id 0 maps to 0x04, 3 to 0x10, 4 to 0x80, 15 to 0xAC, 23 to 0xCC, 24 to 0x00, 25
// to 0x80 and 32 to 0x9C.
void BuildRegisterSlotTable() {
    for (int id = 0; id < kRegisterSlotCount; ++id) {
        ULONG offset = 0;
        if (id < kFirstControlSlot) {
            offset = 0x04 + 4 * static_cast<ULONG>(id);
        } else if (id < kStatusSlot) {
            offset = kControlBlockOffset + 4 * static_cast<ULONG>(id - kFirstControlSlot);
        } else if (id == kStatusSlot) {
            offset = 0x00;
        } else {
            offset = kControlBlockOffset + 4 * static_cast<ULONG>(id - kFirstSecondSetSlot);
        }
        RegisterSlotTable[id] = {static_cast<ULONG>(id), 0, offset};
    }
}

void BuildRegisterSlots(CardContext& context, PVOID window) {
    auto* base = static_cast<UCHAR*>(window);
    for (int id = 0; id < kRegisterSlotCount; ++id) {
        const RegisterSlotTableRow& row = RegisterSlotTable[id];
        RegisterSlot& slot = context.slots[id];
        slot.id = row.id;
        // With no window, the slots stay unmapped: writes update only the shadow, and reads return
        // all ones.
        slot.address = base == nullptr ? nullptr : reinterpret_cast<volatile ULONG*>(base + row.offset);
        slot.shadow = 0;
    }
}

void WriteRegisterSlot(CardContext& context, int id, ULONG value) {
    if (!ValidSlot(id)) return;
    RegisterSlot& slot = context.slots[id];
    slot.shadow = value;
    if (slot.address != nullptr) WRITE_REGISTER_ULONG(slot.address, slot.shadow);
}

void SetRegisterSlotBits(CardContext& context, int id, ULONG bits) {
    if (!ValidSlot(id)) return;
    // Builds on the shadow, not on a register read, so bits the hardware changed by itself are
    // neither seen nor kept.
    WriteRegisterSlot(context, id, context.slots[id].shadow | bits);
}

void ClearRegisterSlotBits(CardContext& context, int id, ULONG bits) {
    if (!ValidSlot(id)) return;
    WriteRegisterSlot(context, id, context.slots[id].shadow & ~bits);
}

ULONG RegisterSlotShadow(const CardContext& context, int id) {
    // An invalid id reads as 0 here, as if no bits were set.
    return ValidSlot(id) ? context.slots[id].shadow : 0;
}

ULONG ReadRegisterSlot(const CardContext& context, int id) {
    // All ones for an invalid or unmapped slot. A status read then shows every event bit set.
    if (!ValidSlot(id) || context.slots[id].address == nullptr) return 0xFFFFFFFF;
    return READ_REGISTER_ULONG(context.slots[id].address);
}

}  // namespace corvelmk
