/*
 * Maps a meter selection to the record indices to subscribe and read, and turns the --pairs text
 * into positions in kMeterPairs. SelectedRecords and the views index kMeterPairs with those
 * positions without checks, so positions should come from ParseMeterPairs or EveryPair.
 */
#include "tools/meter_pairs.h"

#include <algorithm>

namespace cvtools {

std::vector<std::size_t> SelectedRecords(const MeterSelection& selection) {
    std::vector<std::size_t> records;
    for (const std::size_t pair : selection.pairs) {
        // Each pair yields its left record and the one after it, which is the right channel.
        records.push_back(kMeterPairs[pair].leftRecord);
        records.push_back(kMeterPairs[pair].leftRecord + 1);
    }
    if (selection.sums) {
        for (std::size_t sum = 0; sum < cvwire::kMeterSumRecords; ++sum) records.push_back(cvwire::MeterRecordOfSum(sum));
    }
    return records;
}

MeterSelection EveryPair(bool sums) {
    MeterSelection selection{{}, sums};
    for (std::size_t pair = 0; pair < kMeterPairs.size(); ++pair) selection.pairs.push_back(pair);
    return selection;
}

std::string MeterPairNameList() {
    std::string list;
    for (const MeterPairName& pair : kMeterPairs) list += (list.empty() ? "" : ", ") + std::string(pair.name);
    return list;
}

std::optional<std::vector<std::size_t>> ParseMeterPairs(const std::string& list, std::string& error) {
    if (list.empty()) {
        error = "--pairs is empty; the pairs are " + MeterPairNameList();
        return std::nullopt;
    }
    std::vector<std::size_t> pairs;
    std::size_t begin = 0;
    // The test is <= so that a name after the last comma is still read. For "in1-2," the first
    // pass reads "in1-2" and sets begin to 6, the size, then the second pass finds no comma, reads
    // an empty name and fails.
    while (begin <= list.size()) {
        // find gives npos when no comma follows, and min turns that into the end of the string.
        const std::size_t end = std::min(list.find(',', begin), list.size());
        const std::string name = list.substr(begin, end - begin);
        const auto found = std::find_if(kMeterPairs.begin(), kMeterPairs.end(),
                                        [&name](const MeterPairName& pair) { return name == pair.name; });
        if (found == kMeterPairs.end()) {
            error = (name.empty() ? std::string("--pairs has an empty name")
                                  : "no pair is named \"" + name + "\"") +
                    "; the pairs are " + MeterPairNameList();
            return std::nullopt;
        }
        pairs.push_back(static_cast<std::size_t>(found - kMeterPairs.begin()));
        begin = end + 1;
    }
    // Sorting puts the positions in kMeterPairs order, which is record order, and unique drops
    // repeats: "aes-out,in1-2,aes-out" gives 3, 0, 3 and ends as 0, 3.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

}  // namespace cvtools
