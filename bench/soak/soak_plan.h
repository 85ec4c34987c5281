// Which board output carries which play pair during a soak run, and where the record pairs' inputs are cabled
// from, so that every pair played is heard on an output and every record pair records numbered frames.
//
// The card's facts the plan works with: play pair k (in the card's order) plays playback channels 2k and 2k + 1,
// which board output k carries when the output's route names source k. The driver's mixer parameters route only
// six of the eight outputs (its mixer outputs 0-5 are board outputs 0, 1 and 4-7), each from its own play pair
// by default; board outputs 2 and 3 are never routed, so play pairs 2 and 3 ("5-6", "7-8" of card 0) are heard
// only through an output whose route a user sets to them. A run hears them on the routable outputs whose own
// pairs are not played; when every such output is taken (seven or eight pairs played), the run has two halves,
// and in the second the highest outputs carry pairs 2 and 3 instead of their own.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace cvsoak {

// Board outputs the driver's mixer parameters "Out_Route" 0-5 reach, by parameter output.
constexpr std::array<int, 6> kRoutableOutputs = {0, 1, 4, 5, 6, 7};
constexpr int kBoardOutputs = 8;

// Where in the run a listen begins or ends.
enum class Mark { Start, Middle, End };

struct Listen {
    int output = 0;  // board output
    int pair = 0;    // play pair index in the card's order
    Mark from = Mark::Start, to = Mark::End;
};

struct RouteChange {
    int parameterOutput = 0;  // the mixer parameter's output channel (0-5)
    int output = 0;           // the board output it is
    int source = 0;           // the play pair whose channels it carries (its source number)
};

struct Cable {
    int input = 0;   // hardware input pair
    int output = 0;  // board output it hears
    int pair = 0;    // the play pair that output carries the whole run
};

struct SoakPlan {
    bool twoHalves = false;
    std::vector<RouteChange> atStart, atMiddle;
    std::vector<Listen> listens;
    std::vector<Cable> cables;     // one per record pair, in the order given
    std::vector<int> unheard;      // play pairs no output carries (never, unless the card changes)
};

// `played`: play pair indexes (0-7) of the pairs played; `recordInputs`: the hardware input pair each record pair
// records (its first channel / 2), in the order the record pairs are run.
SoakPlan PlanSoak(const std::vector<int>& played, const std::vector<int>& recordInputs);

// "output 7 carries Corvel MK 5-6 from the middle to the end" and the like, for the run's report; `names` gives the
// play pairs' names by index ("play pair N" for one it does not name).
std::string DescribePlan(const SoakPlan& plan, const std::vector<std::string>& names = {});

}  // namespace cvsoak
