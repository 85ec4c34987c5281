// TDM channel claim records: one machine-wide key per claimed channel, naming the claiming card by display name
// and card number. The start of a card clears its own stale records of channels 0-3 (and any unreadable one);
// the teardown releases what the card still claims. Claiming at run time comes with the command protocol.
#include "driver/core/card_instance.h"
#include "driver/core/card_seams.h"

namespace corvelmk {
namespace {

constexpr WCHAR kTdmKeyPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm\\usage-chn";
constexpr ULONG kStaleChannels = 4;
constexpr ULONG kTdmChannels = 32;
constexpr USHORT kPathChars = 128;
constexpr ULONG kProductChars = 64;

enum class ClaimOwner { None, This, Other, Failed };

bool BuildClaimPath(ULONG channel, WCHAR (&buffer)[kPathChars], UNICODE_STRING& path) {
    path.Buffer = buffer;
    path.Length = 0;
    path.MaximumLength = sizeof(buffer);
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&path, kTdmKeyPath))) return false;
    WCHAR digits[12];
    UNICODE_STRING number{0, sizeof(digits), digits};
    if (!NT_SUCCESS(RtlIntegerToUnicodeString(channel, 10, &number))) return false;
    return NT_SUCCESS(RtlAppendUnicodeStringToString(&path, &number));
}

enum class ValueRead { Ok, TooLong, Unreadable };

ValueRead QueryValue(HANDLE key, PCWSTR name, ULONG type, PVOID data, ULONG size, ULONG& length) {
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + kProductChars * sizeof(WCHAR)];
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG result = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &result);
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (status == STATUS_BUFFER_OVERFLOW) return info->Type == type ? ValueRead::TooLong : ValueRead::Unreadable;
    if (!NT_SUCCESS(status) || info->Type != type) return ValueRead::Unreadable;
    if (info->DataLength > size) return ValueRead::TooLong;
    RtlCopyMemory(data, info->Data, info->DataLength);
    length = info->DataLength;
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
    return displayName[i] == 0;
}

// Checks the record of `channel`; an unreadable record is deleted and counts as free.
ClaimOwner CheckAndDeleteOwn(const CardContext& context, ULONG channel, bool deleteOwn) {
    WCHAR buffer[kPathChars];
    UNICODE_STRING path;
    if (!BuildClaimPath(channel, buffer, path)) return ClaimOwner::Failed;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return ClaimOwner::None;

    WCHAR product[kProductChars];
    ULONG productBytes = 0;
    ULONG cardNumber = 0;
    ULONG numberBytes = 0;
    // A product name too long for this buffer is readable, but it is not this card's.
    const ValueRead productRead = QueryValue(key, u"Product", REG_SZ, product, sizeof(product), productBytes);
    const ValueRead numberRead =
        QueryValue(key, u"CardNumber", REG_DWORD, &cardNumber, sizeof(cardNumber), numberBytes);
    const bool readable = productRead != ValueRead::Unreadable && numberRead == ValueRead::Ok &&
                          numberBytes == sizeof(ULONG);
    ClaimOwner owner = ClaimOwner::Other;
    if (!readable) {
        owner = NT_SUCCESS(ZwDeleteKey(key)) ? ClaimOwner::None : ClaimOwner::Failed;
    } else if (productRead == ValueRead::Ok && ProductMatches(product, productBytes, context.identity->displayName) &&
               static_cast<LONG>(cardNumber) == context.cardNumber) {
        owner = ClaimOwner::This;
        if (deleteOwn && !NT_SUCCESS(ZwDeleteKey(key))) owner = ClaimOwner::Failed;
    }
    ZwClose(key);
    return owner;
}

}  // namespace

void ReleaseStaleTdmClaims(CardContext& context) {
    // A record that cannot be deleted stays; the card can still start, and the claim check reports it later.
    for (ULONG channel = 0; channel < kStaleChannels; ++channel) CheckAndDeleteOwn(context, channel, true);
}

void ReleaseAllTdmClaims(CardContext& context) {
    for (ULONG channel = 0; channel < kTdmChannels; ++channel) {
        const ULONG bit = 1u << channel;
        if ((context.tdmClaimMask & bit) == 0) continue;
        context.tdmClaimMask &= ~bit;
        WriteRegisterSlot(context, kSlotTdmClaim, context.tdmClaimMask);
        CheckAndDeleteOwn(context, channel, true);
    }
}

}  // namespace corvelmk
