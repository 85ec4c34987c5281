/*
 * Gives the card's adapter a power-management object and a group of service sinks.
 * AdapterPowerObject::Create ties the object to one card and builds the ServiceGroupObject it
 * owns. Its QueryInterface hands out that group for the service identifiers and itself for the
 * power and base identifiers. Power changes into D2 or D3 suspend the card's periodic service, and
 * a return to D0 resumes it. The group keeps a spinlock-guarded list of sinks and forwards each
 * RequestService to every member.
 */
#include "driver/audio/wave/adapter_power.h"

#include "driver/audio/wave/wave_miniport.h"
#include "driver/core/service/interrupt_service.h"

#include <new>

namespace corvelmk {

AdapterPowerObject* AdapterPowerObject::Create(CardInstance& card) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(AdapterPowerObject), kTagWaveObject);
    if (memory == nullptr) return nullptr;
    auto* object = new (memory) AdapterPowerObject();
    object->card = &card;
    // Without a group the half-built object is torn down through Release instead of being
    // returned.
    object->serviceGroupObject = ServiceGroupObject::Create();
    if (object->serviceGroupObject == nullptr) {
        object->Release();
        return nullptr;
    }
    // Both fields now hold the same group, but only serviceGroupObject is released in Release.
    object->serviceGroup = object->serviceGroupObject;
    return object;
}

NTSTATUS AdapterPowerObject::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // The service identifiers are answered with the object's service group, which is what they name.
    if (iid == IID_IServiceGroup || iid == IID_IServiceSink) {
        if (serviceGroupObject == nullptr) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        serviceGroupObject->AddRef();
        *object = static_cast<IServiceGroup*>(serviceGroupObject);
        return STATUS_SUCCESS;
    }
    if (iid == IID_IAdapterPowerManagement || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IAdapterPowerManagement*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG AdapterPowerObject::Release() {
    // At zero the ports and the group are released before the destructor runs. The memory is then
    // freed with the same tag Create allocated it under.
    const ULONG left = --references_;
    if (left != 0) return left;
    for (LONG i = 0; i < portCount; ++i) ports[i]->Release();
    if (serviceGroupObject != nullptr) serviceGroupObject->Release();
    this->~AdapterPowerObject();
    ExFreePoolWithTag(this, kTagWaveObject);
    return 0;
}

void AdapterPowerObject::PowerChangeState(POWER_STATE newState) {
    const DEVICE_POWER_STATE next = newState.DeviceState;
    // A repeat of the current state, or a value outside D0..D3, changes nothing.
    if (next == powerState || next < PowerDeviceD0 || next > PowerDeviceD3) return;
    if (card != nullptr) {
        // Only D2 and D3 count as suspended, so going from D1 to D0 just records the new state
        // without resuming.
        if (next == PowerDeviceD0 && (powerState == PowerDeviceD2 || powerState == PowerDeviceD3)) {
            ResumePeriodicService(*card);
        } else if (next == PowerDeviceD2 || next == PowerDeviceD3) {
            SuspendAndWait(*card);
        }
    }
    powerState = next;
}

NTSTATUS AdapterPowerObject::QueryPowerChangeState(POWER_STATE newStateQuery) {
    const DEVICE_POWER_STATE state = newStateQuery.DeviceState;
    // Every state from D0 through D3 is accepted. Anything else is reported as not implemented.
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

ServiceGroupObject* ServiceGroupObject::Create() {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ServiceGroupObject), kTagWaveObject);
    if (memory == nullptr) return nullptr;
    auto* group = new (memory) ServiceGroupObject();
    KeInitializeSpinLock(&group->lock_);
    return group;
}

NTSTATUS ServiceGroupObject::QueryInterface(REFIID iid, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (iid == IID_IServiceGroup || iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IServiceGroup*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG ServiceGroupObject::Release() {
    const ULONG left = --references_;
    if (left != 0) return left;
    // This drains the list and drops the sink reference each AddMember took.
    while (members_ != nullptr) {
        Member* member = members_;
        members_ = member->next;
        member->sink->Release();
        ExFreePoolWithTag(member, kTagWaveObject);
    }
    this->~ServiceGroupObject();
    ExFreePoolWithTag(this, kTagWaveObject);
    return 0;
}

void ServiceGroupObject::RequestService() {
    // A call that arrives while another is still forwarding returns at once. It is not queued, so
    // those sinks get only the call already running.
    if (InterlockedCompareExchange(&busy_, 1, 0) != 0) return;
    KIRQL old = 0;
    KeAcquireSpinLock(&lock_, &old);
    for (Member* member = members_; member != nullptr; member = member->next) member->sink->RequestService();
    KeReleaseSpinLock(&lock_, old);
    InterlockedExchange(&busy_, 0);
}

NTSTATUS ServiceGroupObject::AddMember(PSERVICESINK sink) {
    if (sink == nullptr) return STATUS_INVALID_PARAMETER;
    auto* member = static_cast<Member*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Member), kTagWaveObject));
    if (member == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The group holds its own reference for as long as the sink stays in the list.
    sink->AddRef();
    member->sink = sink;
    member->next = nullptr;
    KIRQL old = 0;
    KeAcquireSpinLock(&lock_, &old);
    // Appending at the tail keeps members in the order they were added, which is the order
    // RequestService calls them.
    Member** at = &members_;
    while (*at != nullptr) at = &(*at)->next;
    *at = member;
    KeReleaseSpinLock(&lock_, old);
    return STATUS_SUCCESS;
}

void ServiceGroupObject::RemoveMember(PSERVICESINK sink) {
    Member* found = nullptr;
    KIRQL old = 0;
    KeAcquireSpinLock(&lock_, &old);
    // Only the first entry for the sink is removed, so a sink added twice needs two removals.
    for (Member** at = &members_; *at != nullptr; at = &(*at)->next) {
        if ((*at)->sink == sink) {
            found = *at;
            *at = found->next;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, old);
    if (found == nullptr) return;
    // The reference is dropped after the lock is released, not while holding it.
    found->sink->Release();
    ExFreePoolWithTag(found, kTagWaveObject);
}

}  // namespace corvelmk
