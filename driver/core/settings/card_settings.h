// The card's persistent settings: the stored configuration block per card number and the working copy, loaded
// from the card key at every start (so settings follow the card number, not the physical board), applied to the
// card, and saved back for a running card. Every call is PASSIVE_LEVEL, under the configuration mutex or in the
// PnP start and teardown.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// The default block, built at driver entry.
void BuildDefaultConfigBlock();
const cvwire::ConfigBlock& DefaultConfigBlock();

// Card n's stored block starts from the default block with the board identity in its first 20 bytes; the
// working copy is taken from it. The card's per-pair settings start from their defaults.
void InitCardSettings(CardContext& context);
// Reads every registry value of the block into the working copy: a missing or unreadable value keeps the
// default, a stored bool becomes 0 or 1.
void LoadCardSettings(CardContext& context);
// Applies the working copy: copies it into the stored block, sets the context's switches ("AcceptAnyRevId",
// "DmaLoopback", word 0x190, "DmaNumBlocks"), the AES input pairs' "AllowSrcUse" and the word clock's "WcTerm"
// and "WcMode"; a running card then saves its settings.
void ApplyCardSettings(CardContext& context);
// A block from the control panel: it becomes the working copy (the board identity words stay the card's own)
// and is applied.
void ApplyConfigBlock(CardContext& context, const cvwire::ConfigBlock& block);
// Whether the card runs: its hardware is good and its state code is 1. Only such a card saves its settings.
BOOLEAN CardSettingsSavable(const CardContext& context);
// Writes every saved value of the block (not "AcceptAnyRevId" and "DmaLoopback", which belong to the user), the
// per-channel values of all four interfaces and the mixer values to the card key. Does nothing for a card that
// does not run (STATUS_INVALID_DEVICE_STATE). Every value is attempted; the first failure is returned.
NTSTATUS SaveCardSettings(CardContext& context);

// A REG_DWORD of the card key, or `defaultValue` when it is missing, of another type or cannot be read.
ULONG ReadCardDword(const CardContext& context, PCWSTR name, ULONG defaultValue);
// Writes a REG_DWORD (4 bytes) into the card key.
NTSTATUS WriteCardDword(const CardContext& context, PCWSTR name, ULONG value);
// Opens the card's key for a run of writes; the caller closes it.
NTSTATUS OpenCardKey(const CardContext& context, HANDLE* key);

// The mixer values of the card key, by the mixer parameter table's load-all and save-all.
void LoadMixerValues(CardContext& context);
NTSTATUS SaveMixerValues(CardContext& context, HANDLE cardKey);

}  // namespace corvelmk
