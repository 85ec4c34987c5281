// What a card's meter subscriptions must add up to whatever was asked of them: each pair's and each mix's count is
// the number of its used slots, and the sync group's borrowed clock uses are exactly those of the play pairs'
// output sources and of the pair slots that took one. Shared by the fuzz targets and the chaos run; header-only
// so it needs nothing of the test framework.
#pragma once

#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/context/card_context.h"

#include <string>

namespace corvelmk::testing {

inline std::string MeterBookkeepingFault(const CardContext& context) {
    LONG borrows = 0;
    auto slotsOf = [&](const ChannelPair& pair) -> std::string {
        LONG used = 0;
        for (const MeterSlot& slot : pair.meterSlots) {
            if (slot.used == 0) continue;
            ++used;
            if (slot.result == 1) ++borrows;
        }
        if (used != pair.slotCount) {
            return std::string(pair.name) + " counts " + std::to_string(pair.slotCount) + " slots and uses " +
                   std::to_string(used);
        }
        if (pair.direction == kPairPlay && ParameterOutputOf(pair) >= 0 && pair.currentInput != kSourceNoInput) {
            ++borrows;
        }
        return {};
    };
    for (const ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.recordCount; ++i) {
            if (std::string fault = slotsOf(*group.record[i]); !fault.empty()) return fault;
        }
        for (LONG i = 0; i < group.playCount; ++i) {
            if (std::string fault = slotsOf(*group.play[i]); !fault.empty()) return fault;
        }
    }
    for (LONG mix = 0; mix < kStereoMixes; ++mix) {
        LONG used = 0;
        for (const MeterSlot& slot : context.meters.mixes[mix].slots) used += slot.used != 0 ? 1 : 0;
        if (used != context.meters.mixes[mix].count) {
            return "mix " + std::to_string(mix) + " counts " + std::to_string(context.meters.mixes[mix].count) +
                   " slots and uses " + std::to_string(used);
        }
    }
    if (context.syncGroup != nullptr && context.syncGroup->borrowUsers != borrows) {
        return "the sync group counts " + std::to_string(context.syncGroup->borrowUsers) +
               " borrowed clock uses where outputs and meter slots hold " + std::to_string(borrows);
    }
    return {};
}

// Whether any meter slot of the card was taken by the file `owner` (compared only: the file may be gone).
inline bool OwnsMeterSlots(const CardContext& context, const void* owner) {
    for (const ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.playCount; ++i) {
            for (const MeterSlot& slot : group.play[i]->meterSlots) {
                if (slot.used != 0 && slot.owner == owner) return true;
            }
        }
        for (LONG i = 0; i < group.recordCount; ++i) {
            for (const MeterSlot& slot : group.record[i]->meterSlots) {
                if (slot.used != 0 && slot.owner == owner) return true;
            }
        }
    }
    for (const MixMeterGroup& group : context.meters.mixes) {
        for (const MeterSlot& slot : group.slots) {
            if (slot.used != 0 && slot.owner == owner) return true;
        }
    }
    return false;
}

}  // namespace corvelmk::testing
