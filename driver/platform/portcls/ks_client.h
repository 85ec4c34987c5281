// The machine's audio stack reaching the wave filters in-process, as the OS audio service does: every call is a
// real request (a create on an interface link or on a filter, IOCTL_KS_PROPERTY on the file), so the driver's
// own code answers. Plain C++ for host code; the KS records it hands back are those of ks.h.
//
// Threads and levels: every call runs at PASSIVE_LEVEL in a thread of the machine's kernel (the host's request
// threads, or a test's thread on a virtual kernel) and may wait. Handles are not thread-safe: one thread uses a
// handle at a time. A pin's notify callback is the exception: see KsPinHandle::Subscribe.
//
// Lifetimes: a KsPinHandle belongs to the KsFilterHandle it was created on; closing the filter (or destroying it)
// closes its pins first. When the card goes away under open handles, their requests answer
// STATUS_DEVICE_REMOVED and closing them still frees everything.
#pragma once

#include "driver/platform/io/io_requests.h"
#include "driver/platform/portcls/ks.h"
#include "driver/platform/portcls/ks_filter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cvks {

// One audio filter as the device interfaces list it.
struct FilterInfo {
    std::string link;        // "\??\...#{category}\corvelmk000000000000": pass to KsFilterHandle::Open
    std::string subdevice;   // the reference string: "corvelmk000000000000"
    std::string friendlyName;  // the interface's "FriendlyName" ("Corvel MK 1-2"), "" when none
};

// The enabled interfaces of a category (KSCATEGORY_AUDIO, _RENDER or _CAPTURE) on the machine, in registration
// order.
std::vector<FilterInfo> EnumerateFilters(const GUID& category);

struct PinInfo {
    ULONG id = 0;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_IN;  // IN: render (the client writes), OUT: capture
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;  // SINK for a streaming pin, NONE for a bridge
    GUID category{};
    ULONG possibleInstances = 0;
    ULONG currentInstances = 0;
    // Each range as the filter returned it (KSDATARANGE, or KSDATARANGE_AUDIO when FormatSize says so).
    std::vector<std::vector<UCHAR>> dataRanges;
};

class KsPinHandle;

// The position of a pin's stream: byte offset of the client pointer in the cyclic buffer (play and write
// offsets are the same for this port).
using KsPosition = KSAUDIO_POSITION;

// The cyclic buffer of a pin.
struct PinBuffer {
    void* address = nullptr;  // in-process view, valid while the pin is open
    ULONG size = 0;           // bytes
    int fd = -1;              // a memory file of the buffer, owned by the caller (close it; map `size` bytes)
};

class KsFilterHandle {
public:
    // Opens the filter behind an interface link. nullptr and `status` on failure.
    static std::unique_ptr<KsFilterHandle> Open(const std::string& link, NTSTATUS& status,
                                                cvkernel::Requestor requestor = {});
    // Closes the open pins, then the filter.
    ~KsFilterHandle();
    KsFilterHandle(const KsFilterHandle&) = delete;
    KsFilterHandle& operator=(const KsFilterHandle&) = delete;

    // KSPROPERTY_PIN_CTYPES, then for each pin its data flow, communication, category, instance counts and data
    // ranges. STATUS_SUCCESS or the first request that failed.
    NTSTATUS Pins(std::vector<PinInfo>& pins);
    // KSPROPERTY_PIN_DATAINTERSECTION with one client range (a KSDATARANGE or KSDATARANGE_AUDIO record):
    // the format the driver proposes (KSDATAFORMAT followed by its wave format).
    NTSTATUS Intersect(ULONG pinId, const void* clientRange, ULONG rangeSize, std::vector<UCHAR>& format);
    // Creates a pin with the data format (KSDATAFORMAT with its wave format, `formatSize` bytes); the driver's
    // NewStream opens the pin's channel pair. The pin is in KSSTATE_STOP.
    std::unique_ptr<KsPinHandle> CreatePin(ULONG pinId, const void* format, ULONG formatSize, NTSTATUS& status);
    // A raw IOCTL_KS_PROPERTY on the filter (input: KSPROPERTY and instance data; `output` its length and, for a
    // set, its value).
    cvkernel::RequestResult Property(const std::vector<UCHAR>& input, std::vector<UCHAR> output);

    PFILE_OBJECT File() const { return file_; }

private:
    friend class KsPinHandle;
    explicit KsFilterHandle(PFILE_OBJECT file, cvkernel::Requestor requestor) : file_(file), requestor_(requestor) {}
    void Forget(KsPinHandle* pin);
    PFILE_OBJECT file_;
    cvkernel::Requestor requestor_;
    std::vector<KsPinHandle*> pins_;
};

class KsPinHandle {
public:
    // Closes the pin: stopped (through acquire and pause as KS does), its stream released, its pair closed.
    ~KsPinHandle();
    KsPinHandle(const KsPinHandle&) = delete;
    KsPinHandle& operator=(const KsPinHandle&) = delete;

    // KSPROPERTY_CONNECTION_STATE set: the pin walks through the states in between.
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE& state);
    // KSPROPERTY_AUDIO_POSITION.
    NTSTATUS GetPosition(KsPosition& position);
    NTSTATUS Buffer(PinBuffer& buffer);
    // `callback` runs every time the stream notifies (the pump moved data), at DISPATCH_LEVEL inside the card's
    // block service, with the card's spin lock held: it must not block, wait, allocate or call back into these
    // handles; count, copy a position or wake a thread and return. An empty callback unsubscribes; when
    // Subscribe returns, the previous callback is not running and will not run again.
    NTSTATUS Subscribe(std::function<void()> callback);
    // A raw IOCTL_KS_PROPERTY on the pin.
    cvkernel::RequestResult Property(const std::vector<UCHAR>& input, std::vector<UCHAR> output);

    PFILE_OBJECT File() const { return file_; }

private:
    friend class KsFilterHandle;
    KsPinHandle(KsFilterHandle& filter, PFILE_OBJECT file) : filter_(&filter), file_(file) {}
    void Close();
    static void OnNotify(PVOID self);
    KsFilterHandle* filter_;
    PFILE_OBJECT file_;
    std::function<void()> callback_;
};

// A PCM data format for a pin create: KSDATAFORMAT (audio, PCM, WAVEFORMATEX specifier) followed by its
// WAVEFORMATEX, `bytesPerSample` bytes a sample in every channel.
std::vector<UCHAR> PcmDataFormat(ULONG channels, ULONG rate, ULONG bytesPerSample);

// The request records, for callers that build their own.
std::vector<UCHAR> PinProperty(const GUID& set, ULONG id, ULONG flags, ULONG pinId);
std::vector<UCHAR> Property(const GUID& set, ULONG id, ULONG flags);

}  // namespace cvks
