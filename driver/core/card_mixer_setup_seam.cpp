// The mixer parameter table comes with its own piece of the driver; until the card context can reach it the
// card is built without one, and the mixer's requests find no handler.
#include "driver/core/card_mixer_setup.h"

namespace corvelmk {

BOOLEAN SetUpCardMixer(CardContext& context) {
    (void)context;
    return TRUE;
}

void TearDownCardMixer(CardContext& context) { (void)context; }

}  // namespace corvelmk
