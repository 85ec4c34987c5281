/*
 * Builds the card's mixer parameter table, then registers the mixer request handlers; teardown
 * destroys the table.
 */
#include "driver/core/card_mixer_setup.h"

#include "driver/core/mixer_requests.h"
#include "driver/core/mixer_table.h"

namespace corvelmk {

BOOLEAN SetUpCardMixer(CardContext& context) {
    if (!SetUpMixerTable(context)) return FALSE;
    return NT_SUCCESS(RegisterMixerRequestHandlers(context)) ? TRUE : FALSE;
}

void TearDownCardMixer(CardContext& context) { DestroyMixerTable(context); }

}  // namespace corvelmk
