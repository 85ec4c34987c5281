/*
 * Builds a card's play and record pair lists from the driver's channel-group table, naming each
 * pair with the driver's own formatter.
 */
#include "bench/soak/soak_card.h"

#include "driver/core/audio_model/channel_groups.h"

namespace cvsoak {

CardPairs PairsOfCard(int card) {
    CardPairs pairs;
    for (const corvelmk::ChannelGroupTableRow& row : corvelmk::ChannelGroupTable) {
        const auto add = [&](std::vector<SoakPair>& list, LONG count) {
            for (LONG i = 0; i < count; ++i) {
                // Pairs in a row step by two channels from its base: base 4 gives 4, 6 and 8.
                const LONG channel = row.channelBase + 2 * i;
                CHAR name[corvelmk::kPairNameChars] = {};
                corvelmk::FormatPairName(card, channel, name);
                list.push_back({name, static_cast<int>(channel)});
            }
        };
        add(pairs.record, row.recordPairs);
        add(pairs.play, row.playPairs);
    }
    return pairs;
}

}  // namespace cvsoak
