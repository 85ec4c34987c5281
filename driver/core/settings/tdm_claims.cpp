// The claim records of TDM channels, the start's clean-up of stale ones, the teardown's release, and the
// run-time ownership with the claim mask in register 0xC0.
#include "driver/core/settings/tdm_claims.h"

#include "driver/core/context/card_instance.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/settings/registry_keys.h"

namespace corvelmk {
namespace {

// Claim records live machine-wide under this key, one subkey per channel, so each card sees the
// claims written by every other card.
constexpr WCHAR kTdmKeyPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm";
// Channel n's record is this prefix followed by n in decimal, for example usage-chn3.
constexpr WCHAR kClaimKeyPrefix[] = u"\\usage-chn";
constexpr WCHAR kProductValue[] = u"Product";
constexpr WCHAR kCardNumberValue[] = u"CardNumber";
// The start clears this card's own records of the first four channels.
constexpr ULONG kStaleChannels = 4;
// The path buffer holds 127 characters and a terminator, which is enough for the TDM key, the
// prefix and a ten-digit channel number.
constexpr USHORT kPathChars = 128;
// The product buffer holds 64 characters, and QueryValue's answer buffer is sized to match.
constexpr ULONG kProductChars = 64;
// Register 0xC4 bit 2: this card drives the SyncBus.
constexpr ULONG kBusFlagSyncBusMaster = 1u << 2;

// `string` points into `buffer`, so a KeyPath must be used where it was built and not copied
// afterwards.
struct KeyPath {
    WCHAR buffer[kPathChars];
    UNICODE_STRING string;
};

bool BuildTdmPath(KeyPath& path) {
    // The counted maximum stops one character short of the buffer, so the zeroed last character
    // always terminates the path.
    path.string = UNICODE_STRING{0, static_cast<USHORT>(sizeof(path.buffer) - sizeof(WCHAR)), path.buffer};
    RtlZeroMemory(path.buffer, sizeof(path.buffer));
    return NT_SUCCESS(RtlAppendUnicodeToString(&path.string, kTdmKeyPath));
}

bool BuildClaimPath(ULONG channel, KeyPath& path) {
    if (!BuildTdmPath(path) || !NT_SUCCESS(RtlAppendUnicodeToString(&path.string, kClaimKeyPrefix))) return false;
    return NT_SUCCESS(AppendNumberToKeyPath(path.string, channel));
}

enum class ValueRead { Ok, TooLong, Unreadable };

// Gives Ok with the data copied, TooLong when the type is right but the data exceeds `size`, and
// Unreadable when the value is missing or of another type.
ValueRead QueryValue(HANDLE key, PCWSTR name, ULONG type, PVOID data, ULONG size, ULONG& length) {
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + kProductChars * sizeof(WCHAR)];
    } answer{};
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG result = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &answer, sizeof(answer), &result);
    // On overflow the fixed part of the answer is still filled in, so the type can be checked. A
    // string of the right type that is too long gives TooLong.
    if (status == STATUS_BUFFER_OVERFLOW) return answer.info.Type == type ? ValueRead::TooLong : ValueRead::Unreadable;
    if (!NT_SUCCESS(status) || answer.info.Type != type) return ValueRead::Unreadable;
    // Data that fits the answer buffer but not the caller's buffer is TooLong as well. For the
    // card number, a REG_DWORD longer than four bytes lands here.
    if (answer.info.DataLength > size) return ValueRead::TooLong;
    RtlCopyMemory(data, answer.info.Data, answer.info.DataLength);
    length = answer.info.DataLength;
    return ValueRead::Ok;
}

bool ProductMatches(const WCHAR* product, ULONG bytes, PCWSTR displayName) {
    if (displayName == nullptr) return false;
    ULONG chars = bytes / sizeof(WCHAR);
    while (chars > 0 && product[chars - 1] == 0) --chars;  // the stored terminator
    ULONG i = 0;
    for (; i < chars; ++i) {
        if (displayName[i] == 0 || displayName[i] != product[i]) return false;
    }
    // The display name must end exactly where the product ends, so a product "AB" does not match a
    // display name "ABC".
    return displayName[i] == 0;
}

