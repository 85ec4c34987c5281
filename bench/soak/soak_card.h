// A card's pairs as the soak names and places them: every play and record pair in the card's order, with its
// name and first channel, from the driver's table of channel groups (the same for every card of the family).
#pragma once

#include <string>
#include <vector>

namespace cvsoak {

struct SoakPair {
    std::string name;  // "Corvel MK 1-2"
    int channel = 0;   // its first channel; play pair k's is 2k, a record pair records input pair channel / 2
};

struct CardPairs {
    std::vector<SoakPair> play, record;
};

CardPairs PairsOfCard(int card);

}  // namespace cvsoak
