// Notices the card sends to user mode: the clock mode changed (kNoticeClockMode, with the mode) and the rate
// changed (kNoticeRate, with the rate). Each is reported on the card's physical device as a custom notification
// (shared/card_events.h) and the last few are kept on the card.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;

constexpr ULONG kNoticeClockMode = 0x40003;
constexpr ULONG kNoticeRate = 0x40004;
constexpr int kUserNoticesKept = 16;

struct UserNotice {
    ULONG code;
    ULONG value;
};

struct UserNotices {
    UserNotice ring[kUserNoticesKept];  // notice n is at n % kUserNoticesKept
    LONG count;                         // every notice sent, also those the ring no longer holds
};

void NotifyUser(CardContext& context, ULONG code, ULONG value);
// The n-th notice still kept, counted from the oldest; nullptr beyond it.
const UserNotice* UserNoticeAt(const UserNotices& notices, LONG n);

}  // namespace corvelmk