PCWSTR DisplayNameOf(const CardContext& context) {
    return context.identity != nullptr ? context.identity->displayName : nullptr;
}

// Checks the record of `channel` and, with `deleteOwn`, deletes it when it is this card's.
int CheckRecord(const CardContext& context, ULONG channel, bool deleteOwn, BOOLEAN& owned) {
    owned = FALSE;
    if (channel >= kTdmChannelCount) return kTdmClaimBadChannel;
    KeyPath path;
    if (!BuildClaimPath(channel, path)) return kTdmClaimWriteFailed;
    HANDLE key = nullptr;
    const NTSTATUS openStatus = OpenKey(&path.string, &key);
    // No record, or no TDM key at all, means the channel is free.
    if (openStatus == STATUS_OBJECT_NAME_NOT_FOUND || openStatus == STATUS_OBJECT_PATH_NOT_FOUND) {
        return kTdmClaimDone;
    }
    if (!NT_SUCCESS(openStatus)) return kTdmClaimKeyFailed;

    WCHAR product[kProductChars];
    ULONG productBytes = 0;
    ULONG cardNumber = 0;
    ULONG numberBytes = 0;
    // A product name too long for this buffer is readable, but it is not this card's.
    const ValueRead productRead = QueryValue(key, kProductValue, REG_SZ, product, sizeof(product), productBytes);
    const ValueRead numberRead =
        QueryValue(key, kCardNumberValue, REG_DWORD, &cardNumber, sizeof(cardNumber), numberBytes);
    // A record is readable when its card number is a four-byte DWORD and its product is a string,
    // even a string too long for the buffer.
    const bool readable = productRead != ValueRead::Unreadable && numberRead == ValueRead::Ok &&
                          numberBytes == sizeof(ULONG);
    // A readable record that is not this card's is left in place and reported as another card's.
    int result = kTdmClaimOtherCard;
    if (!readable) {
        // A record nobody can read belongs to nobody.
        result = NT_SUCCESS(ZwDeleteKey(key)) ? kTdmClaimDone : kTdmClaimKeyFailed;
    } else if (productRead == ValueRead::Ok && ProductMatches(product, productBytes, DisplayNameOf(context)) &&
               static_cast<LONG>(cardNumber) == context.cardNumber) {
        owned = TRUE;
        result = kTdmClaimDone;
        // With deleteOwn set, a failed delete turns the result into a key failure, but owned stays
        // TRUE.
        if (deleteOwn && !NT_SUCCESS(ZwDeleteKey(key))) result = kTdmClaimKeyFailed;
    }
    ZwClose(key);
    return result;
}

NTSTATUS CreateKeyAt(KeyPath& path, HANDLE& key) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    return ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
}

}  // namespace

// Only checks the record. Note that CheckRecord still deletes an unreadable record here and
// reports the channel as free.
int CheckTdmClaim(const CardContext& context, ULONG channel, BOOLEAN& owned) {
    return CheckRecord(context, channel, false, owned);
}

int WriteTdmClaim(const CardContext& context, ULONG channel) {
    if (channel >= kTdmChannelCount) return kTdmClaimBadChannel;
    KeyPath path;
    if (!BuildClaimPath(channel, path)) return kTdmClaimWriteFailed;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(CreateKeyAt(path, key))) {
        // The first claim on this machine: the parent key comes first.
        KeyPath parentPath;
        HANDLE parent = nullptr;
        if (!BuildTdmPath(parentPath) || !NT_SUCCESS(CreateKeyAt(parentPath, parent))) return kTdmClaimKeyFailed;
        ZwClose(parent);
        if (!NT_SUCCESS(CreateKeyAt(path, key))) return kTdmClaimKeyFailed;
    }
    // The product is written before the card number, and && stops at the first failure. A record
    // left without a card number is later read as unreadable and deleted.
    const bool written = NT_SUCCESS(SetStringValue(key, kProductValue, DisplayNameOf(context))) &&
                         NT_SUCCESS(SetDwordValue(key, kCardNumberValue, static_cast<ULONG>(context.cardNumber)));
    ZwClose(key);
    return written ? kTdmClaimDone : kTdmClaimWriteFailed;
}

