// Stand-in for the card's user-mode notices: keeps them on the card and delivers none to user mode yet.
#include "driver/core/service/user_notices.h"

#include "driver/core/context/card_context.h"

namespace corvelmk {

void NotifyUser(CardContext& context, ULONG code, ULONG value) {
    UserNotices& notices = context.notices;
    notices.ring[notices.count % kUserNoticesKept] = {code, value};
    ++notices.count;
}

const UserNotice* UserNoticeAt(const UserNotices& notices, LONG n) {
    const LONG oldest = notices.count > kUserNoticesKept ? notices.count - kUserNoticesKept : 0;
    if (n < 0 || oldest + n >= notices.count) return nullptr;
    return &notices.ring[(oldest + n) % kUserNoticesKept];
}

}  // namespace corvelmk
