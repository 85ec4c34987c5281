// The clock questions of low-latency clients: whether a card can run at a rate, a rate set for a client's own
// pairs, and a move to the source the client chose from its clock list.
#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/clock/clock_switch.h"

namespace corvelmk {
namespace {

ClockSource* CurrentSource(const CardContext& context) {
    if (context.syncGroup == nullptr) return nullptr;
    return SourceAt(context, context.syncGroup->currentSource);
}

}  // namespace

BOOLEAN ClockCanRunAt(const CardContext& context, ULONG rate) {
    const ClockSource* source = CurrentSource(context);
    if (source == nullptr || rate == 0) return FALSE;
    if (source->settable != 0) return RateInWindow(*source, rate);
    return CurrentRate(*source) == rate ? TRUE : FALSE;
}

BOOLEAN SetClientClockRate(CardContext& context, ULONG rate, LONG ownUsers) {
    ClockSource* source = CurrentSource(context);
    if (source == nullptr || rate == 0) return FALSE;
    if (CurrentRate(*source) == rate) return TRUE;
    if (source->settable == 0 || !RateInWindow(*source, rate) || source->users > ownUsers) return FALSE;
    // A rate equal to the one asked for before has nothing to do.
    (void)SetRate(*source, rate);
    return source->requestedRate == rate ? TRUE : FALSE;
}

BOOLEAN SwitchClientClockSource(CardContext& context, LONG index, LONG ownUsers) {
    SyncGroup* group = context.syncGroup;
    ClockSource* target = SourceAt(context, index);
    if (group == nullptr || target == nullptr) return FALSE;
    if (group->currentSource == index) return TRUE;
    // As for an opening pair: the group moves when no one else counts on it (meter and output borrowers with a
    // preference included).
    if (target->lockState != kClockLocked || group->users > ownUsers || group->borrowPreferenceUsers > 0) return FALSE;
    SwitchSource(*group, index, FALSE);
    return group->currentSource == index ? TRUE : FALSE;
}

}  // namespace corvelmk
