// Hand-overs from the settings to pieces that are not here yet. The mixer parameter table loads and saves the
// mixer values itself (its load-all and save-all); until it is linked in, a card keeps its mixer defaults and no
// mixer value is written.
#include "driver/core/card_settings.h"

namespace corvelmk {

void LoadMixerValues(CardContext& context) { (void)context; }

NTSTATUS SaveMixerValues(CardContext& context) {
    (void)context;
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
