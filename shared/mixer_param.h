// Mixer parameter addresses: every mixer setting of a card is one int32 value at (module, channel, parameter,
// sub-index). The get and set requests carry the address, the response carries the result and the value.
#pragma once

#include "shared/fixed_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cvwire {

// Gain encoding of every gain and volume parameter: linear, value / 32768, so 0x8000 is 0 dB.
inline constexpr std::int32_t kGainUnity = 0x8000;

enum MixerModule : std::int32_t {
    kModuleChannels = 0,  // input channels 0-19
    kModuleSums = 1,      // sums 0-7: master left, master right, buses 0-5
    kModuleOutputs = 2,   // outputs 0-5
};

// Parameter numbers per module.
namespace mixparam {
inline constexpr std::int32_t kChnInpSel = 0;
inline constexpr std::int32_t kChnGain = 1;
inline constexpr std::int32_t kChnBusVol = 2;  // sub-index = bus 0-5
inline constexpr std::int32_t kChnBusPre = 3;  // sub-index = bus 0-5
inline constexpr std::int32_t kChnMute = 4;
inline constexpr std::int32_t kChnSolo = 5;
inline constexpr std::int32_t kChnMasterPan = 6;
inline constexpr std::int32_t kChnMasterVol = 7;
inline constexpr std::int32_t kChnGainRange = 8;
inline constexpr std::int32_t kChnAnaGain = 9;

inline constexpr std::int32_t kSumVol = 0;

inline constexpr std::int32_t kOutRoute = 0;
inline constexpr std::int32_t kOutMute = 1;
inline constexpr std::int32_t kOutVolLeft = 2;
inline constexpr std::int32_t kOutVolRight = 3;
inline constexpr std::int32_t kOutTdmOnBus = 4;
inline constexpr std::int32_t kOutLevelRange = 5;
inline constexpr std::int32_t kOutFormat = 6;
}  // namespace mixparam

inline constexpr std::int32_t kMixerModuleCount = 3;
inline constexpr std::int32_t kMixerChannelCount[kMixerModuleCount] = {20, 8, 6};
inline constexpr std::int32_t kMixerParameterCount[kMixerModuleCount] = {10, 1, 7};
inline constexpr std::int32_t kMixerBusCount = 6;
// Slots of the value table per address dimension (3 modules x 20 channels x 10 parameters x 6 sub-indexes).
inline constexpr std::int32_t kMixerMaxChannels = 20;
inline constexpr std::int32_t kMixerMaxParameters = 10;
inline constexpr std::int32_t kMixerMaxSubIndexes = 6;

struct MixerParamInfo {
    std::int32_t module;
    std::int32_t parameter;
    std::string_view name;  // also the stem of the parameter's registry value names
    std::int32_t subIndexes;
    std::int32_t defaultValue;  // "Chn_Master_Pan" differs for odd channels, see MixerParamDefault
};

// The eighteen parameters, index = module x 10 + parameter within the modules that have them.
inline constexpr std::array<MixerParamInfo, 18> kMixerParams = {{
    {kModuleChannels, mixparam::kChnInpSel, "Chn_InpSel", 1, 0},
    {kModuleChannels, mixparam::kChnGain, "Chn_Gain", 1, kGainUnity},
    {kModuleChannels, mixparam::kChnBusVol, "Chn_Bus_Vol", kMixerBusCount, 0},
    {kModuleChannels, mixparam::kChnBusPre, "Chn_Bus_Pre", kMixerBusCount, 0},
    {kModuleChannels, mixparam::kChnMute, "Chn_Mute", 1, 0},
    {kModuleChannels, mixparam::kChnSolo, "Chn_Solo", 1, 0},
    {kModuleChannels, mixparam::kChnMasterPan, "Chn_Master_Pan", 1, 0},
    {kModuleChannels, mixparam::kChnMasterVol, "Chn_Master_Vol", 1, kGainUnity},
    {kModuleChannels, mixparam::kChnGainRange, "Chn_Gain_Range", 1, 2},
    {kModuleChannels, mixparam::kChnAnaGain, "Chn_AnaGain", 1, kGainUnity},
    {kModuleSums, mixparam::kSumVol, "Sum_Vol", 1, kGainUnity},
    {kModuleOutputs, mixparam::kOutRoute, "Out_Route", 1, 20},
    {kModuleOutputs, mixparam::kOutMute, "Out_Mute", 1, 0},
    {kModuleOutputs, mixparam::kOutVolLeft, "Out_Vol_Left", 1, kGainUnity},
    {kModuleOutputs, mixparam::kOutVolRight, "Out_Vol_Right", 1, kGainUnity},
    {kModuleOutputs, mixparam::kOutTdmOnBus, "Out_TdmOnBus", 1, 0},
    {kModuleOutputs, mixparam::kOutLevelRange, "Out_Level_Range", 1, 0},
    {kModuleOutputs, mixparam::kOutFormat, "Out_Format", 1, 0},
}};

