// The wave miniport behind each filter and the stream behind each open pin.
//
// WaveMiniport owns at most one play pair (render pin) and one record pair (capture pin) of one group; its main
// pair (the play pair, else the record pair) fixes card, group and pair index of the filter. WaveStream attaches
// to its pair at NewStream (opening it) and detaches when its last reference goes (closing it); in between the
// pump moves the pair's frames through the stream's cyclic buffer (the DMA channel's) and calls the stream's
// Notify, which reaches the port.
//
// Locks: NewStream, SetFormat, SetState, GetRateWindow and a stream's destruction take the driver's
// configuration mutex (passive level). GetPosition, NormalizePhysicalPosition, SetNotificationFreq and Silence
// take none.
#pragma once

#include "driver/audio/wave/wave_format.h"
#include "driver/audio/wave/wave_names.h"
#include "driver/platform/portcls/portcls_wave.h"

namespace corvelmk {

constexpr ULONG kTagWaveObject = PoolTag("PcCr");
// The stream's cyclic buffer holds this much audio.
constexpr ULONG kCyclicBufferMs = 60;

// The driver's own interface of the miniport (IID_PrivateMiniportInterface).
class IPrivateMiniport : public IUnknown {
public:
    // The rate window of the pair behind `pinId` (its WDM mark set for the computation and cleared to 0
    // afterwards), under the configuration mutex. STATUS_INVALID_DEVICE_REQUEST for a pin without a pair.
    virtual NTSTATUS GetRateWindow(ULONG pinId, ULONG* minimum, ULONG* maximum, ChannelPair** pair) = 0;
    // The port's events interface, referenced; null when there is none.
    virtual IPortEvents* GetPortEvents() = 0;

protected:
    ~IPrivateMiniport() = default;
};

class AdapterPowerObject;

struct WaveMiniportNames {
    WCHAR subdevice[kSubdeviceNameChars];
    WCHAR filter[kFriendlyNameChars];
    WCHAR render[kFriendlyNameChars];
    WCHAR capture[kFriendlyNameChars];
};

// A new miniport with one reference: the filter of `record` and `play` (either may be null, not both), whose
// adapter object is `adapter` (referenced). Null when out of memory.
IMiniportWaveCyclic* NewWaveMiniport(AdapterPowerObject& adapter, LONG filterNumber, ChannelPair* record,
                                     ChannelPair* play);
// The miniport's names (built at creation).
const WaveMiniportNames& NamesOf(IMiniportWaveCyclic& miniport);
// Keeps the port's events interface (referenced) in the miniport.
void SetPortEvents(IMiniportWaveCyclic& miniport, IPortEvents* events);

}  // namespace corvelmk
