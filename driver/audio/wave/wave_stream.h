// The stream of an open pin (see wave_miniport.h): its record, and what the miniport and the pair engine call.
#pragma once

#include "driver/audio/wave/wave_miniport.h"

#include <atomic>

namespace corvelmk {

class WaveStream final : public IMiniportWaveCyclicStream {
public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++references_; }
    // The last reference detaches the stream (closing its pair) and frees it.
    ULONG Release() override;

    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
    void Silence(PVOID buffer, ULONG byteCount) override;

    // For the miniport and the pair engine. The configuration mutex is held for Attach and Detach.
    NTSTATUS Attach(ChannelPair& pair);
    NTSTATUS Detach(ChannelPair& pair);
    // The port hears that the pump moved the stream's frames (dispatch level; nothing before a port is set).
    static void Notify(PVOID stream);
    void ResetClientBuffer();

    // A new stream with no reference yet taken (NewStream takes the first); null when out of memory.
    static WaveStream* Allocate(POOL_TYPE poolType, BOOLEAN capture);

    IUnknown* adapter = nullptr;  // referenced
    ChannelPair* pair = nullptr;
    KSSTATE state = KSSTATE_STOP;
    IMiniportWaveCyclic* miniport = nullptr;  // referenced
    PPORTWAVECYCLIC port = nullptr;           // referenced
    PSERVICEGROUP serviceGroup = nullptr;
    PDMACHANNEL dmaChannel = nullptr;
    StreamFormat format{};
    BOOLEAN capture = FALSE;

private:
    WaveStream() = default;
    ~WaveStream() = default;
    NTSTATUS RenderState(KSSTATE next);
    NTSTATUS CaptureState(KSSTATE next);
    std::atomic<ULONG> references_{0};
};

void LockConfiguration();
void UnlockConfiguration();

}  // namespace corvelmk
