/*
 * Implements the wave miniport of one filter and the property handler that reports a pin's
 * constrained data ranges. The miniport lives in non-paged pool with its own reference count. It
 * gives the port its filter descriptor, builds a concrete format from a client range within the
 * pair's rate window, and creates streams in NewStream. Each new stream validates the format and
 * attaches to its pair, then gets a service group and a DMA buffer from the port. GetRateWindow
 * reads the pair's clock window under the configuration mutex, whether it is called directly or
 * through the private interface from ConstrainedDataRangesHandler. The free functions after the
 * anonymous namespace create the miniport and reach its names and port events by casting down to
 * the concrete class.
 */
#include "driver/audio/wave/wave_miniport.h"

#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/wave/adapter_power.h"
#include "driver/audio/wave/wave_descriptors.h"
#include "driver/audio/wave/wave_guids.h"
#include "driver/audio/wave/wave_stream.h"
#include "driver/core/context/driver_globals.h"

#include <new>

namespace corvelmk {
namespace {

// One object behind three interfaces. Every interface pointer it hands out shares the single count
// in references_, and with the destructor private the object ends only through Release.
class WaveMiniport final : public IPrivateMiniport, public IMiniportWaveCyclic, public IPowerNotify {
public:
    WaveMiniport(AdapterPowerObject& adapterObject, LONG number, ChannelPair* record, ChannelPair* play)
        : adapter(&adapterObject), filterNumber(number), recordPair(record), playPair(play),
          mainPair(play != nullptr ? play : record) {
        adapter->AddRef();
        // The subdevice name comes from the main pair, so a filter with only a record pair is
        // named after that pair.
        FormatSubdeviceName(mainPair->card->cardNumber, mainPair->group->index, mainPair->index, names.subdevice);
        FriendlyNameOf(mainPair, names.filter);
        // A missing play or record pair leaves its friendly name empty.
        FriendlyNameOf(playPair, names.render);
        FriendlyNameOf(recordPair, names.capture);
    }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        PVOID answer = nullptr;
        // IUnknown and IMiniport resolve to the IMiniportWaveCyclic base, so a query for either
        // gives the same pointer as one for the cyclic interface.
        if (iid == IID_PrivateMiniportInterface) {
            answer = static_cast<IPrivateMiniport*>(this);
        } else if (iid == IID_IMiniportWaveCyclic || iid == IID_IMiniport || iid == IID_IUnknown) {
            answer = static_cast<IMiniportWaveCyclic*>(this);
        } else if (iid == IID_IPowerNotify) {
            answer = static_cast<IPowerNotify*>(this);
        }
        *object = answer;
        // An unknown interface leaves the output null and adds no reference.
        if (answer == nullptr) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left != 0) return left;
        // Drops the references taken in SetPortEvents, Init and the constructor, then destroys in
        // place and frees with the tag NewWaveMiniport allocated with.
        if (portEvents != nullptr) portEvents->Release();
        if (port != nullptr) port->Release();
        adapter->Release();
        this->~WaveMiniport();
        ExFreePoolWithTag(this, kTagWaveObject);
        return 0;
    }

