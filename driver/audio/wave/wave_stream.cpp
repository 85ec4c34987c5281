/*
 * Implements the cyclic stream of one pin, along with the wrappers for the configuration mutex. A
 * stream is placed in pool memory and attached to its channel pair by NewStream. On its last
 * Release it detaches under the mutex and drops the DMA channel, the service group and its
 * adapter, miniport and port references. Attach sets the pair's owner and Notify callback, through
 * which the pump reaches the port, and Detach clears them. Format and state changes run under the
 * mutex; position and silence calls read the format and the pair's client pointer without a lock.
 */
#include "driver/audio/wave/wave_stream.h"

#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/context/driver_globals.h"

#include <cstring>
#include <new>

namespace corvelmk {

void LockConfiguration() { KeWaitForSingleObject(&g_driver->configMutex, Executive, KernelMode, FALSE, nullptr); }
void UnlockConfiguration() { KeReleaseMutex(&g_driver->configMutex, FALSE); }

WaveStream* WaveStream::Allocate(POOL_TYPE poolType, BOOLEAN capture) {
    void* memory = ExAllocatePoolWithTag(poolType, sizeof(WaveStream), kTagWaveObject);
    if (memory == nullptr) return nullptr;
    auto* stream = new (memory) WaveStream();
    stream->capture = capture;
    return stream;
}

NTSTATUS WaveStream::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IMiniportWaveCyclicStream || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IMiniportWaveCyclicStream*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG WaveStream::Release() {
    const ULONG left = --references_;
    if (left != 0) return left;
    // The pair is set only after Attach succeeded in NewStream, so only an attached stream
    // detaches.
    if (pair != nullptr) {
        LockConfiguration();
        Detach(*pair);
        UnlockConfiguration();
    }
    if (dmaChannel != nullptr) {
        // The buffer is freed before the channel's reference is dropped.
        dmaChannel->FreeBuffer();
        dmaChannel->Release();
    }
    if (serviceGroup != nullptr) serviceGroup->Release();
    if (adapter != nullptr) adapter->Release();
    if (miniport != nullptr) miniport->Release();
    if (port != nullptr) port->Release();
    this->~WaveStream();
    ExFreePoolWithTag(this, kTagWaveObject);
    return 0;
}

NTSTATUS WaveStream::Attach(ChannelPair& target) {
    // The mark is set before the open and stays set even when the open fails.
    target.wdmMark = 1;
    // With spare2 nonzero in the validated format, the pair is claimed without being opened here.
    if (format.spare2 == 0) {
        ULONG rate = format.rate;
        LONG code = 0;
        if (OpenPair(target, format, rate, code) != 1) return STATUS_UNSUCCESSFUL;
    }
    target.wdmUse = 1;
    target.owner = this;
    // From here on the pump calls Notify with this stream.
    target.notify = Notify;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::Detach(ChannelPair& target) {
    // A pair owned by another stream, or by none, is left alone and reported as detached.
    if (target.owner != this) return STATUS_SUCCESS;
    if (ClosePair(target) != 1) return STATUS_UNSUCCESSFUL;
    // The pump skips a closed pair; taking its lock once more waits out a pump that started before the close.
    CardContext& card = *target.card;
    const bool locked = AcquireHardwareLock(card) != FALSE;
    target.owner = nullptr;
    target.notify = nullptr;
    if (locked) ReleaseHardwareLock(card);
    target.wdmUse = 0;
    return STATUS_SUCCESS;
}

void WaveStream::Notify(PVOID self) {
    auto* stream = static_cast<WaveStream*>(self);
    if (stream->port != nullptr) stream->port->Notify(stream->serviceGroup);
}

void WaveStream::ResetClientBuffer() {
    if (pair == nullptr || dmaChannel == nullptr) return;
    AttachClientBuffer(*pair, static_cast<PUCHAR>(dmaChannel->SystemAddress()), dmaChannel->BufferSize());
}

NTSTATUS WaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (dataFormat == nullptr || pair == nullptr) return STATUS_UNSUCCESSFUL;
    WAVEFORMATEX wave{};
    if (WaveFormatOf(*dataFormat, dataFormat->FormatSize, wave) == nullptr) return STATUS_UNSUCCESSFUL;
    LockConfiguration();
    NTSTATUS status = STATUS_SUCCESS;
    CardContext& card = *pair->card;
    // A locked, measured clock whose rate cannot be set fixes the rate, so a format at any other
    // rate is refused.
    ClockSource* current = card.syncGroup != nullptr ? SourceAt(card, card.syncGroup->currentSource) : nullptr;
    StreamFormat next{};
    if (current != nullptr && current->settable == 0 && current->measured != 0 &&
        current->lockState == kClockLocked && wave.nSamplesPerSec != CurrentRate(*current)) {
        status = STATUS_UNSUCCESSFUL;
    } else if (state == KSSTATE_RUN) {
        status = STATUS_UNSUCCESSFUL;
    } else if (!ValidateFormat(*pair, *dataFormat, next)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        format = next;
        ClockSource* source = PairClockSource(*pair);
        // Moves the clock to the new rate, and waits with WaitRate when SetRate answers
        // kRateTaken.
        if (source != nullptr && SetRate(*source, next.rate) == kRateTaken) WaitRate(*source);
    }
    UnlockConfiguration();
    return status;
}

ULONG WaveStream::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    // For example, a block align of 4 at 48000 Hz over 10 ms gives 1920 bytes.
    if (framingSize != nullptr) *framingSize = format.blockAlign * format.rate * interval / 1000;
    return interval;
}

