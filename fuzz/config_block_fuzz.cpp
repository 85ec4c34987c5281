// A card configuration block as a control panel writes it back, against a started card. The input is the block:
// an input shorter than the block is sent as it is and must be refused. Beyond "no crash":
// - a refused write changes neither the card's block nor the registry;
// - an accepted block reads back as written, except the words the card owns (its identity, the live words) and
//   the flags, which read back as 0 or 1;
// - once the writer's file is closed, every saved field is in the card's key with the value the card reads back;
// - the card started again from the registry (the board removed and plugged back) reads back every saved field,
//   and the pool holds the blocks it held before the input;
// - after the write and after the restart, no clock source has a window turned round and the sync group is on
//   one of the five sources.
#include "fuzz/fuzz_machine.h"

#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "shared/config_block.h"
#include "shared/config_ranges.h"
#include "shared/ioctl_codes.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace cfg = cvwire::cfg;
using cvwire::ConfigBlock;
using cvwire::ConfigField;

constexpr const char* kTarget = "config_block_fuzz";
constexpr const char* kBoards[] = {"4444:09"};
constexpr const char* kControlDevice = "\\DosDevices\\corvelmkCrd000";
constexpr const char* kCardKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card0";

[[noreturn]] void Fail(const std::string& message) { corvelmk::fuzz::Fail(kTarget, message); }

corvelmk::fuzz::FuzzMachine& Machine() { return corvelmk::fuzz::StartFuzzMachine(kTarget, kBoards); }

bool IsIdentity(const ConfigField& field) { return field.offset < cfg::kBoardIdentityBytes; }

// Words the card fills in at every read from what it is doing now, whatever was written.
bool IsLive(const ConfigField& field) {
    if (field.offset == cfg::kBlockInterruptCount.offset) return true;
    for (const ConfigField& active : cfg::kSrcActive) {
        if (field.offset == active.offset) return true;
    }
    return false;
}

PFILE_OBJECT OpenControl() {
    PFILE_OBJECT file = nullptr;
    cvkernel::Requestor requestor;
    requestor.processId = 300;
    const NTSTATUS status = cvkernel::OpenFile(kControlDevice, requestor, &file);
    if (!NT_SUCCESS(status)) Fail("the card's control device did not open: status " + std::to_string(status));
    return file;
}

cvkernel::RequestResult Send(PFILE_OBJECT file, ULONG code, std::span<const std::uint8_t> input, ULONG outputLength) {
    return cvkernel::SubmitDeviceControl(file, code, input, std::vector<UCHAR>(outputLength, 0xA5))->wait();
}

ConfigBlock ReadBlock(PFILE_OBJECT file) {
    const cvkernel::RequestResult read = Send(file, cvwire::kIoctlConfigurationRead, {}, ConfigBlock::kSize);
    if (read.status != STATUS_SUCCESS || read.information != ConfigBlock::kSize) {
        Fail("the configuration read failed: status " + std::to_string(read.status));
    }
    return *ConfigBlock::FromBytes({read.output.data(), ConfigBlock::kSize});
}

ConfigBlock ReadBlockOnce() {
    PFILE_OBJECT file = OpenControl();
    const ConfigBlock block = ReadBlock(file);
    (void)cvkernel::CloseFile(file);
    return block;
}

// The card's key as .reg text: what a write and the save that follows it may change.
std::string Export(cvreg::Registry& registry) {
    std::string text;
    if (registry.exportText(kCardKey, text) != cvreg::Status::Ok) Fail("the card's key did not export");
    return text;
}

std::optional<std::uint32_t> SavedDword(cvreg::Registry& registry, std::string_view name) {
    cvreg::Key key;
    std::uint32_t value = 0;
    if (registry.openKey(kCardKey, key) != cvreg::Status::Ok) return std::nullopt;
    if (registry.getDword(key, name, value) != cvreg::Status::Ok) return std::nullopt;
    return value;
}

std::string Word(const ConfigField& field, std::uint32_t got, std::uint32_t expected) {
    return std::string(field.name) + " (offset " + std::to_string(field.offset) + "): " + std::to_string(got) +
           ", expected " + std::to_string(expected);
}

// What the card must read back after `written` was accepted: the block as written, with the card's own identity,
// flags as 0 or 1, and the live words as the card reports them.
ConfigBlock Expected(const ConfigBlock& written, const ConfigBlock& before, const ConfigBlock& after) {
    ConfigBlock expected = written;
    for (const ConfigField& field : cvwire::kConfigFields) {
        if (IsIdentity(field)) {
            expected.set(field, before.get(field));
        } else if (IsLive(field)) {
            expected.set(field, after.get(field));
        } else if (field.offset == cfg::kSyncBusClock.offset && written.flag(cfg::kSyncBusMaster)) {
            // A SyncBus master's clock section keeps this setting on the source the card runs from.
            expected.set(field, after.get(field));
        } else {
            expected.set(field, field.normalized(written.get(field)));
        }
    }
    return expected;
}