    // --- IMiniportWaveCyclic ---
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
        if (description == nullptr) return STATUS_INVALID_PARAMETER;
        // The descriptor depends on card, group, pair index and OS major version; a null result
        // fails the call.
        const PCFILTER_DESCRIPTOR* found = FindFilterDescriptor(mainPair->card->cardNumber, mainPair->group->index,
                                                                mainPair->index, g_driver->osMajor);
        *description = const_cast<PPCFILTER_DESCRIPTOR>(found);
        return found != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                                   PVOID resultantFormat, PULONG resultantLength) override;
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC newPort) override {
        if (newPort == nullptr) return STATUS_INVALID_PARAMETER;
        // Referencing the new port before releasing the old one keeps it alive when Init is called
        // again with the same port.
        newPort->AddRef();
        if (port != nullptr) port->Release();
        port = newPort;
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) override;

    // --- IPowerNotify ---
    void PowerChangeNotify(POWER_STATE) override {}

    // --- IPrivateMiniport ---
    NTSTATUS GetRateWindow(ULONG pinId, ULONG* minimum, ULONG* maximum, ChannelPair** pair) override {
        LockConfiguration();
        ChannelPair* found = PairOfPin(pinId);
        NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
        if (found != nullptr) {
            // The mark is 1 only while the window is computed, so PairRateWindow sees the pair as
            // held by WDM and the pair is left unmarked afterwards.
            found->wdmMark = 1;
            const RateWindow window = PairRateWindow(*found);
            found->wdmMark = 0;
            if (minimum != nullptr) *minimum = window.minimum;
            if (maximum != nullptr) *maximum = window.maximum;
            status = STATUS_SUCCESS;
        }
        // The pair is written even on failure, as null, so callers can tell a bridge pin from a
        // pair.
        if (pair != nullptr) *pair = found;
        UnlockConfiguration();
        return status;
    }
    IPortEvents* GetPortEvents() override {
        // The caller gets its own reference and must release it.
        if (portEvents != nullptr) portEvents->AddRef();
        return portEvents;
    }

    // A streaming pin maps to the record pair when it gives data out, else to the play pair; a bridge pin (or
    // a pin the filter does not have) to none.
    ChannelPair* PairOfPin(ULONG pinId) {
        PPCFILTER_DESCRIPTOR filter = nullptr;
        // No descriptor, or a pin index past the descriptor's pin count, gives no pair.
        if (!NT_SUCCESS(GetDescription(&filter)) || pinId >= filter->PinCount) return nullptr;
        const KSPIN_DESCRIPTOR& pin = filter->Pins[pinId].KsPinDescriptor;
        if (pin.Communication == KSPIN_COMMUNICATION_NONE) return nullptr;
        // Data flowing out of the filter is capture, hence the record pair; either pair may be
        // null for a filter with one direction.
        return pin.DataFlow == KSPIN_DATAFLOW_OUT ? recordPair : playPair;
    }

    AdapterPowerObject* adapter;
    LONG filterNumber;
    ChannelPair* recordPair;
    ChannelPair* playPair;
    ChannelPair* mainPair;
    PPORTWAVECYCLIC port = nullptr;
    IPortEvents* portEvents = nullptr;
    WaveMiniportNames names{};

private:
    ~WaveMiniport() = default;
    std::atomic<ULONG> references_{1};
};

// Valid only for objects made by NewWaveMiniport, since it casts the interface down to the
// concrete class.
WaveMiniport& Self(IMiniportWaveCyclic& miniport) { return static_cast<WaveMiniport&>(miniport); }

// Result sizes per specifier: header, dsound buffer description and extensible wave format; header
// and wave format; or header alone.
constexpr ULONG kDsoundResultBytes = sizeof(KSDATAFORMAT) + sizeof(KSDSOUND_BUFFERDESC) + sizeof(WAVEFORMATEXTENSIBLE);
constexpr ULONG kWaveResultBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
constexpr ULONG kMaxValidBits = 24;
// The cbSize of a WAVEFORMATEXTENSIBLE: the bytes after its WAVEFORMATEX part.
constexpr USHORT kExtensibleExtra = 22;

// Bytes of the container for a bit depth: 20 or 24 bits take 4 bytes, so 24-bit stereo has block
// align 8; more than 32 bits gives 0.
ULONG ContainerBytes(ULONG bits) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 32) return 4;
    return 0;
}

