// Settings come from the default configuration block until the parameter store loads every registry value;
// the values that the start-up itself depends on are read from the card key here already.
#include "driver/core/card_instance.h"
#include "driver/core/card_settings.h"

namespace corvelmk {
namespace {

cvwire::ConfigBlock g_defaultBlock;
// One stored block per card number: settings follow the card number, not the physical board.
cvwire::ConfigBlock g_cardBlocks[kMaxCards];

constexpr USHORT kPathChars = kKeyPathCapacityChars + 1;

struct StartupValue {
    PCWSTR name;
    const cvwire::ConfigField* field;
};

const StartupValue kStartupValues[] = {
    {u"DmaNumBlocks", &cvwire::cfg::kDmaNumBlocks},
    {u"AcceptAnyRevId", &cvwire::cfg::kAcceptAnyRevId},
    {u"DmaLoopback", &cvwire::cfg::kDmaLoopback},
};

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
}

ULONG ReadCardValue(const CardContext& context, PCWSTR name, ULONG defaultValue) {
    const CardInstance* card = context.card;
    if (card == nullptr || card->cardKeyPath.Buffer == nullptr || card->cardKeyPath.Length == 0) return defaultValue;
    // The query wants a terminated path.
    WCHAR path[kPathChars];
    const USHORT chars = card->cardKeyPath.Length / sizeof(WCHAR);
    if (chars >= kPathChars) return defaultValue;
    RtlCopyMemory(path, card->cardKeyPath.Buffer, chars * sizeof(WCHAR));
    path[chars] = 0;

    ULONG value = defaultValue;
    RTL_QUERY_REGISTRY_TABLE table[2]{};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].DefaultData = &defaultValue;
    table[0].DefaultLength = sizeof(ULONG);
    const NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
    return NT_SUCCESS(status) ? value : defaultValue;
}

void LoadCardSettings(CardContext& context) {
    for (const StartupValue& entry : kStartupValues) {
        const cvwire::ConfigField& field = *entry.field;
        const ULONG value = ReadCardValue(context, entry.name, context.workingBlock.get(field));
        context.workingBlock.set(field, field.normalized(value));
    }
}

void ApplyCardSettings(CardContext& context) {
    const cvwire::ConfigBlock& block = context.workingBlock;
    if (context.storedBlock != nullptr) *context.storedBlock = block;
    context.acceptAnyRevId = block.flag(cvwire::cfg::kAcceptAnyRevId) ? 1 : 0;
    context.dmaLoopback = block.flag(cvwire::cfg::kDmaLoopback) ? 1 : 0;
    context.contextWord = block.get(cvwire::cfg::kCardContextWord);
    context.dmaNumBlocks = block.get(cvwire::cfg::kDmaNumBlocks);
}

void SaveCardSettings(CardContext& context) {
    // Writing the card's values back to its key is the parameter store's work; until it exists nothing is
    // written, and the stored block keeps the values for the card's next start in this driver load.
    (void)context;
}

}  // namespace corvelmk
