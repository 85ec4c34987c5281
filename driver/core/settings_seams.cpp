// Hand-overs from the settings to pieces that are not here yet. The mixer parameter table loads and saves the
// mixer values itself (its load-all and save-all); until it is linked in, a card keeps its mixer defaults and no
// mixer value is written. The word-clock source takes "WcTerm" and "WcMode" from the working copy when it is
// built; a later change of the block reaches it once the clock section takes this hand-over.
#include "driver/core/card_settings.h"

namespace corvelmk {

void LoadMixerValues(CardContext& context) { (void)context; }

NTSTATUS SaveMixerValues(CardContext& context) {
    (void)context;
    return STATUS_SUCCESS;
}

void ApplyWordClockSettings(CardContext& context) { (void)context; }

}  // namespace corvelmk
