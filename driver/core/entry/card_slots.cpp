/*
 * Manages the driver globals' slot arrays and card list. A slot is taken while its pnpDevices
 * entry is non-null; freeing it clears that entry and drops the referenced stack top. Cards sit in
 * a doubly linked list kept in ascending card number, which lets the free-number search stop at
 * the first gap.
 */
#include "driver/core/entry/card_slots.h"

#include "driver/core/entry/startup_report.h"

namespace corvelmk {

LONG FirstFreeSlot(const DriverGlobals& driver) {
    for (LONG slot = 0; slot < kMaxCards; ++slot) {
        if (driver.pnpDevices[slot] == nullptr) return slot;
    }
    return kNoSlot;
}

LONG FindSlotOfAdapter(const DriverGlobals& driver, PDEVICE_OBJECT adapterDevice) {
    if (adapterDevice == nullptr) return kNoSlot;
    // Adapter and PnP devices differ but share one stack, so slots are matched by each stack's top
    // device.
    const PDEVICE_OBJECT top = IoGetAttachedDevice(adapterDevice);
    for (LONG slot = 0; slot < kMaxCards; ++slot) {
        if (driver.pnpDevices[slot] != nullptr && IoGetAttachedDevice(driver.pnpDevices[slot]) == top) return slot;
    }
    return kNoSlot;
}

void ReleaseSlotInterface(DriverGlobals& driver, LONG slot) {
    if (slot < 0 || slot >= kMaxCards) return;
    UNICODE_STRING& link = driver.interfaceLinks[slot];
    // A null Buffer means the link is already released, making repeat calls harmless.
    if (link.Buffer == nullptr) return;
    IoSetDeviceInterfaceState(&link, FALSE);
    if (NT_SUCCESS(driver.initRecords[slot].InitMajor)) DeleteStateKey(&link);
    RtlFreeUnicodeString(&link);
    link = UNICODE_STRING{};
}

void FreeSlot(DriverGlobals& driver, LONG slot) {
    // Out-of-range slots, such as kNoSlot from a failed search, are ignored.
    if (slot < 0 || slot >= kMaxCards) return;
    driver.pnpDevices[slot] = nullptr;
    if (driver.stackTops[slot] != nullptr) {
        ObDereferenceObject(driver.stackTops[slot]);
        driver.stackTops[slot] = nullptr;
    }
}

void ReleaseSlot(DriverGlobals& driver, LONG slot) {
    ReleaseSlotInterface(driver, slot);
    FreeSlot(driver, slot);
}

LONG LowestFreeCardNumber(const DriverGlobals& driver) {
    // The list is sorted, so the first gap is the answer.
    LONG number = 0;
    for (const CardInstance* card = driver.cardList; card != nullptr; card = card->next) {
        // With cards 0, 1 and 3 listed, 0 and 1 match, 3 breaks the walk and 2 is returned; an
        // empty list gives 0.
        if (card->cardNumber != number) break;
        ++number;
    }
    return number;
}

void InsertCard(DriverGlobals& driver, CardInstance& card) {
    CardInstance* previous = nullptr;
    CardInstance* next = driver.cardList;
    while (next != nullptr && next->cardNumber < card.cardNumber) {
        previous = next;
        next = next->next;
    }
    card.previous = previous;
    card.next = next;
    if (previous != nullptr) {
        previous->next = &card;
    } else {
        driver.cardList = &card;
    }
    if (next != nullptr) next->previous = &card;
}

void UnlinkCard(DriverGlobals& driver, CardInstance& card) {
    // A lone head card has no neighbours, hence the head check.
    const bool listed = driver.cardList == &card || card.previous != nullptr || card.next != nullptr;
    if (!listed) return;
    if (card.previous != nullptr) {
        card.previous->next = card.next;
    } else {
        driver.cardList = card.next;
    }
    if (card.next != nullptr) card.next->previous = card.previous;
    card.previous = nullptr;
    card.next = nullptr;
}

}  // namespace corvelmk
