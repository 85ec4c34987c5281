// The card's clock section is driven by the clock sources (Internal, Word/Super-Clock, AES Input 1, SyncBus,
// TDM Bus) with their measurement routines. Until they exist the card keeps the clock its start selected: the
// choice is recorded, no measurement runs, and every poll completes at once.
#include "driver/core/card_seams.h"

namespace corvelmk {

BOOLEAN SelectClockSource(CardContext& context, LONG source) {
    if (source < 0 || source >= kClockSources) return FALSE;
    context.selectedClock = source;
    return TRUE;
}

void RefreshConverterUse(CardContext& context) { (void)context; }

BOOLEAN StartClockMeasurement(CardContext& context, LONG source) {
    (void)context;
    (void)source;
    return FALSE;
}

BOOLEAN PollClockMeasurement(CardContext& context, LONG source) {
    (void)context;
    (void)source;
    return TRUE;
}

void CompleteClockMeasurement(CardContext& context, LONG source) {
    (void)context;
    (void)source;
}

void SyncBusWatch(CardContext& context) { (void)context; }

}  // namespace corvelmk
