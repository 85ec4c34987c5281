// The filter descriptors of the card's wave filters: four-pin filters (render streaming, render bridge,
// capture streaming, capture bridge) for groups 0, 1 and 3, two-pin render filters for group 2. Two sets: the
// shared one (all cards and pairs of a group share a descriptor) and the per-pair one for OS major version 6
// (cards 0-3, each filter with its own bridge pin names).
#pragma once

#include "driver/core/audio_model/channel_groups.h"
#include "driver/platform/portcls/portcls_wave.h"

namespace corvelmk {

// The pins of a four-pin filter; a two-pin filter has the first two.
enum WavePin : ULONG { kPinRenderStream = 0, kPinRenderBridge = 1, kPinCaptureStream = 2, kPinCaptureBridge = 3 };

// The OS major version that selects the per-pair set.
constexpr ULONG kPerPairOsMajor = 6;

// The descriptor for (card, group, pair index) on the OS major version; null for a pair the group does not
// have. Cards above 3 on version 6 get the shared descriptor.
const PCFILTER_DESCRIPTOR* FindFilterDescriptor(LONG card, LONG group, LONG pair, ULONG osMajor);

// Filters of a group: the larger of its play- and record-pair counts.
LONG FiltersOfGroup(LONG group);
// The filter's index within its card (0: group 0, 1: group 1, 2-3: group 2, 4-7: group 3), -1 if none.
LONG FilterIndexOf(LONG group, LONG pair);

// The render ranges (WAVEFORMATEX and DSOUND specifier) with the given rates, as the constrained-data-ranges
// property answers them.
void RenderRangeTemplates(ULONG minimumRate, ULONG maximumRate, KSDATARANGE_AUDIO (&ranges)[2]);

// The filters' one property handler (KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES).
NTSTATUS ConstrainedDataRangesHandler(PCPROPERTY_REQUEST* request);

}  // namespace corvelmk
