/*
 * Keeps each user notice in the card's ring of the last kUserNoticesKept and reports it as a
 * custom target-device-change event on the card's physical device, taken from the driver globals
 * by card number. With no globals, no card, or a card number out of range, the notice is kept but
 * not reported.
 */
#include "driver/core/service/user_notices.h"

#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "shared/card_events.h"

namespace corvelmk {
namespace {

// The notice codes equal the wire event codes, so a code goes into the event unchanged.
static_assert(kNoticeClockMode == cvwire::kCardEventClockMode && kNoticeRate == cvwire::kCardEventRate);

// The card's physical device object, where its notifications are reported.
PDEVICE_OBJECT CardPdo(const CardContext& context) {
    if (g_driver == nullptr || context.card == nullptr) return nullptr;
    const LONG slot = context.card->cardNumber;
    return slot >= 0 && slot < kMaxCards ? g_driver->pnpDevices[slot] : nullptr;
}

void Report(const CardContext& context, ULONG code, ULONG value) {
    PDEVICE_OBJECT pdo = CardPdo(context);
    if (pdo == nullptr) return;
    struct {
        TARGET_DEVICE_CUSTOM_NOTIFICATION header;
        UCHAR rest[cvwire::kCardEventDataBytes];
    } record{};
    record.header.Version = 1;
    // The size counts the header up to the custom data plus the encoded event bytes that follow
    // it.
    record.header.Size = static_cast<USHORT>(kCustomNotificationHeaderBytes + cvwire::kCardEventDataBytes);
    RtlCopyMemory(&record.header.Event, cvwire::kCardEventGuid.data(), sizeof(GUID));
    // -1 says the record carries no name string, only custom data.
    record.header.NameBufferOffset = -1;
    const auto data = cvwire::EncodeCardEvent({code, value});
    RtlCopyMemory(record.header.CustomDataBuffer, data.data(), data.size());
    (void)IoReportTargetDeviceChangeAsynchronous(pdo, &record, nullptr, nullptr);
}

}  // namespace

void NotifyUser(CardContext& context, ULONG code, ULONG value) {
    UserNotices& notices = context.notices;
    // Notice n goes to slot n % 16, overwriting the one sent 16 notices earlier.
    notices.ring[notices.count % kUserNoticesKept] = {code, value};
    ++notices.count;
    Report(context, code, value);
}

const UserNotice* UserNoticeAt(const UserNotices& notices, LONG n) {
    // Example: with count 20, slots hold notices 4 to 19, so n = 0 gives notice 4, n = 15 gives
    // notice 19, and n = 16 gives nullptr.
    const LONG oldest = notices.count > kUserNoticesKept ? notices.count - kUserNoticesKept : 0;
    if (n < 0 || oldest + n >= notices.count) return nullptr;
    return &notices.ring[(oldest + n) % kUserNoticesKept];
}

}  // namespace corvelmk
