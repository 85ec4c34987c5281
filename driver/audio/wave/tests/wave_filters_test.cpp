// The card's wave filters as the audio stack sees them, through the KS client (every answer comes from the
// driver over the request path): the eight filters and their names and interface values, the pins, the
// data-range intersection, the constrained-data-ranges property, and a render pin whose ramp comes out of
// the board's output bit-exact.
#include "driver/audio/wave/wave_descriptors.h"
#include "driver/audio/wave/wave_guids.h"
#include "driver/audio/wave/wave_names.h"
#include "driver/platform/portcls/ks_client.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/card_context.h"
#include "driver/audio/wave/tests/wave_test_fixture.h"

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

namespace corvelmk::testing {
namespace {

// Adds nothing to WaveTest; it only gives the filter tests below their own suite name.
class WaveFiltersTest : public WaveTest {};

// Eight filters are registered under the audio and render categories, but only six under capture.
// The names vector is compared whole, so the order of enumeration is checked as well as the text.
TEST_F(WaveFiltersTest, ACardOffersEightNamedFiltersAndGroupTwoHasNoCaptureInterface) {
    Start();
    const auto audio = cvks::EnumerateFilters(KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 8u);
    std::vector<std::string> names;
    for (const auto& info : audio) names.push_back(info.friendlyName);
    EXPECT_EQ(names, (std::vector<std::string>{"Corvel MK 1-2", "Corvel MK 3-4", "Corvel MK 5-6", "Corvel MK 7-8",
                                               "Corvel MK 9-10", "Corvel MK 11-12", "Corvel MK 13-14",
                                               "Corvel MK 15-16"}));
    // Subdevice names are "corvelmk" followed by zero-padded four-digit fields. The test below
    // shows this: arguments 2, 3 and 1 give 0002, 0003 and 0001. The eighth filter's name
    // therefore carries 0000, 0003 and 0003.
    EXPECT_EQ(audio[7].subdevice, "corvelmk000000030003");
    EXPECT_EQ(cvks::EnumerateFilters(KSCATEGORY_RENDER).size(), 8u);
    const auto capture = cvks::EnumerateFilters(KSCATEGORY_CAPTURE);
    // Eight filters less the two that match the group-2 prefix leaves six, so each capture
    // subdevice is checked for that prefix.
    ASSERT_EQ(capture.size(), 6u);
    for (const auto& info : capture) {
        EXPECT_EQ(info.subdevice.find("corvelmk00000002"), std::string::npos) << info.subdevice;
    }
}

TEST(WaveNames, SubdeviceAndPairNames) {
    WCHAR name[kSubdeviceNameChars];
    FormatSubdeviceName(2, 3, 1, name);
    EXPECT_EQ(std::u16string(name), u"corvelmk000200030001");
    CHAR pair[kPairNameChars];
    // The second argument evaluates to 10; the expected text is compared as a fixed string,
    // without deriving it.
    FormatPairName(2, 8 + 2 * 1, pair);
    EXPECT_STREQ(pair, "Corvel MK 35-36");
}

// Pointer equality between different argument sets shows that a descriptor is shared, not copied.
// Null means no descriptor exists for that combination.
TEST(WaveDescriptors, PerPairSetCarriesEachFiltersOwnNamesAndSharedSetSharesOne) {
    const PCFILTER_DESCRIPTOR* card3 = FindFilterDescriptor(3, 3, 2, 6);
    ASSERT_NE(card3, nullptr);
    EXPECT_EQ(*card3->Pins[kPinRenderBridge].KsPinDescriptor.Name, kPairPinNames[3][6][0]);
    EXPECT_EQ(*card3->Pins[kPinCaptureBridge].KsPinDescriptor.Name, kPairPinNames[3][6][1]);
    EXPECT_EQ(*card3->Pins[kPinRenderBridge].KsPinDescriptor.Category, kBridgeCategory);
    // Pins the table entry to a fixed literal, so any edit to the name table shows up here.
    const GUID expected = {0x62905BFE, 0x7589, 0x45EF, {0x97, 0xAC, 0xC4, 0x30, 0x18, 0x5B, 0xCB, 0x6F}};
    EXPECT_EQ(kPairPinNames[3][6][0], expected);
    // A set ending in 6 can resolve to the same descriptor as one ending in 5. This is the shared
    // descriptor, not a per-pair one.
    EXPECT_EQ(FindFilterDescriptor(4, 0, 0, 6), FindFilterDescriptor(0, 0, 0, 5));
    EXPECT_EQ(FindFilterDescriptor(0, 2, 2, 6), nullptr);
    const PCFILTER_DESCRIPTOR* shared = FindFilterDescriptor(5, 3, 2, 5);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared, FindFilterDescriptor(0, 3, 0, 5));
    EXPECT_EQ(*shared->Pins[kPinRenderBridge].KsPinDescriptor.Name, kSharedRenderBridgeName);
    // The shared set's capture bridge has no name GUID. Its pin name can then only come from its
    // category.
    EXPECT_EQ(shared->Pins[kPinCaptureBridge].KsPinDescriptor.Name, nullptr);
    const PCFILTER_DESCRIPTOR* group2 = FindFilterDescriptor(0, 2, 1, 6);
    ASSERT_NE(group2, nullptr);
    // Two pins, one node and two connections. This is the render-only shape that explains why
    // group 2 has no capture interface.
    EXPECT_EQ(group2->PinCount, 2u);
    EXPECT_EQ(group2->NodeCount, 1u);
    EXPECT_EQ(group2->ConnectionCount, 2u);
}

// Pin 0 is render (sink, data flowing in) with two data ranges. Pin 2 is capture (data flowing
// out). Pin 1 is a bridge with no communication.
TEST_F(WaveFiltersTest, PinsAndIntersectionOfTheFirstFilter) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    std::vector<cvks::PinInfo> pins;
    ASSERT_EQ(filter->Pins(pins), STATUS_SUCCESS);
    ASSERT_EQ(pins.size(), 4u);
    EXPECT_EQ(pins[0].dataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(pins[0].communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(pins[0].dataRanges.size(), 2u);
    EXPECT_EQ(pins[2].dataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(pins[1].communication, KSPIN_COMMUNICATION_NONE);

    // Render negotiates up to 192000 Hz, capture of the same filter up to 212000 Hz (the OS 6 window is the
    // pin's own range); 24 bits take a 4-byte container.
    const auto wide = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 6, 8, 24, 1000, 400000);
    std::vector<UCHAR> format;
    ASSERT_EQ(filter->Intersect(0, &wide, sizeof wide, format), STATUS_SUCCESS);
    // 104 bytes are the 64-byte KSDATAFORMAT header followed by the 40-byte WAVEFORMATEXTENSIBLE,
    // so the wave format is read at offset 64.
    ASSERT_EQ(format.size(), 104u);
    WAVEFORMATEXTENSIBLE wave{};
    std::memcpy(&wave, format.data() + 64, sizeof wave);
    EXPECT_EQ(wave.Format.nSamplesPerSec, 192000u);
    EXPECT_EQ(wave.Format.nChannels, 2u);
    EXPECT_EQ(wave.Format.wBitsPerSample, 24u);
    // Six channels were requested but two come back. Two channels times the 4-byte container for
    // 24 bits gives an 8-byte block.
    EXPECT_EQ(wave.Format.nBlockAlign, 8u);
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, 24u);
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    ASSERT_EQ(filter->Intersect(2, &wide, sizeof wide, format), STATUS_SUCCESS);
    std::memcpy(&wave, format.data() + 64, sizeof wave);
    // The same client range on the capture pin is capped at that pin's own maximum instead of
    // render's.
    EXPECT_EQ(wave.Format.nSamplesPerSec, 212000u);
}

// The intersection's answers by specifier and buffer size, straight from the request path.
TEST_F(WaveFiltersTest, IntersectionReportsItsLengthBeforeRefusingAShortBuffer) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    struct Case {
        GUID specifier;
        ULONG length;
    };
    // The DirectSound answer is 8 bytes longer than the WAVEFORMATEX one. The wave format always
    // sits in the last 40 bytes, which is why the copy below reads from the end.
    for (const Case& c : {Case{KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104}, Case{KSDATAFORMAT_SPECIFIER_DSOUND, 112}}) {
        const auto range = ClientRange(c.specifier, 0, 8, 32, 8000, 48000);
        auto input = cvks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 0);
        // Size covers the 8-byte KSMULTIPLE_ITEM header plus the single range, and Count is 1.
        // Only those first 8 bytes are appended, then the range itself.
        const KSMULTIPLE_ITEM list{static_cast<ULONG>(8 + sizeof range), 1};
        input.insert(input.end(), reinterpret_cast<const UCHAR*>(&list), reinterpret_cast<const UCHAR*>(&list) + 8);
        input.insert(input.end(), reinterpret_cast<const UCHAR*>(&range),
                     reinterpret_cast<const UCHAR*>(&range) + sizeof range);
        // An empty output buffer gets STATUS_BUFFER_OVERFLOW with the needed length in
        // information. A buffer one byte short is refused outright.
        auto none = filter->Property(input, {});
        EXPECT_EQ(none.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(none.information, c.length);
        EXPECT_EQ(filter->Property(input, std::vector<UCHAR>(c.length - 1)).status, STATUS_BUFFER_TOO_SMALL);
        auto full = filter->Property(input, std::vector<UCHAR>(c.length));
        ASSERT_EQ(full.status, STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE wave{};
        std::memcpy(&wave, full.output.data() + c.length - sizeof wave, sizeof wave);
        EXPECT_EQ(wave.Format.nChannels, 0u);  // a client range of 0 channels gets 0
        EXPECT_EQ(wave.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(wave.Format.wBitsPerSample, 32u);
        // The 32-bit container reports only 24 valid bits.
        EXPECT_EQ(wave.Samples.wValidBitsPerSample, 24u);
        EXPECT_EQ(wave.dwChannelMask, 4u);
    }
    // An unknown specifier matches nothing.
    auto odd = ClientRange(KSDATAFORMAT_SUBTYPE_ANALOG, 2, 8, 16, 8000, 48000);
    std::vector<UCHAR> format;
    // The analog subtype GUID is used here as a specifier, so it matches neither the WAVEFORMATEX
    // nor the DirectSound specifier.
    EXPECT_EQ(filter->Intersect(0, &odd, sizeof odd, format), STATUS_NO_MATCH);
}

TEST_F(WaveFiltersTest, ConstrainedDataRangesBySize) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    const auto get = cvks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, KSPROPERTY_TYPE_GET, 0);
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Size 0 learns the total of 184. Size 3 is too small for even the Size field and gets 0
    // bytes. Size 4 gets only Size. Size 100 gets the 8-byte header. Size 184 gets the header plus
    // two entries of 88 bytes.
    for (const Case& c : {Case{0, STATUS_BUFFER_OVERFLOW, 184}, Case{3, STATUS_SUCCESS, 0}, Case{4, STATUS_SUCCESS, 4},
                          Case{100, STATUS_SUCCESS, 8}, Case{184, STATUS_SUCCESS, 184}}) {
        const auto answer = filter->Property(get, std::vector<UCHAR>(c.size));
        EXPECT_EQ(answer.status, c.status) << c.size;
        EXPECT_EQ(answer.information, c.information) << c.size;
        // The Count field is only present once the whole 8-byte header fits.
        if (c.size >= 8 && NT_SUCCESS(answer.status)) {
            KSMULTIPLE_ITEM header{};
            std::memcpy(&header, answer.output.data(), sizeof header);
            EXPECT_EQ(header.Size, 184u);
            EXPECT_EQ(header.Count, 2u);
        }
    }
    const auto all = filter->Property(get, std::vector<UCHAR>(184));
    KSDATARANGE_AUDIO second{};
    // The second entry starts after the 8-byte header and the first 88-byte entry.
    std::memcpy(&second, all.output.data() + 8 + 88, sizeof second);
    EXPECT_EQ(second.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    // The play window of group 0 narrowed to the internal clock's window of the card's clock mode.
    const ClockSource& internal = *g_driver->cardList->context->clockSources[0];
    // The expected window is the group's 6000 to 192000 Hz clamped to the internal clock's limits.
    // It is computed here because those limits depend on the card's clock mode.
    EXPECT_EQ(second.MinimumSampleFrequency, std::max<ULONG>(6000u, internal.minimumRate));
    EXPECT_EQ(second.MaximumSampleFrequency, std::min<ULONG>(192000u, internal.maximumRate));
    // A bridge pin has no pair; a request without the pin id names none.
    EXPECT_EQ(filter->Property(cvks::PinProperty(KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_GET, 1), std::vector<UCHAR>(184))
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(filter->Property(cvks::Property(KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_GET), std::vector<UCHAR>(184)).status,
              STATUS_INVALID_PARAMETER);
    const auto support =
        cvks::PinProperty(KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_BASICSUPPORT, 0);
    // Basic support follows the same rules: 0 bytes learns 40, 2 bytes is too small, 4 bytes gets
    // the access flags only, and 40 bytes gets everything.
    for (const Case& c : {Case{0, STATUS_BUFFER_OVERFLOW, 40}, Case{2, STATUS_BUFFER_TOO_SMALL, 0},
                          Case{4, STATUS_SUCCESS, 4}, Case{40, STATUS_SUCCESS, 40}}) {
        const auto answer = filter->Property(support, std::vector<UCHAR>(c.size));
        EXPECT_EQ(answer.status, c.status) << c.size;
        EXPECT_EQ(answer.information, c.information) << c.size;
    }
    // Short or odd property requests.
    EXPECT_EQ(filter->Property(std::vector<UCHAR>(10), std::vector<UCHAR>(4)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter->Property(cvks::Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET),
                               std::vector<UCHAR>(4))
                  .status,
              STATUS_INVALID_PARAMETER);
}

// WaveFormat takes channels, rate and bytes per sample. The 9-10 filter accepts 2- and 4-byte
// samples with up to eight channels. The 11-12 filter accepts only two channels with 4-byte
// samples. Both refuse 3-byte samples, 300000 Hz and zero channels.
TEST_F(WaveFiltersTest, PinCreationValidatesTheFormat) {
    Start();
    auto first = OpenByName("Corvel MK 9-10", KSCATEGORY_AUDIO);
    auto second = OpenByName("Corvel MK 11-12", KSCATEGORY_AUDIO);
    ASSERT_TRUE(first && second);
    NTSTATUS status = 0;
    struct Case {
        cvks::KsFilterHandle* filter;
        ULONG channels, rate, bytes;
        bool accepted;
    };
    for (const Case& c : {Case{first.get(), 4, 48000, 3, false}, Case{first.get(), 4, 48000, 2, true},
                          Case{first.get(), 4, 48000, 4, true}, Case{first.get(), 8, 48000, 4, true},
                          Case{second.get(), 4, 48000, 2, false}, Case{second.get(), 4, 48000, 4, false},
                          Case{second.get(), 2, 48000, 4, true},
                          Case{second.get(), 8, 48000, 4, false}, Case{first.get(), 2, 300000, 2, false},
                          Case{first.get(), 0, 48000, 2, false}}) {
        const auto format = WaveFormat(c.channels, c.rate, c.bytes);
        auto pin = c.filter->CreatePin(0, format.data(), static_cast<ULONG>(format.size()), status);
        EXPECT_EQ(pin != nullptr, c.accepted) << c.channels << "ch " << c.bytes << "B " << c.rate;
    }
    // A bridge pin cannot be created; a second render pin is one too many.
    const auto stereo = WaveFormat(2, 48000, 2);
    // 82 bytes hold the 64-byte header and an 18-byte WAVEFORMATEX; the render pin below is
    // accepted with that same length.
    EXPECT_EQ(first->CreatePin(1, stereo.data(), 82, status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
    auto pin = first->CreatePin(0, stereo.data(), 82, status);
    ASSERT_NE(pin, nullptr);
    // The pin from the line above still holds the render slot.
    EXPECT_EQ(first->CreatePin(0, stereo.data(), 82, status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
}

TEST_F(WaveFiltersTest, ARampWrittenIntoTheCyclicBufferComesOutOfOutputZeroBitExact) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_RENDER);
    ASSERT_NE(filter, nullptr);
    const auto format = WaveFormat(2, 48000, 2);
    NTSTATUS status = 0;
    auto pin = filter->CreatePin(0, format.data(), static_cast<ULONG>(format.size()), status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    cvks::PinBuffer buffer;
    ASSERT_EQ(pin->Buffer(buffer), STATUS_SUCCESS);
    // 2880 frames of 4 bytes each, 16-bit stereo, which is 60 ms at 48 kHz.
    EXPECT_EQ(buffer.size, 2880u * 4);
    EXPECT_GE(buffer.fd, 0);
    ::close(buffer.fd);
    // The ramp: frame n carries n on the left and -n on the right, written a whole buffer ahead of the position.
    std::uint64_t written = 0;
    // Writes frames from written up to upTo, wrapping modulo the buffer's frame count. The int16
    // casts make the ramp wrap after 32767, and the output check below applies the same casts.
    auto fill = [&](std::uint64_t upTo) {
        auto* samples = static_cast<std::int16_t*>(buffer.address);
        const ULONG frames = buffer.size / 4;
        for (; written < upTo; ++written) {
            samples[2 * (written % frames)] = static_cast<std::int16_t>(written);
            samples[2 * (written % frames) + 1] = static_cast<std::int16_t>(-static_cast<std::int16_t>(written));
        }
    };
    // Fills one whole buffer before the pin runs, so the first pass already plays ramp data.
    fill(buffer.size / 4);
    std::atomic<int> notifies{0};
    ASSERT_EQ(pin->Subscribe([&] { notifies.fetch_add(1); }), STATUS_SUCCESS);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::string error;
    const std::filesystem::path path = dir_ / "out0.wav";
    auto capture = board_->StartCapture(0, path, 0.2, error);
    ASSERT_NE(capture, nullptr) << error;
    std::uint64_t consumed = 0;
    ULONG last = 0;
    // 60 steps of 5 ms play 300 ms. Each step moves about 960 bytes, far less than the 11520-byte
    // buffer, so the position can never lap between two reads.
    for (int step = 0; step < 60; ++step) {
        Run(5 * cvclock::kMillisecond);
        cvks::KsPosition position{};
        ASSERT_EQ(pin->GetPosition(position), STATUS_SUCCESS);
        const auto now = static_cast<ULONG>(position.PlayOffset);
        // The modulo handles wraparound. For example, last 11000 and now 400 give (400 + 11520 -
        // 11000) % 11520 = 920 bytes, which is 230 frames.
        consumed += ((now + buffer.size - last) % buffer.size) / 4;
        last = now;
        // Keeps the written data one full buffer ahead of what has been consumed.
        fill(consumed + buffer.size / 4);
    }
    EXPECT_GT(notifies.load(), 0);
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<std::int32_t> samples(static_cast<std::size_t>(info.frames) * info.channels);
    // sf_readf_int scales samples to the full 32-bit range, so each 16-bit value sits in the top
    // half and is recovered below with a shift by 16.
    sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    // Find the first ramp frame and check every following one.
    std::size_t start = 0;
    while (start < samples.size() / 2 && samples[2 * start] == 0) ++start;
    ASSERT_LT(start + 1000, samples.size() / 2);
    // From here, each of the next 1000 frames must step left by one and mirror it on the right.
    // Any lost or repeated frame fails.
    const std::int32_t first = samples[2 * start] >> 16;
    for (std::size_t i = 0; i < 1000; ++i) {
        const auto expected = static_cast<std::int16_t>(first + static_cast<std::int32_t>(i));
        ASSERT_EQ(samples[2 * (start + i)] >> 16, expected) << i;
        ASSERT_EQ(samples[2 * (start + i) + 1] >> 16, static_cast<std::int16_t>(-expected)) << i;
    }
}

TEST_F(WaveFiltersTest, ClosingTheFilterWithAPinOpenFreesThePair) {
    Start();
    auto filter = OpenByName("Corvel MK 3-4", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    const auto format = WaveFormat(2, 48000, 2);
    NTSTATUS status = 0;
    // Pin 2 is the capture pin, and running it ties up the pair of the 3-4 filter.
    auto pin = filter->CreatePin(2, format.data(), static_cast<ULONG>(format.size()), status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Run(20 * cvclock::kMillisecond);
    filter.reset();  // closes the pin first: its stream goes and the pair is free again
    KSSTATE state{};
    // The pin object outlives its handle, but every request on it now fails.
    EXPECT_EQ(pin->GetState(state), STATUS_INVALID_HANDLE);
    auto again = OpenByName("Corvel MK 3-4", KSCATEGORY_AUDIO);
    ASSERT_NE(again, nullptr);
    // Succeeds only if closing the filter released the pair.
    auto pin2 = again->CreatePin(2, format.data(), static_cast<ULONG>(format.size()), status);
    EXPECT_NE(pin2, nullptr) << std::hex << status;
}

}  // namespace
}  // namespace corvelmk::testing
