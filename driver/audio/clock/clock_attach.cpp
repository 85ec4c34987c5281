/*
 * Counts the users of a card's sync-group clock. AttachClock and DetachClock track channel pairs
 * per source and per group, while UseSource and ReleaseSource track borrowers separately. A switch
 * to another source is allowed only while the group is idle and its engine is not running. A rate
 * request that clashes with a source already in use is answered with the held rate. Detach should
 * get the same clockPreference as Attach, since both choose the preference count from it.
 */
#include "driver/audio/clock/clock_attach.h"

#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/mixer/mixer_engine.h"

namespace corvelmk {
namespace {

BOOLEAN EngineRuns(const SyncGroup& group) {
    return group.engine != nullptr && group.engine->runCount > 0 ? TRUE : FALSE;
}

// The group is free again: the kept meter block takes its subscriptions anew.
void GroupFreed(SyncGroup& group) { RefreshKeptMeters(*group.card); }

}  // namespace

// Returns 1 on success. kPairRateHeld writes the rate in force back into `rate` and changes no
// count. Example: the source runs at 48000 with two users and the pair asks for 44100, so `rate`
// becomes 48000. A rate of 0 requests none.
LONG AttachClock(ChannelPair& pair, ULONG& rate) {
    CardContext& context = *pair.card;
    SyncGroup* group = context.syncGroup;
    if (group == nullptr) return kPairClockUnavailable;
    const LONG chosen = ChooseSource(pair, rate);
    ClockSource* source = SourceAt(context, chosen);
    ClockSource* current = SourceAt(context, group->currentSource);
    if (source == nullptr || current == nullptr) return kPairClockUnavailable;
    if (group->switchMode == 2 && chosen != group->preferredSource) return kPairClockUnavailable;
    const BOOLEAN switching = chosen != group->currentSource ? TRUE : FALSE;
    if (switching) {
        if (group->idle == 0) return kPairClockUnavailable;
        if (group->users > 0 && rate != 0 && rate != current->setRate) {
            rate = current->setRate;
            return kPairRateHeld;
        }
        if (EngineRuns(*group)) return kPairClockUnavailable;
    }
    if (rate != 0) {
        if (source->users > 0 && rate != source->setRate) {
            rate = source->setRate;
            return kPairRateHeld;
        }
        // SetRate runs only when the set or requested rate differs. Its result is ignored, so the
        // pair attaches even if the change fails.
        if (rate != source->setRate || rate != source->requestedRate) (void)SetRate(*source, rate);
    }
    ++source->users;
    if (switching) {
        SwitchSource(*group, chosen, FALSE);
        // After a switch, the kept meters are refreshed for the new source.
        RefreshKeptMeters(context);
    }
    if (EffectivePreference(*group, pair.clockPreference) != kNoPreference) {
        ++group->preferenceUsers;
        group->noPreference = 0;
    }
    ++group->users;
    group->idle = 0;
    return 1;
}

void DetachClock(ChannelPair& pair) {
    CardContext& context = *pair.card;
    SyncGroup* group = context.syncGroup;
    if (group == nullptr) return;
    // Count taken before the decrement: a pair without a preference frees the group only when it
    // was the sole user.
    const LONG users = group->users;
    if (group->users > 0) --group->users;
    ClockSource* current = SourceAt(context, group->currentSource);
    if (current != nullptr && current->users > 0 && --current->users == 0) {
        // Unless keepLastRate is set, the source returns to defaultRate when its last user leaves;
        // the rate-change mark is set either way.
        if (context.clock.keepLastRate == 0) (void)SetRate(*current, context.clock.defaultRate);
        current->status |= kClockRateChangeMark;
    }
    BOOLEAN freed = FALSE;
    if (EffectivePreference(*group, pair.clockPreference) == kNoPreference) {
        freed = users == 1 ? TRUE : FALSE;
    } else {
        freed = group->preferenceUsers == 1 ? TRUE : FALSE;
        if (group->preferenceUsers > 0) --group->preferenceUsers;
    }
    group->noPreference = group->preferenceUsers == 0 ? 1 : 0;
    group->idle = group->users == 0 ? 1 : 0;
    if (freed) GroupFreed(*group);
}

LONG UseSource(SyncGroup& group, LONG preference) {
    const LONG effective = EffectivePreference(group, preference);
    if (group.switchMode == 2 && effective != group.preferredSource) return 0;
    if (effective != kNoPreference && effective != group.currentSource) {
        if (group.idle == 0) return 0;
        SwitchSource(group, effective, FALSE);
    }
    ++group.borrowUsers;
    if (effective != kNoPreference) {
        ++group.borrowPreferenceUsers;
        group.idle = 0;
    }
    return 1;
}

void ReleaseSource(SyncGroup& group, LONG preference) {
    const LONG effective = EffectivePreference(group, preference);
    if (group.borrowUsers > 0) --group.borrowUsers;
    if (effective != kNoPreference && group.borrowPreferenceUsers > 0) --group.borrowPreferenceUsers;
    // Borrowers without a preference never clear idle, so idle depends only on borrowers with one
    // and on pair users.
    if (group.borrowPreferenceUsers == 0 && group.users == 0) group.idle = 1;
}

// Returns 0 when there is no group or no current source.
ULONG CurrentClockRate(const CardContext& context) {
    if (context.syncGroup == nullptr) return 0;
    const ClockSource* source = SourceAt(context, context.syncGroup->currentSource);
    return source != nullptr ? CurrentRate(*source) : 0;
}

void WaitForClockRate(ChannelPair& pair) {
    CardContext& context = *pair.card;
    if (context.syncGroup == nullptr) return;
    if (ClockSource* source = SourceAt(context, context.syncGroup->currentSource)) (void)WaitRate(*source);
}

}  // namespace corvelmk
