// The identifiers the card's wave filters carry: the driver's own miniport interface, the bridge pins'
// categories and names of the shared descriptor set, and the per-pair pin names of the set for OS major
// version 6.
#pragma once

#include "driver/platform/base/guid.h"

namespace corvelmk {

// {9A1215C9-036F-4A84-917B-1A51A0683434}
constexpr GUID IID_PrivateMiniportInterface = {
    0x9A1215C9, 0x036F, 0x4A84, {0x91, 0x7B, 0x1A, 0x51, 0xA0, 0x68, 0x34, 0x34}};
// {DFF21CE1-F70F-11D0-B917-00A0C9223196}: the render bridge's category in the shared set.
constexpr GUID kSharedRenderBridgeCategory = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {DFF21FE3-F70F-11D0-B917-00A0C9223196}: the capture bridge's category, and the render bridge's per pair.
constexpr GUID kBridgeCategory = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {185FEDF7-9905-11D1-95A9-00C04FB925D3}: the render bridge's name in the shared set.
constexpr GUID kSharedRenderBridgeName = {
    0x185FEDF7, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// Cards with their own pin names, and filters per card.
constexpr int kNamedCards = 4;
constexpr int kFiltersPerCard = 8;
// Render and capture bridge names of filter f (0: group 0, 1: group 1, 2-3: group 2, 4-7: group 3) of card c;
// the group 2 filters have no capture name (all zero).
extern const GUID kPairPinNames[kNamedCards][kFiltersPerCard][2];

}  // namespace corvelmk
