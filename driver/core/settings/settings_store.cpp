// The card's configuration block: one stored block per card number (settings follow the card number, not the
// physical board), loaded from the card key at every start, applied to the card, and saved while the card runs.
#include "driver/audio/clock/clock_section.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/audio_model/clock_sources.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/core/settings/value_names.h"
#include "shared/config_ranges.h"

namespace corvelmk {
namespace {

cvwire::ConfigBlock g_defaultBlock;
cvwire::ConfigBlock g_cardBlocks[kMaxCards];

bool IsLoaded(const cvwire::ConfigField& field) { return field.store != cvwire::ConfigStore::kNone; }
// "AcceptAnyRevId" and "DmaLoopback" are the user's switches: read, never written back.
bool IsSaved(const cvwire::ConfigField& field) { return field.store == cvwire::ConfigStore::kRegistry; }

BOOLEAN FieldValueName(const cvwire::ConfigField& field, ValueName& name) {
    return AsciiValueName(field.name.data(), static_cast<ULONG>(field.name.size()), name);
}

const UNICODE_STRING* CardKeyPathOf(const CardContext& context) {
    const CardInstance* card = context.card;
    if (card == nullptr || card->cardKeyPath.Buffer == nullptr || card->cardKeyPath.Length == 0) return nullptr;
    return &card->cardKeyPath;
}

void KeepFirstFailure(NTSTATUS& first, NTSTATUS status) {
    if (NT_SUCCESS(first) && !NT_SUCCESS(status)) first = status;
}

void ApplyAllowSrcUse(CardContext& context) {
    ChannelGroup& aes = context.groups[1];
    for (LONG i = 0; i < aes.recordCount && i < static_cast<LONG>(cvwire::cfg::kAllowSrcUse.size()); ++i) {
        if (aes.record[i] == nullptr) continue;
        SettingsOfPair(*aes.record[i]).allowSrcUse =
            context.workingBlock.flag(cvwire::cfg::kAllowSrcUse[static_cast<size_t>(i)]) ? 1 : 0;
    }
}

}  // namespace

void BuildDefaultConfigBlock() { g_defaultBlock = cvwire::ConfigBlock::Defaults(); }

const cvwire::ConfigBlock& DefaultConfigBlock() { return g_defaultBlock; }

void InitCardSettings(CardContext& context) {
    cvwire::ConfigBlock& stored = g_cardBlocks[context.cardNumber];
    stored = g_defaultBlock;
    const BoardIdentity& identity = *context.identity;
    stored.set(cvwire::cfg::kBoardVendor, identity.vendor);
    stored.set(cvwire::cfg::kBoardDevice, identity.device);
    stored.set(cvwire::cfg::kBoardRevision, identity.revision);
    stored.set(cvwire::cfg::kBoardBuild, identity.build);
    stored.set(cvwire::cfg::kEdition, identity.edition);
    context.storedBlock = &stored;
    context.workingBlock = stored;
    ResetPairSettings(context);
}

ULONG ReadCardDword(const CardContext& context, PCWSTR name, ULONG defaultValue) {
    const UNICODE_STRING* path = CardKeyPathOf(context);
    return path != nullptr ? QueryDwordValue(path, name, defaultValue) : defaultValue;
}

NTSTATUS OpenCardKey(const CardContext& context, HANDLE* key) {
    const UNICODE_STRING* path = CardKeyPathOf(context);
    if (path == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return OpenKey(path, key);
}

NTSTATUS WriteCardDword(const CardContext& context, PCWSTR name, ULONG value) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenCardKey(context, &key);
    if (!NT_SUCCESS(status)) return status;
    status = SetDwordValue(key, name, value);
    ZwClose(key);
    return status;
}

void LoadCardSettings(CardContext& context) {
    // One open of the card key for every field; a key that cannot be opened leaves the defaults.
    HANDLE key = nullptr;
    if (!NT_SUCCESS(OpenCardKey(context, &key))) key = nullptr;
    for (const cvwire::ConfigField& field : cvwire::kConfigFields) {
        ValueName name;
        if (!IsLoaded(field) || !FieldValueName(field, name)) continue;
        const ULONG value = QueryDwordValueOf(key, name.text, context.workingBlock.get(field));
        // A block size of no DMA block leaves the card without interrupts, so it could never start again to be
        // set right: such a stored value counts as missing.
        if (field.offset == cvwire::cfg::kDmaNumBlocks.offset && (value & cvwire::kDmaNumBlocksMask) == 0) continue;
        context.workingBlock.set(field, field.normalized(value));
    }
    if (key != nullptr) ZwClose(key);
}

void ApplyCardSettings(CardContext& context) {
    const cvwire::ConfigBlock& block = context.workingBlock;
    if (context.storedBlock != nullptr) *context.storedBlock = block;
    context.acceptAnyRevId = block.flag(cvwire::cfg::kAcceptAnyRevId) ? 1 : 0;
    context.dmaLoopback = block.flag(cvwire::cfg::kDmaLoopback) ? 1 : 0;
    context.contextWord = block.get(cvwire::cfg::kCardContextWord);
    context.dmaNumBlocks = block.get(cvwire::cfg::kDmaNumBlocks);
    ApplyAllowSrcUse(context);
    SetWordClockSettings(context, block.get(cvwire::cfg::kWcTerm), block.get(cvwire::cfg::kWcMode));
    ApplyClockConfiguration(context);
    if (CardSettingsSavable(context)) SaveCardSettings(context);
}

void ApplyConfigBlock(CardContext& context, const cvwire::ConfigBlock& block) {
    cvwire::ConfigBlock accepted = block;
    // What the board is was found by the identification; a block cannot change it.
    for (const cvwire::ConfigField* field : {&cvwire::cfg::kBoardVendor, &cvwire::cfg::kBoardDevice,
                                              &cvwire::cfg::kBoardRevision, &cvwire::cfg::kBoardBuild,
                                              &cvwire::cfg::kEdition}) {
        accepted.set(*field, context.workingBlock.get(*field));
    }
    // The panel writes -1 for a set flag; the driver keeps 0 or 1.
    for (const cvwire::ConfigField& field : cvwire::kConfigFields) accepted.set(field, field.normalized(accepted.get(field)));
    context.workingBlock = accepted;
    ApplyCardSettings(context);
}

BOOLEAN CardSettingsSavable(const CardContext& context) {
    return context.hardwareGood != 0 && context.stateCode == kCardGood ? TRUE : FALSE;
}

NTSTATUS SaveCardSettings(CardContext& context) {
    if (!CardSettingsSavable(context)) return STATUS_INVALID_DEVICE_STATE;
    HANDLE key = nullptr;
    NTSTATUS first = OpenCardKey(context, &key);
    if (!NT_SUCCESS(first)) return first;
    // Each value is attempted; one that fails does not stop the others.
    for (const cvwire::ConfigField& field : cvwire::kConfigFields) {
        ValueName name;
        if (!IsSaved(field) || !FieldValueName(field, name)) continue;
        KeepFirstFailure(first, SetDwordValue(key, name.text, context.workingBlock.get(field)));
    }
    KeepFirstFailure(first, SavePairValues(context, key));
    KeepFirstFailure(first, SaveMixerValues(context, key));
    ZwClose(key);
    return first;
}

}  // namespace corvelmk
