/*
 * Builds one machine per fuzz process and checks the tagged pool around each input.
 * StartFuzzMachine opens a scratch registry in the machine's temp folder, loads the driver on a
 * virtual-time kernel, plugs each board, advances one second, then keeps the result in a
 * process-wide pointer and registers StopMachine with atexit. Held snapshots the nonzero per-tag
 * counts. CheckPoolAfterInput compares two snapshots and aborts through Fail, listing every tag
 * that differs.
 */
#include "fuzz/fuzz_machine.h"

#include "driver/core/entry/driver_entry.h"

#include <cstdio>
#include <cstdlib>

namespace corvelmk::fuzz {
namespace {

// Null until the first StartFuzzMachine succeeds; later calls return this machine, so atexit is
// registered only once.
FuzzMachine* g_machine = nullptr;
const char* g_target = "fuzz";

// At exit: every board out, the driver unloaded, and nothing of the pool still held.
void StopMachine() {
    if (g_machine == nullptr) return;
    const cvhost::StopReport report = g_machine->machine->Stop();
    // Fail aborts, so when allocations remain the machine is never deleted; the report's text
    // names what was left.
    if (report.outstanding != 0) Fail(g_target, "the machine's stop left allocations behind:\n" + report.text);
    std::fprintf(stderr, "%s: the machine stopped with nothing left allocated\n", g_target);
    delete g_machine;
    g_machine = nullptr;
}

}  // namespace

void Fail(const char* target, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", target, message.c_str());
    std::fflush(stderr);
    std::abort();
}

PoolHeld Held(cvkernel::TaggedPool& pool, bool withBytes) {
    PoolHeld held;
    for (const auto& [tag, stats] : pool.allStats()) {
        // Tags holding nothing are left out, so a tag that dropped back to 0/0 compares equal to
        // one never seen.
        if (stats.blocks != 0 || stats.bytes != 0) held[tag] = {stats.blocks, withBytes ? stats.bytes : 0};
    }
    return held;
}

void CheckPoolAfterInput(const char* target, const PoolHeld& before, const PoolHeld& after) {
    if (before == after) return;
    std::string text = "the pool holds more or less after the input than before it (tag: blocks/bytes before -> after):";
    // A tag missing from a snapshot shows as "0/0", matching how Held leaves out empty tags.
    auto show = [](const PoolHeld& held, ULONG tag) {
        const auto it = held.find(tag);
        return it == held.end() ? std::string("0/0")
                                : std::to_string(it->second.first) + "/" + std::to_string(it->second.second);
    };
    // Union of both snapshots' tags: insert skips keys already present, but only the keys are used
    // below.
    PoolHeld tags = before;
    tags.insert(after.begin(), after.end());
    for (const auto& entry : tags) {
        // Tags that show the same text on both sides are skipped, so only the changed ones are
        // listed.
        if (show(before, entry.first) == show(after, entry.first)) continue;
        text += "\n  " + cvkernel::TagText(entry.first) + ": " + show(before, entry.first) + " -> " +
                show(after, entry.first);
    }
    Fail(target, text);
}

FuzzMachine& StartFuzzMachine(const char* target, std::span<const char* const> boards) {
    // A repeated call ignores `target` and `boards` and returns the machine built the first time.
    if (g_machine != nullptr) return *g_machine;
    g_target = target;
    auto made = std::make_unique<FuzzMachine>();
    std::string error;
    // The run's registry is thrown away with its folder: no syncs, and held by this process alone.
    made->registry = cvreg::Registry::open(made->dir / "registry.db", error, cvreg::Registry::Mode::Scratch);
    if (!made->registry) Fail(target, "registry: " + error);
    cvhost::MachineOptions options;
    options.virtualTime = true;
    options.registry = made->registry.get();
    options.driverEntry = DriverEntry;
    made->machine = std::make_unique<cvhost::Machine>(options);
    if (made->machine->Load() != STATUS_SUCCESS) Fail(target, "the driver did not load");
    for (const char* board : boards) {
        const cvhost::PlugResult plugged = made->machine->Plug(*cvboard::BoardDescription::Parse(board).description);
        if (!plugged.ok || !plugged.slot) Fail(target, std::string("board ") + board + " did not start: " + plugged.message);
        made->slots.push_back(*plugged.slot);
    }
    // One second of virtual time lets the boards' start-up work finish before the first input
    // runs.
    made->machine->Kernel().advanceBy(cvclock::kSecond);
    // The global is set only after every step has succeeded; any earlier failure has already
    // aborted.
    g_machine = made.release();
    std::atexit(StopMachine);
    return *g_machine;
}

}  // namespace corvelmk::fuzz
