// The per-channel values of a card's interfaces: loaded when each interface starts, saved with the card settings.
#include "driver/core/settings/settings_pair_values.h"

#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/core/settings/value_names.h"

namespace corvelmk {
namespace {

// Channel group 0 is the only group whose input pairs keep volume and mute.
constexpr LONG kAnalogGroup = 0;
constexpr ULONG kAnalogGainLeftRegister = 4;
constexpr ULONG kAnalogGainRightRegister = 5;

// Indexed by card number, channel group, direction (0 or 1) and pair index. The array is global,
// so it lives independently of any card context, and ResetPairSettings is what clears a card's
// row.
PairSettings g_pairSettings[kMaxCards][kChannelGroups][2][kMaxPairsPerDirection];
// Answers for a pair that is not part of a card's model; never read back by anyone.
PairSettings g_detachedPair;

// allowSrcUse starts at 1, so AES input pairs may use the converter until the working block says
// otherwise.
constexpr PairSettings kDefaultPairSettings{kDefaultPairVolume, kDefaultPairMute, kDefaultPairSource, 1};

ULONG LoadPairValue(const CardContext& context, const ChannelPair& pair, const char* item, ULONG current) {
    ValueName name;
    // A name that does not fit the ValueName keeps the current value, just as a missing registry
    // value would.
    return PairValueName(pair, item, name) ? ReadCardDword(context, name.text, current) : current;
}

NTSTATUS SavePairValue(HANDLE key, const ChannelPair& pair, const char* item, ULONG value) {
    ValueName name;
    // A name that does not fit is reported as a failure of the save.
    if (!PairValueName(pair, item, name)) return STATUS_BUFFER_TOO_SMALL;
    return SetDwordValue(key, name.text, value);
}

// Only the first failing status is kept. Later failures do not overwrite it, and successes never
// clear it.
void KeepFirstFailure(NTSTATUS& first, NTSTATUS status) {
    if (NT_SUCCESS(first) && !NT_SUCCESS(status)) first = status;
}

}  // namespace

PairSettings& SettingsOfPair(const ChannelPair& pair) {
    // Any missing card or group, or any out-of-range index, falls to the detached settings. These
    // are reset to defaults on every such call, so writes to them never persist.
    const LONG card = pair.card != nullptr ? pair.card->cardNumber : -1;
    const LONG group = pair.group != nullptr ? pair.group->index : -1;
    if (card < 0 || card >= kMaxCards || group < 0 || group >= kChannelGroups || pair.direction < 0 ||
        pair.direction > 1 || pair.index < 0 || pair.index >= kMaxPairsPerDirection) {
        g_detachedPair = kDefaultPairSettings;
        return g_detachedPair;
    }
    return g_pairSettings[card][group][pair.direction][pair.index];
}

void ResetPairSettings(const CardContext& context) {
    if (context.cardNumber < 0 || context.cardNumber >= kMaxCards) return;
    for (auto& group : g_pairSettings[context.cardNumber]) {
        for (auto& direction : group) {
            for (PairSettings& settings : direction) settings = kDefaultPairSettings;
        }
    }
}

int SendAnalogInputGain(CardContext& context, const ChannelPair& pair) {
    const PairSettings& settings = SettingsOfPair(pair);
    struct Side {
        ULONG reg;
        ULONG volumeHalf;
        ULONG muteHalf;
    };
    // Example: volume 0x80008000 gives a half of 0x8000 on each side, and (0x8000 >> 8) & 0xFF =
    // 0x80 is the byte sent.
    const Side sides[] = {
        {kAnalogGainLeftRegister, settings.volume & 0xFFFF, settings.mute & 0xFFFF},
        {kAnalogGainRightRegister, settings.volume >> 16, settings.mute >> 16},
    };
    for (const Side& side : sides) {
        // A muted side sends nothing, so the converter keeps its previous gain for that side.
        if (side.muteHalf != 0) continue;
        const int result = SendSerialFrame(context, kChipSelect4, side.reg, (side.volumeHalf >> 8) & 0xFF);
        // The first failing frame ends the call, so a failure on the left side means the right
        // side is not sent.
        if (result != kCardGood) return result;
    }
    return kCardGood;
}

void LoadGroupValues(CardContext& context, ChannelGroup& group) {
    // From here on a source change gives back the clock use of the pair's previous source.
    group.valuesLoaded = 1;
    if (group.index == kAnalogGroup) {
        for (LONG i = 0; i < group.recordCount; ++i) {
            ChannelPair* pair = group.record[i];
            if (pair == nullptr) continue;
            PairSettings& settings = SettingsOfPair(*pair);
            // Each read passes the in-memory value as its default, so a missing registry value
            // keeps what is already there.
            settings.volume = LoadPairValue(context, *pair, kPairItemVolume, settings.volume);
            settings.mute = LoadPairValue(context, *pair, kPairItemMute, settings.mute);
            // A converter that does not answer leaves the gain where the hardware start put it.
            SendAnalogInputGain(context, *pair);
        }
    }
    for (LONG i = 0; i < group.playCount; ++i) {
        ChannelPair* pair = group.play[i];
        if (pair == nullptr) continue;
        PairSettings& settings = SettingsOfPair(*pair);
        // The current source is kept so it can be reapplied when SetOutputSource refuses the
        // stored one.
        const LONG current = settings.source;
        const auto stored =
            static_cast<LONG>(LoadPairValue(context, *pair, kPairItemSource, static_cast<ULONG>(current)));
        // The source routes the pair's output; a stored source it refuses leaves the current one applied.
        if (ParameterOutputOf(*pair) >= 0) {
            if (SetOutputSource(*pair, stored) != kCardGood) (void)SetOutputSource(*pair, current);
        } else {
            // A pair for which ParameterOutputOf gives a negative number only records the stored
            // source; SetOutputSource is not called.
            settings.source = stored;
        }
        if (group.index == kAesGroup) {
            // Only bit 0 of the stored value is kept, and every output pair of the group reads the
            // same value name.
            pair->formatBit = static_cast<LONG>(
                ReadCardDword(context, kAesFormatValueName, static_cast<ULONG>(pair->formatBit)) & 1);
        }
    }
}

NTSTATUS SavePairValues(const CardContext& context, HANDLE cardKey) {
    NTSTATUS first = STATUS_SUCCESS;
    // Each write's failure is recorded through KeepFirstFailure, but the loops carry on through
    // every group and pair.
    for (const ChannelGroup& group : context.groups) {
        if (group.index == kAnalogGroup) {
            for (LONG i = 0; i < group.recordCount; ++i) {
                const ChannelPair* pair = group.record[i];
                if (pair == nullptr) continue;
                const PairSettings& settings = SettingsOfPair(*pair);
                KeepFirstFailure(first, SavePairValue(cardKey, *pair, kPairItemVolume, settings.volume));
                KeepFirstFailure(first, SavePairValue(cardKey, *pair, kPairItemMute, settings.mute));
            }
        }
        for (LONG i = 0; i < group.playCount; ++i) {
            const ChannelPair* pair = group.play[i];
            if (pair == nullptr) continue;
            KeepFirstFailure(first, SavePairValue(cardKey, *pair, kPairItemSource,
                                                  static_cast<ULONG>(SettingsOfPair(*pair).source)));
        }
        // One AES format value is saved for the group, taken from its first output pair. Loading
        // then sets that value on every output pair.
        if (group.index == kAesGroup && group.playCount > 0 && group.play[0] != nullptr) {
            KeepFirstFailure(first,
                             SetDwordValue(cardKey, kAesFormatValueName, static_cast<ULONG>(group.play[0]->formatBit)));
        }
    }
    return first;
}

}  // namespace corvelmk
