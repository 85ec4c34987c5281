/*
 * Test double for the core interface calls and a card's driver device. FakeCalls returns
 * captureless lambdas that reach one FakeCore through a file-level pointer, so registering replays
 * the present records to the callback. FakeCard wires a record to its device info and to a
 * scripted channel that logs each request code and fills the output.
 */
#include "panel/core/cards/testing/fake_core_interface.h"

#include <algorithm>

namespace cvpanel::testing {

namespace {
// Set by FakeCalls. The lambdas cannot capture, so the latest FakeCalls call decides which core
// all of them use.
FakeCore* g_core = nullptr;
}

CoreInterfaceCalls FakeCalls(FakeCore& core) {
    g_core = &core;
    return {
        [](std::uint32_t* version) {
            *version = g_core->version;
            return g_core->initResult;
        },
        [] {
            ++g_core->done;
            return 0;
        },
        [](tcif::Callback callback, void* context, std::int32_t) {
            // A failed registration returns its code without storing the callback. Otherwise each
            // present record is reported as added before this call returns.
            if (g_core->registerResult != 0) return g_core->registerResult;
            g_core->callback = callback;
            g_core->context = context;
            for (tcif::HardwareRecord* record : g_core->present) callback(context, record, tcif::kEventAdded, {});
            return 0;
        },
        [](tcif::Callback, void*) {
            g_core->callback = nullptr;
            return 0;
        },
    };
}

FakeCard::FakeCard(const char* name, std::int32_t state, bool readable, std::uint32_t product)
    : device([this, readable](std::uint32_t code, std::span<const std::uint8_t>, std::span<std::uint8_t> output,
                              std::uint32_t& bytes) -> std::uint32_t {
          codes.push_back(code);
          if (!readable) return 0xC0000001;
          // Each output byte holds its own index, so byte 5 of a read configuration block is 5.
          for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i);
          // Meter blocks answer with result 1 in their second word.
          if (code != cvwire::kIoctlConfigurationRead && output.size() >= 8) {
              const std::uint8_t done[4] = {1, 0, 0, 0};
              std::copy(done, done + 4, output.begin() + 4);
          }
          bytes = static_cast<std::uint32_t>(output.size());
          return 0;
      }) {
    info.DeviceHandle = &device;
    record.Info = &info;
    tcif::SetName(record, name);
    record.HardwareState = state;
    record.ProductId = product;
}

}  // namespace cvpanel::testing
