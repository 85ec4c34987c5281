/*
 * Turns mixer parameter requests and responses into fixed little-endian int32 records and back.
 * Get and set requests share one address layout, written by PutAddress and read by TakeAddress.
 * The set request adds the value word at 20, and the response carries only the result and the
 * value. Each decoder copies the caller's bytes into a zeroed record first and returns nullopt
 * when CopyExact refuses the size, so a 24-byte set request is never read as a 20-byte get.
 */
#include "shared/mixer_param.h"

namespace cvwire {
namespace {

template <std::size_t N>
void PutAddress(RecordBytes<N>& r, const MixerAddress& a) {
    // Word 0 is set to 0 explicitly rather than left to the record's initialisation, and
    // TakeAddress never reads it, so anything a client puts there is dropped on decoding.
    SetI32(r, param_offsets::kUnused, 0);
    SetI32(r, param_offsets::kModule, a.module);
    SetI32(r, param_offsets::kChannel, a.channel);
    SetI32(r, param_offsets::kParameter, a.parameter);
    SetI32(r, param_offsets::kSubIndex, a.subIndex);
}

template <std::size_t N>
MixerAddress TakeAddress(const RecordBytes<N>& r) {
    return {GetI32(r, param_offsets::kModule), GetI32(r, param_offsets::kChannel),
            GetI32(r, param_offsets::kParameter), GetI32(r, param_offsets::kSubIndex)};
}

}  // namespace

ParamGetRequestBytes EncodeParamGet(const MixerAddress& address) {
    ParamGetRequestBytes r{};
    PutAddress(r, address);
    return r;
}

ParamSetRequestBytes EncodeParamSet(const ParamSetRequest& request) {
    ParamSetRequestBytes r{};
    PutAddress(r, request.address);
    SetI32(r, param_offsets::kValue, request.value);
    return r;
}

ParamResponseBytes EncodeParamResponse(const ParamResponse& response) {
    ParamResponseBytes r{};
    SetI32(r, param_offsets::kResult, response.result);
    SetI32(r, param_offsets::kResponseValue, response.value);
    return r;
}

std::optional<MixerAddress> DecodeParamGet(std::span<const std::uint8_t> bytes) {
    ParamGetRequestBytes r{};
    if (!CopyExact(bytes, r)) return std::nullopt;
    return TakeAddress(r);
}

std::optional<ParamSetRequest> DecodeParamSet(std::span<const std::uint8_t> bytes) {
    ParamSetRequestBytes r{};
    if (!CopyExact(bytes, r)) return std::nullopt;
    return ParamSetRequest{TakeAddress(r), GetI32(r, param_offsets::kValue)};
}

std::optional<ParamResponse> DecodeParamResponse(std::span<const std::uint8_t> bytes) {
    ParamResponseBytes r{};
    if (!CopyExact(bytes, r)) return std::nullopt;
    return ParamResponse{GetI32(r, param_offsets::kResult), GetI32(r, param_offsets::kResponseValue)};
}

}  // namespace cvwire
