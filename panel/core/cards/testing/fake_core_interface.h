// A core interface a test drives (what tcif_Init answers, which records registering reports, the callback to
// call from any thread), and card records whose device answers the configuration and meter requests.
#pragma once

#include "panel/core/cards/card_discovery.h"
#include "shared/ioctl_codes.h"
#include "tvcoreif/testing/kernel_channel.h"

#include <vector>

namespace cvpanel::testing {

struct FakeCore {
    std::int32_t initResult = 0;
    std::uint32_t version = tcif::kVersion;
    std::int32_t registerResult = 0;
    std::vector<tcif::HardwareRecord*> present;
    tcif::Callback callback = nullptr;
    void* context = nullptr;
    int done = 0;
};

// The calls over `core`, which must live until the discovery using them is gone (one fake at a time).
CoreInterfaceCalls FakeCalls(FakeCore& core);

struct FakeCard {
    FakeCard(const char* name, std::int32_t state, bool readable = true, std::uint32_t product = tcif::kProductCorvelMk);
    tcif::testing::ScriptedChannel device;
    tcif::DeviceInfo info;
    tcif::HardwareRecord record;
    std::vector<std::uint32_t> codes;  // the requests the device received
};

}  // namespace cvpanel::testing
