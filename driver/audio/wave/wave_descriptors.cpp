/*
 * Builds one constant set of PortCls wave-filter descriptors on first use and answers which
 * descriptor a given card, channel group and pair uses. AudioRange and Pin fill single records;
 * the Tables constructor fills each group's data ranges, the analog bridge range, one automation
 * table, and the nodes and connections that every filter shares, then the pin arrays and filter
 * descriptors of the shared set and the per-card set. Descriptors point into the same Tables
 * object, so TheTables keeps exactly one static instance. FiltersOfGroup and FilterIndexOf number
 * filters within a card, and FindFilterDescriptor picks a set by OS major version and card.
 */
#include "driver/audio/wave/wave_descriptors.h"

#include "driver/audio/wave/wave_guids.h"

namespace corvelmk {
namespace {

constexpr ULONG kMaxChannelsOfRange = 2;
constexpr ULONG kMinimumBits = 8;
constexpr ULONG kMaximumBits = 32;
constexpr ULONG kFourPins = 4;
constexpr ULONG kTwoPins = 2;

// Every range allows up to two channels at 8 to 32 bits; only the specifier and the rate bounds
// vary between ranges.
KSDATARANGE_AUDIO AudioRange(const GUID& specifier, ULONG minimumRate, ULONG maximumRate) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = kMaxChannelsOfRange;
    range.MinimumBitsPerSample = kMinimumBits;
    range.MaximumBitsPerSample = kMaximumBits;
    range.MinimumSampleFrequency = minimumRate;
    range.MaximumSampleFrequency = maximumRate;
    return range;
}

// The global and per-filter limits take the same count: FillPins passes 1 for streaming pins and 0
// for bridge pins. A minimum of 0 means no pin has to be open.
PCPIN_DESCRIPTOR Pin(ULONG instances, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const GUID* category,
                     const GUID* name, ULONG rangeCount, const PKSDATARANGE* ranges) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = instances;
    pin.MaxFilterInstanceCount = instances;
    pin.MinFilterInstanceCount = 0;
    pin.KsPinDescriptor.DataRangesCount = rangeCount;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = category;
    pin.KsPinDescriptor.Name = name;
    return pin;
}

// Every descriptor and what it points at, built once; the records are constant from then on.
struct Tables {
    // Render ranges per group are [0] WAVEFORMATEX and [1] DSOUND specifier, while capture has
    // only WAVEFORMATEX. The lists and descriptors below hold pointers into this object's own
    // arrays, so a copied or moved Tables would still point at the original.
    KSDATARANGE_AUDIO render[kChannelGroups][2];
    KSDATARANGE_AUDIO capture[kChannelGroups];
    KSDATARANGE bridge;
    PKSDATARANGE renderList[kChannelGroups][2];
    PKSDATARANGE captureList[kChannelGroups];
    PKSDATARANGE bridgeList[1];
    PCPROPERTY_ITEM property;
    PCAUTOMATION_TABLE automation;
    PCNODE_DESCRIPTOR nodes[2];
    PCCONNECTION_DESCRIPTOR connections[4];
    PCPIN_DESCRIPTOR sharedPins[kChannelGroups][kFourPins];
    PCFILTER_DESCRIPTOR shared[kChannelGroups];
    // Indexed by card and then by FilterIndexOf, not by group.
    PCPIN_DESCRIPTOR pairPins[kNamedCards][kFiltersPerCard][kFourPins];
    PCFILTER_DESCRIPTOR perPair[kNamedCards][kFiltersPerCard];

