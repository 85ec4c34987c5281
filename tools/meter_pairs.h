// The names `corvelmk meters` gives the meter block's records: one per stereo pair of channel records (in the
// order of the records) and one per sum record, and the --pairs list that picks among them.
#pragma once

#include "shared/meter_block.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvtools {

struct MeterPairName {
    const char* name;
    std::size_t leftRecord;  // the right channel is the next record
};

// The card's 14 stereo pairs, in record order, each found by its channel group: group 0 is the analog interface,
// 1 the AES interface, 2 the play pairs that reach the outputs only through the mixer, 3 the TDM bus. A pair the
// block has no records for fails to compile.
inline constexpr std::array<MeterPairName, 14> kMeterPairs = {{
    {"in1-2", cvwire::MeterRecordOfPair(0, true, 0)},
    {"aes-in", cvwire::MeterRecordOfPair(1, true, 0)},
    {"out1-2", cvwire::MeterRecordOfPair(0, false, 0)},
    {"aes-out", cvwire::MeterRecordOfPair(1, false, 0)},
    {"mix-out1", cvwire::MeterRecordOfPair(2, false, 0)},
    {"mix-out2", cvwire::MeterRecordOfPair(2, false, 1)},
    {"tdm-in1", cvwire::MeterRecordOfPair(3, true, 0)},
    {"tdm-in2", cvwire::MeterRecordOfPair(3, true, 1)},
    {"tdm-in3", cvwire::MeterRecordOfPair(3, true, 2)},
    {"tdm-in4", cvwire::MeterRecordOfPair(3, true, 3)},
    {"tdm-out1", cvwire::MeterRecordOfPair(3, false, 0)},
    {"tdm-out2", cvwire::MeterRecordOfPair(3, false, 1)},
    {"tdm-out3", cvwire::MeterRecordOfPair(3, false, 2)},
    {"tdm-out4", cvwire::MeterRecordOfPair(3, false, 3)},
}};
static_assert(kMeterPairs.size() * 2 == cvwire::kMeterChannelRecords);

// The names of the sum records 28-35: the master's two sides, then buses 0-5 (the SUB of Chn_Bus_Vol).
inline constexpr std::array<const char*, 8> kMeterSumNames = {"master-l", "master-r", "bus0", "bus1",
                                                              "bus2",     "bus3",     "bus4", "bus5"};
static_assert(kMeterSumNames.size() == cvwire::kMeterSumRecords);

// What one run meters: pairs by their positions in kMeterPairs, and the sums or not.
struct MeterSelection {
    std::vector<std::size_t> pairs;
    bool sums = false;
};
// The records a selection asks for: both records of each pair, then the sum records when chosen.
std::vector<std::size_t> SelectedRecords(const MeterSelection& selection);
// Every pair, and the sums when `sums`.
MeterSelection EveryPair(bool sums);

// "in1-2, aes-in, ...": every pair's name, for messages and help.
std::string MeterPairNameList();

// The positions in kMeterPairs of the pairs a comma-separated list names, in record order (a pair named twice is
// metered once); nullopt and `error` for an empty list, an empty name or a name that is no pair.
std::optional<std::vector<std::size_t>> ParseMeterPairs(const std::string& list, std::string& error);

}  // namespace cvtools
