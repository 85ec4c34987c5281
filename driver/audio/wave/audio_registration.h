// The card's wave filters offered to the audio stack.
#pragma once

#include "driver/core/context/card_instance.h"

namespace corvelmk {

// Registers the card's audio subdevices (CreateNewCardInstance step 7): the adapter power object, then one
// wave filter per pair index of each group. On failure the card's state code becomes kCardOutOfMemoryAudio or
// kCardSubdeviceFailed; filters registered before the failure stay registered.
NTSTATUS InitAudioAPIs(CardInstance& card);
// Takes the card's filters away before its records go (teardown): their open pins' streams close their pairs.
void ReleaseAudioAPIs(CardInstance& card);

}  // namespace corvelmk