struct MixerAddress {
    std::int32_t module = 0;
    std::int32_t channel = 0;
    std::int32_t parameter = 0;
    std::int32_t subIndex = 0;

    friend constexpr bool operator==(const MixerAddress&, const MixerAddress&) = default;
};

// The parameter's entry, or nullptr when module or parameter is outside the table.
constexpr const MixerParamInfo* FindMixerParam(std::int32_t module, std::int32_t parameter) {
    for (const MixerParamInfo& p : kMixerParams) {
        if (p.module == module && p.parameter == parameter) return &p;
    }
    return nullptr;
}

constexpr const MixerParamInfo* FindMixerParamByName(std::string_view name) {
    for (const MixerParamInfo& p : kMixerParams) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Whether an address names a value; any other address is refused with result -10. Channel and sub-index are
// range-checked as unsigned, so negative numbers are invalid too.
constexpr bool IsValidMixerAddress(const MixerAddress& a) {
    const MixerParamInfo* p = FindMixerParam(a.module, a.parameter);
    if (p == nullptr) return false;
    return static_cast<std::uint32_t>(a.channel) < static_cast<std::uint32_t>(kMixerChannelCount[a.module]) &&
           static_cast<std::uint32_t>(a.subIndex) < static_cast<std::uint32_t>(p->subIndexes);
}

// The value used when nothing is stored. Pan defaults to hard left on even and hard right on odd channels, so a
// stereo pair starts out spread.
constexpr std::int32_t MixerParamDefault(const MixerParamInfo& p, std::int32_t channel) {
    if (p.module == kModuleChannels && p.parameter == mixparam::kChnMasterPan) return channel % 2 != 0 ? 0xFFFF : 0;
    return p.defaultValue;
}

// Request and response layouts: int32 words, little-endian. Word 0 of a request is not read by the driver.
inline constexpr std::size_t kParamGetRequestSize = 20;
inline constexpr std::size_t kParamSetRequestSize = 24;
inline constexpr std::size_t kParamResponseSize = 8;

namespace param_offsets {
inline constexpr std::size_t kUnused = 0;
inline constexpr std::size_t kModule = 4;
inline constexpr std::size_t kChannel = 8;
inline constexpr std::size_t kParameter = 12;
inline constexpr std::size_t kSubIndex = 16;
inline constexpr std::size_t kValue = 20;  // set only

inline constexpr std::size_t kResult = 0;          // response
inline constexpr std::size_t kResponseValue = 4;  // response: the value of a get, 0 for a set
}  // namespace param_offsets

using ParamGetRequestBytes = RecordBytes<kParamGetRequestSize>;
using ParamSetRequestBytes = RecordBytes<kParamSetRequestSize>;
using ParamResponseBytes = RecordBytes<kParamResponseSize>;

struct ParamSetRequest {
    MixerAddress address;
    std::int32_t value = 0;
};

struct ParamResponse {
    std::int32_t result = 0;
    std::int32_t value = 0;
};

// Encoding writes 0 into the unused first word.
ParamGetRequestBytes EncodeParamGet(const MixerAddress& address);
ParamSetRequestBytes EncodeParamSet(const ParamSetRequest& request);
ParamResponseBytes EncodeParamResponse(const ParamResponse& response);

// Decoding takes a caller's buffer: nullopt unless it has exactly the request's or response's size. The address
// is decoded as sent; IsValidMixerAddress decides whether it names a value.
std::optional<MixerAddress> DecodeParamGet(std::span<const std::uint8_t> bytes);
std::optional<ParamSetRequest> DecodeParamSet(std::span<const std::uint8_t> bytes);
std::optional<ParamResponse> DecodeParamResponse(std::span<const std::uint8_t> bytes);

}  // namespace cvwire
