// The card's settings as far as the hardware start needs them: the stored configuration block per card number,
// the working copy, and the few registry values the start-up reads ("AcceptAnyRevId", "DmaNumBlocks",
// "DmaLoopback"). The full parameter store (every value of the block, per-channel and mixer values, saving)
// builds on these routines.
#pragma once

#include "driver/core/card_context.h"

namespace corvelmk {

// The default block, built at driver entry.
void BuildDefaultConfigBlock();
const cvwire::ConfigBlock& DefaultConfigBlock();

// Card n's stored block starts from the default block with the board identity in its first 20 bytes; the
// working copy is taken from it.
void InitCardSettings(CardContext& context);
// Reads the card's registry values into the working copy (defaults where a value is missing or unreadable).
void LoadCardSettings(CardContext& context);
// Copies the working copy into the stored block and the context's fields.
void ApplyCardSettings(CardContext& context);
// Saves the card's settings to its card key (called for a running card at destruction).
void SaveCardSettings(CardContext& context);

// A REG_DWORD of the card key, or `defaultValue` when it is missing, of another type or cannot be read.
ULONG ReadCardValue(const CardContext& context, PCWSTR name, ULONG defaultValue);

}  // namespace corvelmk
