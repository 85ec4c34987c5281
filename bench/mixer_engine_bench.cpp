// The driver's mixer engine per call on a started card of the machine (virtual time, so nothing else runs): the
// level update of the periodic work with every pair and sum subscribed, and without any subscription (the 64
// level words and the clip flags alone, 130 register accesses through the simulated bus), and one change of the
// master sum volume, which recomputes and writes both master entries and the bus entries of every input.
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/entry/driver_entry.h"
#include "host/machine.h"
#include "os/registry/registry.h"
#include "shared/meter_block.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace corvelmk {
namespace {

class StartedCard {
public:
    StartedCard() {
        char pattern[] = "/tmp/corvelmk-mixer-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        dir_ = pattern;
        std::string error;
        registry_ = cvreg::Registry::open(dir_ / "registry.db", error, cvreg::Registry::Mode::Scratch);
        cvhost::MachineOptions options;
        options.virtualTime = true;
        options.registry = registry_.get();
        options.driverEntry = DriverEntry;
        machine_ = std::make_unique<cvhost::Machine>(options);
        if (machine_->Load() != STATUS_SUCCESS) std::abort();
        if (!machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description).ok) std::abort();
        machine_->Kernel().advanceBy(cvclock::kSecond);
        context_ = g_driver->cardList->context;
    }
    ~StartedCard() {
        machine_->Stop();
        machine_.reset();
        registry_.reset();
        std::filesystem::remove_all(dir_);
    }
    CardContext& Context() { return *context_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
    CardContext* context_ = nullptr;
};

void BM_UpdateLevels(benchmark::State& state) {
    StartedCard card;
    cvwire::MeterBlock block;
    const bool subscribed = state.range(0) != 0;
    for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) block.setWord(r, cvwire::kMeterRequest, subscribed);
    RefreshMeters(card.Context(), block.bytes().data(), block.bytes().data());
    for (auto _ : state) UpdateLevels(card.Context());
    benchmark::DoNotOptimize(card.Context().meters.channels[0].inputLevel);
    ReleaseMeters(card.Context(), block.bytes().data(), block.bytes().data());
}
BENCHMARK(BM_UpdateLevels)->ArgName("every_pair_and_sum")->Arg(1)->Arg(0);

void BM_MasterSumVolume(benchmark::State& state) {
    StartedCard card;
    LONG volume = 0x4000;
    for (auto _ : state) {
        MixerSet(card.Context(), 1, 0, 0, 0, volume);
        volume ^= 0x6000;  // 0x4000 and 0x2000 in turn, so every call changes the entries
    }
    benchmark::DoNotOptimize(card.Context().mixerEngine.coefficients[0]);
}
BENCHMARK(BM_MasterSumVolume);

}  // namespace
}  // namespace corvelmk
