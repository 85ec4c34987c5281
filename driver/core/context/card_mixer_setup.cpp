/*
 * Sets up the card's mixer in a fixed order: the parameter table, then the engine, then the
 * request handlers.
 */
#include "driver/core/context/card_mixer_setup.h"

#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/control/mixer_requests.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/control/meter_requests.h"

namespace corvelmk {

BOOLEAN SetUpCardMixer(CardContext& context) {
    if (!SetUpMixerTable(context)) return FALSE;
    InitMixer(context);
    // Both registrations must succeed, and the meter handlers are not registered at all when the
    // mixer ones fail.
    return NT_SUCCESS(RegisterMixerRequestHandlers(context)) && NT_SUCCESS(RegisterMeterRequestHandlers(context))
               ? TRUE
               : FALSE;
}

void TearDownCardMixer(CardContext& context) { DestroyMixerTable(context); }

}  // namespace corvelmk