void CheckSame(const ConfigBlock& got, const ConfigBlock& expected, const std::string& when) {
    if (got == expected) return;
    std::string text = when + ":";
    for (std::size_t offset = 0; offset < ConfigBlock::kSize; offset += 4) {
        const std::uint32_t g = *got.wordAt(offset);
        const std::uint32_t e = *expected.wordAt(offset);
        if (g == e) continue;
        std::string name = "word";
        for (const ConfigField& field : cvwire::kConfigFields) {
            if (field.offset == offset) name = std::string(field.name);
        }
        text += "\n  " + name + " at offset " + std::to_string(offset) + ": " + std::to_string(g) + ", expected " +
                std::to_string(e);
    }
    Fail(text);
}

// The board goes out and comes back: the card starts again from what the registry holds.
void RestartCard(corvelmk::fuzz::FuzzMachine& m) {
    cvhost::Machine& machine = *m.machine;
    const cvhost::UnplugResult out = machine.Unplug(m.slots.front(), cvhost::UnplugKind::Remove);
    if (!out.ok) Fail("the board did not come out: " + out.message);
    const cvhost::PlugResult in = machine.Plug(*cvboard::BoardDescription::Parse(kBoards[0]).description);
    if (!in.ok || !in.slot) Fail("the card did not start again from its saved settings: " + in.message);
    m.slots.front() = *in.slot;
}

void CheckClock(const std::string& when) {
    const corvelmk::CardInstance* card = corvelmk::g_driver != nullptr ? corvelmk::g_driver->cardList : nullptr;
    if (card == nullptr || card->context == nullptr) Fail(when + ": card 0 has no context");
    const corvelmk::CardContext& context = *card->context;
    for (const corvelmk::ClockSource* source : context.clockSources) {
        if (source == nullptr) Fail(when + ": a clock source is missing");
        if (source->minimumRate > source->maximumRate) {
            Fail(when + ": clock source " + std::to_string(source->index) + " has the window " +
                 std::to_string(source->minimumRate) + "-" + std::to_string(source->maximumRate));
        }
    }
    const LONG current = context.syncGroup != nullptr ? context.syncGroup->currentSource : -1;
    if (current < 0 || current >= corvelmk::kClockSources) Fail(when + ": the sync group is on source " + std::to_string(current));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    (void)Machine();
    // The first close saves every setting of the block; from then on a save writes only what changed.
    (void)ReadBlockOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvelmk::fuzz::FuzzMachine& m = Machine();
    cvkernel::Kernel& kernel = m.machine->Kernel();
    const corvelmk::fuzz::PoolHeld poolBefore = corvelmk::fuzz::Held(kernel.pool(), false);
    const std::string registryBefore = Export(*m.registry);

    PFILE_OBJECT file = OpenControl();
    const ConfigBlock before = ReadBlock(file);
    const cvkernel::RequestResult write = Send(file, cvwire::kIoctlConfigurationWrite, {data, size}, 0);
    const ConfigBlock after = ReadBlock(file);
    (void)cvkernel::CloseFile(file);

    if (size < ConfigBlock::kSize) {
        if (NT_SUCCESS(write.status)) Fail("a block of " + std::to_string(size) + " bytes was taken");
        CheckSame(after, Expected(before, before, after), "a refused write changed the card's block");
        if (Export(*m.registry) != registryBefore) Fail("a refused write changed the registry");
        return 0;
    }
    if (write.status != STATUS_SUCCESS) Fail("a whole block was refused: status " + std::to_string(write.status));
    const ConfigBlock written = *ConfigBlock::FromBytes({data, ConfigBlock::kSize});
    CheckSame(after, Expected(written, before, after), "the card reads back another block than it was given");

    for (const ConfigField& field : cvwire::kConfigFields) {
        if (field.store != cvwire::ConfigStore::kRegistry) continue;
        const std::optional<std::uint32_t> saved = SavedDword(*m.registry, field.name);
        if (saved != after.get(field)) {
            Fail("saved " + (saved ? Word(field, *saved, after.get(field)) : std::string(field.name) + " is missing"));
        }
    }

    // Whatever the block's clock settings, no source is left with a window that is turned round, and the sync
    // group stays on one of the five sources.
    CheckClock("after the write");
    RestartCard(m);
    const ConfigBlock restarted = ReadBlockOnce();
    for (const ConfigField& field : cvwire::kConfigFields) {
        if (field.store != cvwire::ConfigStore::kRegistry || IsLive(field)) continue;
        std::uint32_t expected = after.get(field);
        // A block size of no DMA block is taken as missing when the card starts.
        if (field.offset == cfg::kDmaNumBlocks.offset && (expected & cvwire::kDmaNumBlocksMask) == 0) {
            expected = field.defaultValue;
        }
        if (restarted.get(field) != expected) Fail("after a restart " + Word(field, restarted.get(field), expected));
    }
    CheckClock("after a restart");
    corvelmk::fuzz::CheckPoolAfterInput(kTarget, poolBefore, corvelmk::fuzz::Held(kernel.pool(), false));
    return 0;
}
