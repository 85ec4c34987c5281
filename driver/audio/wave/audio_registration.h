// The card's wave filters offered to the audio stack.
#pragma once

#include "driver/core/context/card_instance.h"

namespace corvelmk {

// Registers the card's audio subdevices (CreateNewCardInstance step 7); may set the card's state code to
// kCardOutOfMemoryAudio or kCardSubdeviceFailed.
NTSTATUS InitAudioAPIs(CardInstance& card);

}  // namespace corvelmk
