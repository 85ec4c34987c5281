// Source numbers: the values of an output's route, of a play pair's "Source" setting and of pair ids.
#pragma once

#include <cstdint>

namespace cvwire {

namespace src {
inline constexpr std::int32_t kPlayGroup0 = 0;        // play pair of channel group 0 (analog)
inline constexpr std::int32_t kPlayGroup1 = 1;        // play pair of channel group 1 (AES)
inline constexpr std::int32_t kPlayGroup2Pair0 = 2;   // play pairs 0, 1 of channel group 2
inline constexpr std::int32_t kPlayGroup2Pair1 = 3;
inline constexpr std::int32_t kPlayGroup3Pair0 = 4;   // play pairs 0-3 of channel group 3 (TDM): 4-7
inline constexpr std::int32_t kRecordGroup0 = 8;      // record pair of channel group 0 (analog)
inline constexpr std::int32_t kRecordGroup1 = 9;      // record pair of channel group 1 (AES)
inline constexpr std::int32_t kNoPair10 = 10;         // no pair; routes hardware inputs 4-5
inline constexpr std::int32_t kNoPair11 = 11;         // no pair; routes hardware inputs 6-7
inline constexpr std::int32_t kRecordGroup3Pair0 = 12;  // record pairs 0-3 of channel group 3 (TDM): 12-15
inline constexpr std::int32_t kMixMaster = 16;        // stereo mixes: master
inline constexpr std::int32_t kMixBus01 = 17;         // buses 0/1
inline constexpr std::int32_t kMixBus23 = 18;         // buses 2/3
inline constexpr std::int32_t kMixBus45 = 19;         // buses 4/5
inline constexpr std::int32_t kSelf = 20;             // "Source" only: the play pair itself
inline constexpr std::int32_t kSameIndexRecord = 21;  // "Source" only: the record pair of the same index and group
inline constexpr std::int32_t kNone = 22;             // "Source" only: none
inline constexpr std::int32_t kLast = 22;
}  // namespace src

// An output route of -1 means the output has no source.
inline constexpr std::int32_t kRouteNone = -1;

constexpr bool IsValidSource(std::int32_t s) { return s >= 0 && s <= src::kLast; }
constexpr bool IsPlayPairSource(std::int32_t s) { return s >= src::kPlayGroup0 && s <= src::kPlayGroup3Pair0 + 3; }
constexpr bool IsRecordPairSource(std::int32_t s) {
    return s == src::kRecordGroup0 || s == src::kRecordGroup1 ||
           (s >= src::kRecordGroup3Pair0 && s <= src::kRecordGroup3Pair0 + 3);
}
constexpr bool IsMixSource(std::int32_t s) { return s >= src::kMixMaster && s <= src::kMixBus45; }
// Stereo mix 0-3 of a mix source; only meaningful when IsMixSource(s).
constexpr std::int32_t MixOfSource(std::int32_t s) { return s - src::kMixMaster; }

// The route an output gets for a source: 0-19 route as themselves, the "Source"-only numbers route to none.
constexpr std::int32_t SourceToRoute(std::int32_t s) { return s >= 0 && s <= src::kMixBus45 ? s : kRouteNone; }

static_assert(IsPlayPairSource(7) && !IsPlayPairSource(8));
static_assert(!IsRecordPairSource(10) && !IsRecordPairSource(11) && IsRecordPairSource(15));
static_assert(SourceToRoute(src::kSelf) == kRouteNone && SourceToRoute(src::kMixBus45) == 19);

}  // namespace cvwire
