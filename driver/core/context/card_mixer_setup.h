// The card context's hand-over to the mixer at construction (step 7) and destruction: the mixer parameter table
// with its request handlers and the meter block's, and the mixer engine.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;

// Sets up the card's mixer parameter table and registers its and the meter block's request handlers. FALSE on failure; what was set
// up stays for TearDownCardMixer (the handlers go with the context's other handlers).
BOOLEAN SetUpCardMixer(CardContext& context);
// Frees what SetUpCardMixer made; safe when it made nothing.
void TearDownCardMixer(CardContext& context);

}  // namespace corvelmk
