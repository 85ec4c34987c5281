// The mixer values of the card key go through the mixer parameter table's load-all and save-all, which ask each
// parameter's handler whether its value is kept elsewhere (the analog gain in the pair's volume word, the route
// in the output pair's "Source").
#include "driver/core/settings/card_settings.h"
#include "driver/core/mixer_table/mixer_table.h"

namespace corvelmk {

void LoadMixerValues(CardContext& context) {
    // A stored value the table refuses leaves that parameter at its default; the others still load.
    (void)LoadAllMixerValues(context);
}

NTSTATUS SaveMixerValues(CardContext& context, HANDLE cardKey) { return SaveAllMixerValues(context, cardKey); }

}  // namespace corvelmk