// Builds one concrete format from the client's range and the pin's own range. A first call with
// outputLength 0 learns the size, and a second call fills the format.
NTSTATUS WaveMiniport::DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                             ULONG outputLength, PVOID resultantFormat, PULONG resultantLength) {
    if (clientRange == nullptr || myRange == nullptr || resultantLength == nullptr) return STATUS_INVALID_PARAMETER;
    if (!(clientRange->MajorFormat == myRange->MajorFormat) || !(clientRange->SubFormat == myRange->SubFormat)) {
        return STATUS_NO_MATCH;
    }
    // AC3 over S/PDIF keeps its own tag and sub-format in the result; every other match is written
    // as PCM in an extensible format.
    const bool ac3 = clientRange->SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    ULONG length = 0;
    bool waveFormat = true;
    if (clientRange->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        length = kDsoundResultBytes;
    } else if (clientRange->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        length = kWaveResultBytes;
    } else if (clientRange->Specifier == KSDATAFORMAT_SPECIFIER_NONE) {
        length = sizeof(KSDATAFORMAT);
        waveFormat = false;
    } else {
        return STATUS_NO_MATCH;
    }
    *resultantLength = length;
    if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < length) return STATUS_BUFFER_TOO_SMALL;
    if (resultantFormat == nullptr) return STATUS_INVALID_PARAMETER;

    // Sized for the largest result. A dsound buffer description stays zeroed, and only the first
    // length bytes are copied out.
    alignas(8) UCHAR result[kDsoundResultBytes] = {};
    auto* header = reinterpret_cast<KSDATAFORMAT*>(result);
    *header = *clientRange;
    header->FormatSize = length;
    if (waveFormat) {
        // The audio fields of a range shorter than an audio range are not there to read.
        if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || myRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
            return STATUS_NO_MATCH;
        }
        const auto& client = *reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
        const auto& own = *reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);
        // At most two channels are offered, whatever the client range allows.
        const ULONG channels = client.MaximumChannels < 2 ? client.MaximumChannels : 2;
        ULONG minimum = 0;
        ULONG maximum = 0;
        ChannelPair* pair = nullptr;
        // Fails for a pin without a pair, such as a bridge pin, so such a pin matches nothing.
        if (!NT_SUCCESS(GetRateWindow(pinId, &minimum, &maximum, &pair))) return STATUS_NO_MATCH;
        ULONG rate = 0;
        // Under the per-pair descriptor set the pin's own range bounds the rate, and no current
        // rate is preferred.
        if (g_driver->osMajor == kPerPairOsMajor) {
            minimum = own.MinimumSampleFrequency;
            maximum = own.MaximumSampleFrequency;
        } else if (pair != nullptr) {
            LockConfiguration();
            // The mark is set only around the source choice, as in GetRateWindow, so the same
            // source is chosen as for the window.
            pair->wdmMark = 1;
            const ClockSource* source = PairClockSource(*pair);
            pair->wdmMark = 0;
            const ULONG current = source != nullptr ? CurrentRate(*source) : 0;
            UnlockConfiguration();
            // A clock already running at a rate both ranges accept is kept, so opening the stream
            // does not force a rate change.
            if (current != 0 && current >= client.MinimumSampleFrequency && current <= client.MaximumSampleFrequency &&
                current >= minimum && current <= maximum) {
                rate = current;
            }
        }
        // Otherwise the client's maximum is taken if the window holds it, else the window's
        // maximum if it still reaches the client's minimum. With a window of 44100-96000: client
        // 8000-192000 gives 96000, 8000-48000 gives 48000, and 8000-32000 matches nothing.
        if (rate == 0) {
            if (client.MaximumSampleFrequency <= maximum) {
                if (client.MaximumSampleFrequency < minimum) return STATUS_NO_MATCH;
                rate = client.MaximumSampleFrequency;
            } else {
                if (maximum < client.MinimumSampleFrequency) return STATUS_NO_MATCH;
                rate = maximum;
            }
        }
        ULONG bits = 0;
        // Bits follow the same rule against the pin's own range: with the pin's 16-32 and the
        // client's 8-24 the result is 24.
        if (client.MaximumBitsPerSample <= own.MaximumBitsPerSample) {
            if (client.MaximumBitsPerSample < own.MinimumBitsPerSample) return STATUS_NO_MATCH;
            bits = client.MaximumBitsPerSample;
        } else {
            if (own.MaximumBitsPerSample < client.MinimumBitsPerSample) return STATUS_NO_MATCH;
            bits = own.MaximumBitsPerSample;
        }
        // Two channels of 24 bits give 2 × 4 = 8 bytes per frame; at 48000 Hz nAvgBytesPerSec is
        // 384000.
        const ULONG blockAlign = channels * ContainerBytes(bits);
        header->SampleSize = blockAlign;
        // In a dsound result the wave format follows the buffer description, otherwise it follows
        // the header directly.
        const ULONG offset = length == kDsoundResultBytes ? sizeof(KSDATAFORMAT) + sizeof(KSDSOUND_BUFFERDESC)
                                                          : sizeof(KSDATAFORMAT);
        WAVEFORMATEXTENSIBLE wave{};
        wave.Format.wFormatTag = ac3 ? WAVE_FORMAT_DOLBY_AC3_SPDIF : WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = static_cast<USHORT>(channels);
        wave.Format.nSamplesPerSec = rate;
        wave.Format.nAvgBytesPerSec = blockAlign * rate;
        wave.Format.nBlockAlign = static_cast<USHORT>(blockAlign);
        wave.Format.wBitsPerSample = static_cast<USHORT>(bits);
        wave.Format.cbSize = kExtensibleExtra;
        // Valid bits are capped at 24, so a 32-bit container reports 24 valid bits.
        wave.Samples.wValidBitsPerSample = static_cast<USHORT>(bits < kMaxValidBits ? bits : kMaxValidBits);
        // In the standard speaker mask, stereo gets front left and right (3) and anything else
        // gets front center (4).
        wave.dwChannelMask = channels == 2 ? 3 : 4;
        wave.SubFormat = ac3 ? KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF : KSDATAFORMAT_SUBTYPE_PCM;
        RtlCopyMemory(result + offset, &wave, sizeof wave);
    }
    RtlCopyMemory(resultantFormat, result, length);
    return STATUS_SUCCESS;
}

