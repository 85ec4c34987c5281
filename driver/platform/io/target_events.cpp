/*
 * Keeps two listener tables, each under its own mutex. File objects receive custom notifications
 * for a PDO, and owners receive removal notices for it. Custom events are copied out under the
 * lock and delivered after it is released. Removal notices instead run with their recursive mutex
 * held, so stopping waits for a notice in progress. IoReportTargetDeviceChangeAsynchronous checks
 * the record, copies its custom data into a TargetEvent and reports it on the PDO.
 */
#include "driver/platform/io/target_events.h"

#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"

namespace cvkernel {

void TargetEvents::listen(const FILE_OBJECT* file, const DEVICE_OBJECT* pdo, Deliver deliver) {
    std::lock_guard lock(mutex_);
    listeners_[file] = {pdo, std::move(deliver)};
}

void TargetEvents::stopListening(const FILE_OBJECT* file) {
    std::lock_guard lock(mutex_);
    listeners_.erase(file);
}

std::size_t TargetEvents::report(const DEVICE_OBJECT* pdo, const TargetEvent& event) {
    // The routines are copied out so they run without mutex_ held; a routine may then call listen
    // or stopListening without deadlocking on the non-recursive mutex.
    std::vector<Deliver> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [file, listener] : listeners_) {
            if (listener.pdo == pdo) targets.push_back(listener.deliver);
        }
    }
    for (const Deliver& deliver : targets) deliver(event);
    return targets.size();
}

void TargetEvents::listenForRemoval(const void* owner, const DEVICE_OBJECT* pdo, RemovalNotice notice) {
    std::lock_guard lock(removalMutex_);
    removalListeners_[owner] = {pdo, std::move(notice)};
}

void TargetEvents::stopListeningForRemoval(const void* owner) {
    std::lock_guard lock(removalMutex_);
    removalListeners_.erase(owner);
}

std::size_t TargetEvents::reportQueryRemove(const DEVICE_OBJECT* pdo) {
    std::lock_guard lock(removalMutex_);
    // The owners are collected first because a notice may erase map entries, which would break
    // iteration over the map.
    std::vector<const void*> owners;
    for (const auto& [owner, listener] : removalListeners_) {
        if (listener.pdo == pdo) owners.push_back(owner);
    }
    std::size_t told = 0;
    for (const void* owner : owners) {
        // An earlier notice may have stopped this one (one owner closing another's handles).
        const auto found = removalListeners_.find(owner);
        if (found == removalListeners_.end()) continue;
        // The function is copied so it stays alive even if the notice erases its own entry.
        const RemovalNotice notice = found->second.notice;
        notice();
        ++told;
    }
    return told;
}

// Follows AttachedTo down the stack until a device has no extension or nothing below it.
PDEVICE_OBJECT StackBottom(PDEVICE_OBJECT device) {
    while (device != nullptr && device->DeviceObjectExtension != nullptr &&
           device->DeviceObjectExtension->AttachedTo != nullptr) {
        device = device->DeviceObjectExtension->AttachedTo;
    }
    return device;
}

}  // namespace cvkernel

NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT pdo, PVOID notification,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context) {
    if (pdo == nullptr || notification == nullptr) return STATUS_INVALID_PARAMETER;
    cvkernel::IoManager& io = cvkernel::Kernel::current().io();
    // Only devices with a PDO description are accepted.
    if (io.pdoDescription(pdo) == nullptr) return STATUS_INVALID_PARAMETER;
    const auto* record = static_cast<const TARGET_DEVICE_CUSTOM_NOTIFICATION*>(notification);
    if (record->Size < kCustomNotificationHeaderBytes) return STATUS_INVALID_PARAMETER;
    cvkernel::TargetEvent event{record->Event, {}};
    // The data is the Size bytes minus the header; a Size of exactly the header gives empty data.
    event.data.assign(record->CustomDataBuffer, record->CustomDataBuffer + (record->Size - kCustomNotificationHeaderBytes));
    (void)io.targetEvents().report(pdo, event);
    // The callback runs before return, after every listener has been handed the event, although
    // the status says pending.
    if (callback != nullptr) callback(context);
    return STATUS_PENDING;
}
