// Custom notifications a driver reports on its device (IoReportTargetDeviceChangeAsynchronous with a
// TARGET_DEVICE_CUSTOM_NOTIFICATION): every file opened on that device's stack that listens gets each one, as a
// handle registered for device notifications would. Delivery is asynchronous for the reporter: the listener's
// routine must only hand the event on.
#pragma once

#include "driver/platform/base/guid.h"
#include "driver/platform/io/io_objects.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct TARGET_DEVICE_CUSTOM_NOTIFICATION {
    USHORT Version;
    USHORT Size;  // of the whole record: the header and the custom data
    GUID Event;
    PFILE_OBJECT FileObject;  // null
    LONG NameBufferOffset;    // -1: no name in the data
    UCHAR CustomDataBuffer[1];
};
using PTARGET_DEVICE_CUSTOM_NOTIFICATION = TARGET_DEVICE_CUSTOM_NOTIFICATION*;
using PDEVICE_CHANGE_COMPLETE_CALLBACK = void (*)(PVOID context);

constexpr SIZE_T kCustomNotificationHeaderBytes = offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer);

// Reports `notification` on the physical device object `pdo`; the callback (optional) runs once it was handed to
// every listener. STATUS_INVALID_PARAMETER for a record too short for its header, a device that is not a PDO, or
// null arguments.
NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT pdo, PVOID notification,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context);

namespace cvkernel {

struct TargetEvent {
    GUID event;
    std::vector<UCHAR> data;  // the custom data
};

class TargetEvents {
public:
    using Deliver = std::function<void(const TargetEvent&)>;

    // The file receives the events of `pdo` from now on (a second call replaces the first).
    void listen(const FILE_OBJECT* file, const DEVICE_OBJECT* pdo, Deliver deliver);
    void stopListening(const FILE_OBJECT* file);
    // Hands the event to every file listening on `pdo`; returns how many.
    std::size_t report(const DEVICE_OBJECT* pdo, const TargetEvent& event);

    // Removal notices: whoever holds handles on a device hears that the device is about to be removed or stopped
    // and closes them, as a handle registered for target device notifications does on a query-remove. The PnP
    // manager tells them before it sends the query, on its own thread, and the query follows once every notice
    // has returned. A notice may close its handles and stop listening; once stopListeningForRemoval returns,
    // `owner`'s notice is not running and will not run again.
    using RemovalNotice = std::function<void()>;
    void listenForRemoval(const void* owner, const DEVICE_OBJECT* pdo, RemovalNotice notice);
    void stopListeningForRemoval(const void* owner);
    // Runs the notice of every owner listening on `pdo`; returns how many ran.
    std::size_t reportQueryRemove(const DEVICE_OBJECT* pdo);

private:
    struct Listener {
        const DEVICE_OBJECT* pdo;
        Deliver deliver;
    };
    std::mutex mutex_;
    std::map<const FILE_OBJECT*, Listener> listeners_;

    struct RemovalListener {
        const DEVICE_OBJECT* pdo;
        RemovalNotice notice;
    };
    // Held while notices run, so that stopping waits for a notice in progress; recursive because a notice may
    // stop listening itself.
    std::recursive_mutex removalMutex_;
    std::map<const void*, RemovalListener> removalListeners_;
};

// The bottom of the device stack `device` belongs to (itself when nothing lies below it).
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device);

}  // namespace cvkernel