// The steps run in order: validate and attach under the configuration mutex, reference this
// miniport, the port and the adapter, then get a service group and a master DMA channel whose
// buffer holds kCyclicBufferMs of audio.
NTSTATUS WaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                 ULONG, BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                                 PSERVICEGROUP* serviceGroup) {
    if (stream == nullptr || dmaChannel == nullptr || serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    (void)outerUnknown;  // the stream is its own outer unknown
    WaveStream* created = WaveStream::Allocate(poolType, capture);
    if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Each failure path drops this extra reference with Release, which frees whatever the stream
    // holds by then.
    created->AddRef();
    ChannelPair* pair = capture ? recordPair : playPair;
    *dmaChannel = nullptr;
    *serviceGroup = nullptr;
    // A filter without a pair in the requested direction cannot open a stream.
    if (pair == nullptr || dataFormat == nullptr) {
        created->Release();
        return STATUS_UNSUCCESSFUL;
    }
    LockConfiguration();
    // Attach opens the pair with the validated format. created->pair stays null until it succeeds,
    // so Release detaches only an attached pair.
    if (!ValidateFormat(*pair, *dataFormat, created->format) || !NT_SUCCESS(created->Attach(*pair))) {
        UnlockConfiguration();
        created->Release();
        return STATUS_UNSUCCESSFUL;
    }
    created->pair = pair;
    AddRef();
    created->miniport = this;
    port->AddRef();
    created->port = port;
    adapter->AddRef();
    created->adapter = adapter;
    NTSTATUS status = PcNewServiceGroup(&created->serviceGroup, nullptr);
    if (NT_SUCCESS(status)) {
        // At 48000 Hz, 60 ms is 2880 frames; with 4 bytes per frame the buffer is 11520 bytes.
        const ULONG length = (created->format.rate * kCyclicBufferMs / 1000) * created->format.blockAlign;
        status = port->NewMasterDmaChannel(&created->dmaChannel, nullptr, nullptr, length, FALSE, TRUE,
                                           static_cast<DMA_WIDTH>(0xFFFFFFFF), static_cast<DMA_SPEED>(0xFFFFFFFF));
        if (NT_SUCCESS(status)) status = created->dmaChannel->AllocateBuffer(length, nullptr);
        // Both objects are dropped here and their fields nulled, so the Release below does not
        // release them again.
        if (!NT_SUCCESS(status)) {
            if (created->dmaChannel != nullptr) created->dmaChannel->Release();
            created->dmaChannel = nullptr;
            created->serviceGroup->Release();
            created->serviceGroup = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        UnlockConfiguration();
        created->Release();
        return status;
    }
    // Hands the DMA buffer to the pair as its client buffer while the mutex still holds back other
    // configuration.
    created->ResetClientBuffer();
    UnlockConfiguration();
    // The caller gets its own references to the channel and the group; the stream keeps its own
    // until its last Release.
    created->dmaChannel->AddRef();
    created->serviceGroup->AddRef();
    *dmaChannel = created->dmaChannel;
    *serviceGroup = created->serviceGroup;
    *stream = created;
    return STATUS_SUCCESS;
}

}  // namespace

IMiniportWaveCyclic* NewWaveMiniport(AdapterPowerObject& adapter, LONG filterNumber, ChannelPair* record,
                                     ChannelPair* play) {
    // A filter needs at least one pair. The object is placed in non-paged pool and starts with one
    // reference.
    if (record == nullptr && play == nullptr) return nullptr;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(WaveMiniport), kTagWaveObject);
    if (memory == nullptr) return nullptr;
    return new (memory) WaveMiniport(adapter, filterNumber, record, play);
}

