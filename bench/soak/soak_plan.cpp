/*
 * Plans, for one card, which board output carries which play pair and where each record pair's
 * input is cabled from. PlanSoak fills two arrays, `first` and `second`, with the pair each output
 * carries in each half of the run. It then derives the route changes for the start and the middle,
 * the listens (one per output and window), and the cables, which go only to outputs whose pair
 * never changes. DescribePlan turns a finished plan into report lines, and MarkName supplies the
 * words for the windows.
 */
#include "bench/soak/soak_plan.h"

#include <algorithm>
#include <optional>

namespace cvsoak {
namespace {

// The position in kRoutableOutputs is the mixer parameter output. For example, board output 4
// gives 2, and board output 2 gives nothing.
std::optional<int> ParameterOutputOf(int output) {
    for (std::size_t p = 0; p < kRoutableOutputs.size(); ++p) {
        if (kRoutableOutputs[p] == output) return static_cast<int>(p);
    }
    return std::nullopt;
}

const char* MarkName(Mark mark) {
    switch (mark) {
        case Mark::Start: return "start";
        case Mark::Middle: return "middle";
        case Mark::End: return "end";
    }
    return "?";
}

}  // namespace

SoakPlan PlanSoak(const std::vector<int>& played, const std::vector<int>& recordInputs) {
    SoakPlan plan;
    // What each output carries in the first half (-1: nothing played) and the second.
    std::array<int, kBoardOutputs> first{}, second{};
    first.fill(-1);
    std::vector<int> unrouted;
    for (const int pair : played) {
        // A routable pair sits on the board output with its own index, with no route change
        // needed.
        if (ParameterOutputOf(pair)) first[static_cast<std::size_t>(pair)] = pair;
        else unrouted.push_back(pair);
    }
    // Routable outputs whose own pair is silent take the unrouted pairs for the whole run, highest first.
    std::vector<int> leftover;
    for (const int pair : unrouted) {
        int chosen = -1;
        // Searches from the highest routable output down. For example, with pairs 0, 1, 2 and 3
        // played, pair 2 takes output 7 and pair 3 takes output 6.
        for (auto output = kRoutableOutputs.rbegin(); output != kRoutableOutputs.rend(); ++output) {
            if (first[static_cast<std::size_t>(*output)] == -1) {
                chosen = *output;
                break;
            }
        }
        if (chosen < 0) {
            leftover.push_back(pair);
            continue;
        }
        first[static_cast<std::size_t>(chosen)] = pair;
        plan.atStart.push_back({*ParameterOutputOf(chosen), chosen, pair});
    }
    // Starting from a copy keeps every output not taken over at the middle on the same pair in
    // both halves.
    second = first;
    // The rest take over the highest outputs that carry their own pair, for the second half.
    for (const int pair : leftover) {
        int chosen = -1;
        for (auto output = kRoutableOutputs.rbegin(); output != kRoutableOutputs.rend(); ++output) {
            const int carried = second[static_cast<std::size_t>(*output)];
            // Takes only an output still carrying its own pair in both halves, which skips those
            // already lent to an unrouted pair. For example, with all eight pairs played, pair 2
            // takes output 7 and pair 3 takes output 6.
            if (carried == *output && first[static_cast<std::size_t>(*output)] == carried) {
                chosen = *output;
                break;
            }
        }
        if (chosen < 0) {
            plan.unheard.push_back(pair);
            continue;
        }
        second[static_cast<std::size_t>(chosen)] = pair;
        plan.atMiddle.push_back({*ParameterOutputOf(chosen), chosen, pair});
    }
    // The run is split in two only when some route changes at the middle.
    plan.twoHalves = !plan.atMiddle.empty();
    std::vector<int> stable;  // outputs that carry one pair the whole run
    for (int output = 0; output < kBoardOutputs; ++output) {
        const int a = first[static_cast<std::size_t>(output)], b = second[static_cast<std::size_t>(output)];
        // An output with nothing played gets no listen.
        if (a < 0) continue;
        if (a == b) {
            plan.listens.push_back({output, a, Mark::Start, Mark::End});
            stable.push_back(output);
        } else {
            plan.listens.push_back({output, a, Mark::Start, Mark::Middle});
            plan.listens.push_back({output, b, Mark::Middle, Mark::End});
        }
    }
    // Record pairs are cabled only from stable outputs, so each one hears a single pair for the
    // whole run. When no output is stable, no cables are made. For example, with stable outputs
    // {0, 1, 4} and record inputs {0, 2}, input 0 hears output 0, and input 2 (r = 1) hears
    // stable[1] = 1.
    for (std::size_t r = 0; r < recordInputs.size() && !stable.empty(); ++r) {
        const int input = recordInputs[r];
        const bool own = std::find(stable.begin(), stable.end(), input) != stable.end();
        const int output = own ? input : stable[r % stable.size()];
        plan.cables.push_back({input, output, first[static_cast<std::size_t>(output)]});
    }
    return plan;
}

std::string DescribePlan(const SoakPlan& plan, const std::vector<std::string>& names) {
    // A negative or unnamed index falls back to "play pair N".
    const auto name = [&](int pair) {
        return pair >= 0 && static_cast<std::size_t>(pair) < names.size() ? names[static_cast<std::size_t>(pair)]
                                                                            : "play pair " + std::to_string(pair);
    };
    std::string text;
    for (const Listen& listen : plan.listens) {
        text += "output " + std::to_string(listen.output) + " carries " + name(listen.pair);
        // Only listens that cover part of the run get their window named.
        if (listen.from != Mark::Start || listen.to != Mark::End) {
            text += std::string(" from the ") + MarkName(listen.from) + " to the " + MarkName(listen.to);
        }
        text += "\n";
    }
    for (const Cable& cable : plan.cables) {
        text += "input " + std::to_string(cable.input) + " is cabled from output " + std::to_string(cable.output) +
                " (" + name(cable.pair) + ")\n";
    }
    for (const int pair : plan.unheard) text += name(pair) + " reaches no output\n";
    return text;
}

}  // namespace cvsoak