    Tables() {
        for (LONG g = 0; g < kChannelGroups; ++g) {
            const ChannelGroupTableRow& row = ChannelGroupTable[g];
            render[g][0] = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, row.playRates[0], row.playRates[1]);
            render[g][1] = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, row.playRates[0], row.playRates[1]);
            capture[g] = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, row.recordRates[0], row.recordRates[1]);
            renderList[g][0] = &render[g][0].DataRange;
            renderList[g][1] = &render[g][1].DataRange;
            captureList[g] = &capture[g].DataRange;
        }
        bridge = KSDATARANGE{};
        bridge.FormatSize = sizeof(KSDATARANGE);
        bridge.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        bridge.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        bridge.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        bridgeList[0] = &bridge;

        // This single property item serves every filter, for both get and basic-support requests.
        property = PCPROPERTY_ITEM{&KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
                                   PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                                   ConstrainedDataRangesHandler};
        automation = PCAUTOMATION_TABLE{sizeof(PCPROPERTY_ITEM), 1, &property, sizeof(PCMETHOD_ITEM), 0, nullptr,
                                        sizeof(PCEVENT_ITEM), 0, nullptr, 0};
        // Node 0 sits on the render path and node 1 on the capture path.
        for (auto& node : nodes) node = PCNODE_DESCRIPTOR{0, nullptr, &KSNODETYPE_DEV_SPECIFIC, nullptr};
        // Each entry is {from node, from pin, to node, to pin}: render stream pin to node 0 pin 1,
        // node 0 pin 0 to render bridge, capture bridge to node 1 pin 1, node 1 pin 0 to capture
        // stream. Two-pin filters use only the first two entries.
        connections[0] = {PCFILTER_NODE, kPinRenderStream, 0, 1};
        connections[1] = {0, 0, PCFILTER_NODE, kPinRenderBridge};
        connections[2] = {PCFILTER_NODE, kPinCaptureBridge, 1, 1};
        connections[3] = {1, 0, PCFILTER_NODE, kPinCaptureStream};

        for (LONG g = 0; g < kChannelGroups; ++g) {
            // In the shared set the render bridge pins carry the shared category and name, and
            // capture bridges have no name.
            FillPins(sharedPins[g], g, &kSharedRenderBridgeCategory, &kSharedRenderBridgeName, nullptr);
            shared[g] = Filter(g, sharedPins[g]);
        }
        for (LONG card = 0; card < kNamedCards; ++card) {
            for (LONG g = 0; g < kChannelGroups; ++g) {
                for (LONG p = 0; p < FiltersOfGroup(g); ++p) {
                    const LONG f = FilterIndexOf(g, p);
                    // Only pairs below the group's record-pair count get a capture bridge name;
                    // with four play and two record pairs, p = 2 and 3 keep unnamed capture pins,
                    // since Filter gives four pins to every filter of a group that records at all.
                    const GUID* captureName = ChannelGroupTable[g].recordPairs > p ? &kPairPinNames[card][f][1] : nullptr;
                    FillPins(pairPins[card][f], g, &kBridgeCategory, &kPairPinNames[card][f][0], captureName);
                    perPair[card][f] = Filter(g, pairPins[card][f]);
                }
            }
        }
    }

    // The array is indexed by WavePin. The render stream pin offers both of the group's ranges,
    // the capture stream pin one range, and both bridge pins the analog range.
    void FillPins(PCPIN_DESCRIPTOR (&pins)[kFourPins], LONG g, const GUID* renderBridgeCategory,
                  const GUID* renderBridgeName, const GUID* captureBridgeName) {
        pins[kPinRenderStream] =
            Pin(1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, 2, renderList[g]);
        pins[kPinRenderBridge] = Pin(0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, renderBridgeCategory,
                                     renderBridgeName, 1, bridgeList);
        pins[kPinCaptureStream] =
            Pin(1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, 1, &captureList[g]);
        pins[kPinCaptureBridge] =
            Pin(0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &kBridgeCategory, captureBridgeName, 1, bridgeList);
    }

    // Render pins come first in the pin, node and connection arrays, so a group without record
    // pairs exposes only the leading two pins, node 0 and the first two connections by lowering
    // the counts.
    PCFILTER_DESCRIPTOR Filter(LONG g, const PCPIN_DESCRIPTOR (&pins)[kFourPins]) const {
        const bool fourPins = ChannelGroupTable[g].recordPairs > 0;
        PCFILTER_DESCRIPTOR filter{};
        filter.AutomationTable = &automation;
        filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        filter.PinCount = fourPins ? kFourPins : kTwoPins;
        filter.Pins = pins;
        filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        filter.NodeCount = fourPins ? 2 : 1;
        filter.Nodes = nodes;
        filter.ConnectionCount = fourPins ? 4 : 2;
        filter.Connections = connections;
        return filter;
    }
};

// A function-local static is built on the first call and lives for the rest of the program, so the
// returned descriptor pointers stay valid.
const Tables& TheTables() {
    static const Tables tables;
    return tables;
}

}  // namespace

LONG FiltersOfGroup(LONG group) {
    if (group < 0 || group >= kChannelGroups) return 0;
    const ChannelGroupTableRow& row = ChannelGroupTable[group];
    // For example, a group with four play pairs and two record pairs has four filters.
    return row.playPairs > row.recordPairs ? row.playPairs : row.recordPairs;
}

LONG FilterIndexOf(LONG group, LONG pair) {
    // A negative or out-of-range group also returns -1, because FiltersOfGroup gives it 0 filters.
    if (pair < 0 || pair >= FiltersOfGroup(group)) return -1;
    LONG index = 0;
    // Filters of all earlier groups come first; if groups 0 and 1 have one filter each, group 2
    // pair 1 gets index 1 + 1 + 1 = 3.
    for (LONG g = 0; g < group; ++g) index += FiltersOfGroup(g);
    return index + pair;
}

const PCFILTER_DESCRIPTOR* FindFilterDescriptor(LONG card, LONG group, LONG pair, ULONG osMajor) {
    const LONG index = FilterIndexOf(group, pair);
    if (index < 0 || card < 0) return nullptr;
    const Tables& tables = TheTables();
    // Cards above the four with their own pin names use the shared descriptor (it differs only in those names),
    // so a fifth card starts on version 6 too.
    if (osMajor != kPerPairOsMajor || card >= kNamedCards) return &tables.shared[group];
    // Only OS major version 6 with a card below kNamedCards reaches this set.
    return &tables.perPair[card][index];
}

// These match the render ranges in Tables, but with the caller's rates in place of the group's.
void RenderRangeTemplates(ULONG minimumRate, ULONG maximumRate, KSDATARANGE_AUDIO (&ranges)[2]) {
    ranges[0] = AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, minimumRate, maximumRate);
    ranges[1] = AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND, minimumRate, maximumRate);
}

}  // namespace corvelmk
