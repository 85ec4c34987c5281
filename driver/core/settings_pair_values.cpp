// Per-channel and mixer values come from the parameter store when each interface starts; until it exists the
// pairs keep their defaults, which is what a card with an empty registry gets as well.
#include "driver/core/card_seams.h"

namespace corvelmk {

void LoadGroupValues(CardContext& context, ChannelGroup& group) {
    (void)context;
    (void)group;
}

void LoadMixerValues(CardContext& context) { (void)context; }

}  // namespace corvelmk
