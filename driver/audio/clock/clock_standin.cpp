// Stand-in for the clock section: records the chosen source, measures nothing and programs no generator yet.
//
// The card's clock section is driven by the clock sources (Internal, Word/Super-Clock, AES Input 1, SyncBus,
// TDM Bus) with their measurement routines. Until they exist the card keeps the clock its start selected: the
// choice is recorded, no measurement runs, and every poll completes at once. Pairs attach to the internal
// clock: the first user sets its rate, later users must ask for the same one; programming the generator,
// switching sources and the preferences of the pairs come with the clock section.
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/clock/clock_attach.h"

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

namespace {

ClockSource* CurrentSource(const CardContext& context) {
    if (context.syncGroup == nullptr) return nullptr;
    const LONG index = context.syncGroup->currentSource;
    if (index < 0 || index >= kClockSources) return nullptr;
    return context.clockSources[index];
}

}  // namespace

LONG AttachClock(ChannelPair& pair, ULONG& rate) {
    CardContext& context = *pair.card;
    SyncGroup* group = context.syncGroup;
    if (group == nullptr) return kPairClockUnavailable;
    if (group->currentSource == kNoClockSource) group->currentSource = kInternalClockSource;
    ClockSource* source = CurrentSource(context);
    if (source == nullptr) return kPairClockUnavailable;
    if (rate == 0) {
        rate = source->setRate;
    } else if (source->users > 0 && source->setRate != rate) {
        rate = source->setRate;
        return kPairRateHeld;
    } else {
        source->requestedRate = rate;
        source->setRate = rate;
    }
    ++source->users;
    ++group->users;
    group->idle = 0;
    return 1;
}

void DetachClock(ChannelPair& pair) {
    CardContext& context = *pair.card;
    ClockSource* source = CurrentSource(context);
    if (source != nullptr && source->users > 0) --source->users;
    SyncGroup* group = context.syncGroup;
    if (group != nullptr && group->users > 0 && --group->users == 0) group->idle = 1;
}

ULONG CurrentClockRate(const CardContext& context) {
    const ClockSource* source = CurrentSource(context);
    return source != nullptr ? source->setRate : 0;
}

// The internal clock runs at its rate as soon as it is set: nothing to wait for yet.
void WaitForClockRate(ChannelPair& pair) { (void)pair; }

}  // namespace corvelmk