NTSTATUS WaveStream::SetState(KSSTATE next) {
    if (pair == nullptr) return STATUS_UNSUCCESSFUL;
    LockConfiguration();
    // The handlers compare against the previous state, so state takes the new value only after
    // they return, whatever their status.
    const NTSTATUS status = capture ? CaptureState(next) : RenderState(next);
    state = next;
    UnlockConfiguration();
    return status;
}

// A DMA engine that does not come up fails the run (the pair stays paused).
NTSTATUS WaveStream::RenderState(KSSTATE next) {
    ChannelPair& p = *pair;
    // Pauses an open pair that is not yet paused: through PausePair when it runs, else only by
    // flagging it paused.
    auto pauseAction = [&p] {
        if (p.open == 0 || p.paused != 0) return;
        if (p.running != 0) {
            PausePair(p);
        } else {
            p.paused = 1;
        }
    };
    switch (next) {
    case KSSTATE_RUN: {
        LONG run = 0;
        // Only a pair not yet running is prefilled; a negative result from either step fails the
        // run.
        if (p.running == 0) run = PrefillPlay(p);
        if (run >= 0) run = StartPlay(p);
        return run < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    }
    case KSSTATE_STOP:
        StopPlay(p);
        // After the stop the DMA buffer is handed to the pair again as its client buffer.
        ResetClientBuffer();
        return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
        if (state == KSSTATE_RUN) pauseAction();
        return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
        if (state == KSSTATE_PAUSE) {
            StopPlay(p);
        } else if (state == KSSTATE_STOP) {
            // From STOP, ACQUIRE marks the pair paused without starting it.
            pauseAction();
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WaveStream::CaptureState(KSSTATE next) {
    ChannelPair& p = *pair;
    switch (next) {
    case KSSTATE_RUN:
        return RunCapturePair(p) < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    case KSSTATE_STOP:
        StopRecord(p);
        // A stopped capture pair is also marked paused.
        p.paused = 1;
        ResetClientBuffer();
        return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
        if (state == KSSTATE_RUN && p.open != 0 && p.running != 0 && p.paused == 0) PausePair(p);
        return STATUS_SUCCESS;
    case KSSTATE_ACQUIRE:
        if (state == KSSTATE_PAUSE) {
            StopRecord(p);
            p.paused = 1;
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WaveStream::GetPosition(PULONG position) {
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    if (pair == nullptr) return STATUS_UNSUCCESSFUL;
    // One read of the pointer the pump advances at dispatch level.
    const PUCHAR pointer = __atomic_load_n(&pair->clientPointer, __ATOMIC_ACQUIRE);
    *position = static_cast<ULONG>(pointer - pair->clientBase);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::NormalizePhysicalPosition(LONGLONG* physicalPosition) {
    if (physicalPosition == nullptr) return STATUS_INVALID_PARAMETER;
    // A format without frames or rate has no time to give.
    if (format.blockAlign == 0 || format.rate == 0) return STATUS_UNSUCCESSFUL;
    // At 48000 Hz this is 208 units of 100 ns per frame, so 960 bytes at block align 4 are 240
    // frames, or 49920.
    const ULONG per100ns = 10000000u / format.rate;
    *physicalPosition = (*physicalPosition / static_cast<LONGLONG>(format.blockAlign)) * per100ns;
    return STATUS_SUCCESS;
}

void WaveStream::Silence(PVOID buffer, ULONG byteCount) {
    if (buffer == nullptr) return;
    // Unsigned 8-bit PCM is silent at 0x80; wider samples are silent at 0.
    std::memset(buffer, format.bytesPerSample == 1 ? 0x80 : 0, byteCount);
}

}  // namespace corvelmk
