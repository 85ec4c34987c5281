// The machine a driver-level fuzz target runs against: the real driver on a virtual kernel with its boards
// plugged and started, a registry of its own in a throwaway folder, built once before the first input and
// stopped at exit, when the stop report must show nothing of the pool left behind.
#pragma once

#include "driver/platform/mm/tagged_pool.h"
#include "host/machine.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvelmk::fuzz {

struct FuzzMachine {
    cvtest::TempDir dir;
    std::unique_ptr<cvreg::Registry> registry;
    std::unique_ptr<cvhost::Machine> machine;
    std::vector<int> slots;  // of the boards, in the order given
};

// Prints "<target>: <message>" and aborts, so libFuzzer keeps the input that got here.
[[noreturn]] void Fail(const char* target, const std::string& message);

// Loads the driver, plugs and starts `boards` (board descriptions) and lets a second of virtual time pass so the
// start-up work is done before the first input. The machine is stopped and checked at exit. Any failure aborts.
FuzzMachine& StartFuzzMachine(const char* target, std::span<const char* const> boards);

// What the pool holds, per tag: outstanding blocks and bytes (bytes left at 0 when `withBytes` is false, for a
// check across a card's restart, whose new names may be longer or shorter than the old ones).
using PoolHeld = std::map<ULONG, std::pair<std::uint64_t, std::uint64_t>>;
PoolHeld Held(cvkernel::TaggedPool& pool, bool withBytes = true);

// Once an input is over, the pool holds per tag exactly the blocks and bytes it held before the input: nothing an
// input allocates outlives it. Fails with the tags that differ.
void CheckPoolAfterInput(const char* target, const PoolHeld& before, const PoolHeld& after);

}  // namespace corvelmk::fuzz