int ReleaseTdmClaim(const CardContext& context, ULONG channel) {
    BOOLEAN owned = FALSE;
    const int result = CheckRecord(context, channel, true, owned);
    // Another card's record is not this card's to delete, so releasing the channel still succeeds.
    return result == kTdmClaimOtherCard ? kTdmClaimDone : result;
}

int ClaimTdmChannel(CardContext& context, ULONG channel) {
    if (channel >= kTdmChannelCount) return kTdmClaimBadChannel;
    const ULONG bit = 1u << channel;
    // A channel already in this card's mask is neither checked nor written again.
    if ((context.tdmClaimMask & bit) != 0) return kTdmClaimDone;
    BOOLEAN owned = FALSE;
    const int check = CheckTdmClaim(context, channel, owned);
    // Another card's claim, a bad channel or a key failure stops the claim before anything
    // changes.
    if (check != kTdmClaimDone) return check;
    // When the card must drive the SyncBus, the flag is set in both blocks and in the bus-flag
    // register. The rate check below is then skipped.
    if (TdmClaimNeedsSyncBusMaster(context)) {
        context.workingBlock.set(cvwire::cfg::kSyncBusMaster, 1);
        if (context.storedBlock != nullptr) context.storedBlock->set(cvwire::cfg::kSyncBusMaster, 1);
        WriteRegisterSlot(context, kSlotBusFlags, RegisterSlotShadow(context, kSlotBusFlags) | kBusFlagSyncBusMaster);
    }
    // Without SyncBus mastership, the TDM output must already run at the card's current rate.
    if (!context.workingBlock.flag(cvwire::cfg::kSyncBusMaster) && !TdmOutputRunsAtCurrentRate(context)) {
        return kTdmClaimRateUnsupported;
    }
    // The record is written before the mask and register change, so a failed write leaves the
    // hardware unclaimed.
    const int written = WriteTdmClaim(context, channel);
    if (written != kTdmClaimDone) return written;
    context.tdmClaimMask |= bit;
    // The register receives the whole mask, one bit per channel: claiming channel 2 after channel
    // 0 writes binary 101.
    WriteRegisterSlot(context, kSlotTdmClaim, context.tdmClaimMask);
    return kTdmClaimDone;
}

int ReleaseTdmChannel(CardContext& context, ULONG channel) {
    if (channel >= kTdmChannelCount) return kTdmClaimBadChannel;
    const ULONG bit = 1u << channel;
    if ((context.tdmClaimMask & bit) == 0) return kTdmClaimDone;
    // The mask and register are cleared before the record is released, and the TDM output stops
    // once no bit of kTdmOutputChannels remains.
    context.tdmClaimMask &= ~bit;
    WriteRegisterSlot(context, kSlotTdmClaim, context.tdmClaimMask);
    if ((context.tdmClaimMask & kTdmOutputChannels) == 0) StopTdmOutput(context);
    // The mask bit stays cleared even if deleting the record fails; the record result is what is
    // returned.
    return ReleaseTdmClaim(context, channel);
}

void ReleaseStaleTdmClaims(CardContext& context) {
    // A record that cannot be deleted stays; the card can still start, and the claim check reports it later.
    for (ULONG channel = 0; channel < kStaleChannels; ++channel) {
        BOOLEAN owned = FALSE;
        // CheckRecord also deletes unreadable records, so this clean-up removes those as well as
        // this card's own.
        CheckRecord(context, channel, true, owned);
    }
}

void ReleaseAllTdmClaims(CardContext& context) {
    // Each channel is attempted; a record that cannot be deleted is found by the next start's clean-up.
    for (ULONG channel = 0; channel < kTdmChannelCount; ++channel) ReleaseTdmChannel(context, channel);
}

}  // namespace corvelmk