const WaveMiniportNames& NamesOf(IMiniportWaveCyclic& miniport) { return Self(miniport).names; }

void SetPortEvents(IMiniportWaveCyclic& miniport, IPortEvents* events) {
    WaveMiniport& self = Self(miniport);
    // The new interface is stored without an added reference, taking over the caller's; any
    // previous one is released.
    if (self.portEvents != nullptr) self.portEvents->Release();
    self.portEvents = events;
}

// Answers a pin's constrained data ranges from the miniport's rate window. Basic support reports
// get access, and a get returns a multiple-item header followed by two audio ranges.
NTSTATUS ConstrainedDataRangesHandler(PCPROPERTY_REQUEST* request) {
    constexpr ULONG kDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION);
    constexpr ULONG kAccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    constexpr ULONG kAnswerBytes = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE_AUDIO);
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    PCPROPERTY_REQUEST& r = *request;
    // Basic support writes the full description when it fits, else just the access flags; an empty
    // buffer learns the description's size.
    if (r.Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        if (r.ValueSize >= kDescriptionBytes) {
            KSPROPERTY_DESCRIPTION description{};
            description.AccessFlags = kAccessFlags;
            description.DescriptionSize = kDescriptionBytes;
            description.PropTypeSet = KSIDENTIFIER{KSPROPTYPESETID_General, 3, 0};
            RtlCopyMemory(r.Value, &description, sizeof description);
            r.ValueSize = kDescriptionBytes;
            return STATUS_SUCCESS;
        }
        if (r.ValueSize >= sizeof(ULONG)) {
            const ULONG flags = kAccessFlags;
            RtlCopyMemory(r.Value, &flags, sizeof flags);
            r.ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        if (r.ValueSize == 0) {
            r.ValueSize = kDescriptionBytes;
            return STATUS_BUFFER_OVERFLOW;
        }
        r.ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!(r.Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    // The pin id is the request's instance data; a request without it names no pin.
    if (r.Instance == nullptr || r.InstanceSize < sizeof(ULONG) || r.MajorTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG pinId = 0;
    RtlCopyMemory(&pinId, r.Instance, sizeof pinId);
    PVOID found = nullptr;
    // The major target is the miniport. The reference QueryInterface adds is released right after
    // the window is read.
    if (!NT_SUCCESS(r.MajorTarget->QueryInterface(IID_PrivateMiniportInterface, &found)) || found == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* miniport = static_cast<IPrivateMiniport*>(found);
    ULONG minimum = 0;
    ULONG maximum = 0;
    const NTSTATUS status = miniport->GetRateWindow(pinId, &minimum, &maximum, nullptr);
    miniport->Release();
    if (!NT_SUCCESS(status)) return status;
    // Size negotiation: 0 asks for the size, a ULONG buffer gets the size written into it, the
    // exact size gets the full answer, and any other buffer holding at least a header gets the
    // header alone with ValueSize trimmed to it.
    if (r.ValueSize == 0) {
        r.ValueSize = kAnswerBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (r.ValueSize == sizeof(ULONG)) {
        const ULONG size = kAnswerBytes;
        RtlCopyMemory(r.Value, &size, sizeof size);
        return STATUS_SUCCESS;
    }
    const KSMULTIPLE_ITEM header{kAnswerBytes, 2};
    if (r.ValueSize == kAnswerBytes) {
        KSDATARANGE_AUDIO ranges[2];
        // The two ranges are filled from the window by RenderRangeTemplates.
        RenderRangeTemplates(minimum, maximum, ranges);
        RtlCopyMemory(r.Value, &header, sizeof header);
        RtlCopyMemory(static_cast<UCHAR*>(r.Value) + sizeof header, ranges, sizeof ranges);
        return STATUS_SUCCESS;
    }
    if (r.ValueSize >= sizeof(KSMULTIPLE_ITEM)) {
        RtlCopyMemory(r.Value, &header, sizeof header);
        r.ValueSize = sizeof header;
        return STATUS_SUCCESS;
    }
    r.ValueSize = 0;
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
