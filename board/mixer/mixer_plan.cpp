/*
 * Compiles the mixer table into a MixerPlan in one pass, in table order. Each entry's route is
 * decoded into a source and a destination; live terms gather into the row under way, each row end
 * that keeps a term gets the next slot, and output entries overwrite their side's term.
 */
#include "board/mixer/mixer_plan.h"

namespace cvboard {

using namespace mixerword;

MixerPlan CompileMixerPlan(const MixerTable& table) {
    MixerPlan plan;
    // The slot each mix result channel reads from at this point of the frame: none before its first row end.
    std::array<int, kChannels> current;
    current.fill(kPlanNoSource);
    std::vector<MixTerm> row;  // the row under way, without the terms that cannot sound

    for (const MixerEntry& entry : table) {
        const Destination destination = Decode(RouteDestination(entry.route));
        // Ignored destinations are skipped before anything else, so they neither add a term nor
        // end the row under way.
        if (destination.action == Action::Ignored) continue;
        const int channel = RouteChannel(entry.route);
        int source = kPlanNoSource;
        switch (RouteSource(entry.route)) {
        case Source::Playback:
            source = channel;
            break;
        case Source::Input:
            source = kPlanInputs + channel;
            break;
        case Source::Mix:
            // This is read before this entry's own row end updates the slot, so a row that reads
            // its own channel gets the earlier value; before any row end into the channel it reads
            // no source.
            source = current[static_cast<std::size_t>(channel)];
            break;
        case Source::None:
            break;
        }
        // A zero coefficient or a missing source becomes the empty term, which rows drop and which
        // leaves an output side silent.
        const MixTerm term = entry.coefficient != 0 && source != kPlanNoSource ? MixTerm{source, entry.coefficient}
                                                                               : MixTerm{};
        switch (destination.action) {
        case Action::Accumulate:
            if (term.source != kPlanNoSource) row.push_back(term);
            break;
        case Action::EndIntoMix: {
            if (term.source != kPlanNoSource) row.push_back(term);
            int& slot = current[static_cast<std::size_t>(destination.target)];
            // A row with no term left stores 0, so later readers of its channel get no source
            // instead of a slot.
            if (row.empty()) {
                slot = kPlanNoSource;  // the row stores 0: its channel reads as silence
            } else {
                slot = kPlanSlots + static_cast<int>(plan.rows.size());
                plan.rows.push_back({std::move(row), destination.target});
            }
            row.clear();
            break;
        }
        case Action::EndUnused:
            row.clear();
            break;
        case Action::Output:
            // The output term is overwritten, not added, so the last entry naming a side is the
            // one the plan keeps.
            plan.outputs[static_cast<std::size_t>(destination.target)] = term;
            break;
        case Action::Ignored:
            break;
        }
    }
    return plan;
}

}  // namespace cvboard
