// What the client asks the driver about the unit (names, sizes, latencies, clocks, map, rate, channels) and
// the rate and clock source it sets.
#include "lowlatency/asio_driver.h"

#include "lowlatency/asio_driver_internal.h"

#include <algorithm>

namespace cvasio {

using namespace detail;

// Asks the driver a fixed series of questions in order and stops at the first failure. A failed
// command leaves Command's error in place, while a reply that does not decode goes through bad
// with the decoder's text.
std::optional<Description> AsioDriver::Describe(AsioError& error) {
    Description d;
    std::string text;
    // Four zero bytes are sent as the parameter of the name, clock-source and channel-map
    // questions.
    const std::vector<std::uint8_t> combination(4, 0);
    // Every decode failure uses this: it names the question and appends whatever the last decoder
    // or size check left in text.
    const auto bad = [&](const std::string& what) {
        error = Failure(kResultBadAnswer, what + ": " + text);
        return std::nullopt;
    };

    auto name = Command(wire::kGetDriverName, combination, kDriverNameBytes, error);
    if (!name) return std::nullopt;
    auto decodedName = DecodeDriverName(*name, text);
    if (!decodedName) return bad("driver name");
    d.driverName = *decodedName;

    // The eight bytes are two words, outputs before inputs.
    auto channels = Command(wire::kGetChannels, {}, 8, error);
    if (!channels) return std::nullopt;
    auto words = DecodeWords(*channels, 2, text);
    if (!words) return bad("channels");
    d.outputChannels = (*words)[0];
    d.inputChannels = (*words)[1];

    // Four words, in the order minimum, maximum, preferred size and granularity.
    auto sizes = Command(wire::kGetBufferSize, {}, 16, error);
    if (!sizes) return std::nullopt;
    words = DecodeWords(*sizes, 4, text);
    if (!words) return bad("buffer sizes");
    d.minimumSize = (*words)[0];
    d.maximumSize = (*words)[1];
    d.preferredSize = (*words)[2];
    d.granularity = (*words)[3];

    auto latencies = Command(wire::kGetLatencies, {}, 8, error);
    if (!latencies) return std::nullopt;
    words = DecodeWords(*latencies, 2, text);
    if (!words) return bad("latencies");
    d.inputLatency = (*words)[0];
    d.outputLatency = (*words)[1];

    auto rate = Command(wire::kGetSampleRate, {}, 4, error);
    if (!rate) return std::nullopt;
    words = DecodeWords(*rate, 1, text);
    if (!words) return bad("sample rate");
    d.sampleRate = static_cast<std::uint32_t>((*words)[0]);

    // The reply has room for up to kMaxClockRecords records.
    auto clocks = Command(wire::kGetClockSources, combination, wire::clock_record::kSize * kMaxClockRecords, error);
    if (!clocks) return std::nullopt;
    auto sources = DecodeClockSources(*clocks, text);
    if (!sources) return bad("clock sources");
    d.clocks = std::move(*sources);

    auto map = Command(wire::kGetChannelMap, combination, 4 * kMaxMapWords, error);
    if (!map) return std::nullopt;
    // The channel map has no decode failure path here; whatever came back is decoded as it is.
    d.channelMap = DecodeChannelMap(*map);

    auto table = Command(wire::kGetBlockSizeTable, {}, wire::block_table::kSize, error);
    if (!table) return std::nullopt;
    // The reply holds only the table's address in driver memory. Resolve maps that memory into
    // this process on first use, and the table is then read from there.
    const auto reply = DecodeBlockTableReply(*table, text);
    if (!reply) return bad("block-size table");
    const std::uint8_t* entries = Resolve(reply->address, wire::block_table::kTableBytes, error);
    if (entries == nullptr) return std::nullopt;
    auto blockSizes = DecodeBlockSizeTable(std::span<const std::uint8_t>(entries, wire::block_table::kTableBytes), text);
    if (!blockSizes) return bad("block-size table");
    d.blockSizes = std::move(*blockSizes);

    // Inputs are asked first, then outputs, with one question per channel. Each pair has two
    // channels, so three input pairs give channels 0 to 5.
    for (bool input : {true, false}) {
        const std::size_t count = 2 * (input ? pairs_.inputs.size() : pairs_.outputs.size());
        for (std::size_t c = 0; c < count; ++c) {
            // The question goes as the direct-output buffer, which the driver answers in place.
            // CommandLocked trims it to the bytes the driver reported, so a short answer is caught
            // below.
            std::vector<std::uint8_t> question(wire::channel_info::kSize, 0);
            Put32(question, wire::channel_info::kChannel, static_cast<std::uint32_t>(c));
            Put32(question, wire::channel_info::kIsInput, input ? 1 : 0);
            auto info = Command(wire::kGetChannelInfo, {}, wire::channel_info::kSize, error, question);
            if (!info) return std::nullopt;
            if (info->size() < wire::channel_info::kSize) {
                text = std::to_string(info->size()) + " bytes";
                return bad("channel info");
            }
            // The 32-byte name field ends at its first zero byte, or takes all 32 bytes when there
            // is none.
            const auto field = std::span<const std::uint8_t>(*info).subspan(wire::channel_info::kName, 32);
            std::string channelName(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
            d.channels.push_back({static_cast<std::int32_t>(c), input, Get32(*info, wire::channel_info::kActive) != 0,
                                  Get32(*info, wire::channel_info::kSampleType), std::move(channelName)});
        }
    }
    return d;
}

std::optional<bool> AsioDriver::CanSampleRate(std::uint32_t rate, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, rate);
    const auto answer = Command(wire::kCanSampleRate, input, 4, error);
    if (!answer) return std::nullopt;
    // Anything but exactly one 4-byte word is a bad answer; a nonzero word means the rate is
    // supported.
    if (answer->size() != 4) {
        error = Failure(kResultBadAnswer, "can sample rate: no answer word");
        return std::nullopt;
    }
    return Get32(*answer, 0) != 0;
}

bool AsioDriver::SetSampleRate(std::uint32_t rate, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, rate);
    // No output is asked for, so success means only that the command succeeded.
    return Command(wire::kSetSampleRate, input, 0, error).has_value();
}

bool AsioDriver::SetClockSource(std::uint32_t index, AsioError& error) {
    std::vector<std::uint8_t> input;
    Put32(input, 0, index);
    // Room for 8 bytes is given, but the answer's content is not used.
    return Command(wire::kSetClockSource, input, 8, error).has_value();
}

}  // namespace cvasio
