// The card's adapter power object and its service group object. The power object also keeps the filters the
// card registered, so the card's teardown can take them away before the card's records go.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/platform/portcls/portcls_wave.h"

#include <atomic>

namespace corvelmk {

constexpr int kMaxCardFilters = 16;

class ServiceGroupObject;

class AdapterPowerObject final : public IAdapterPowerManagement {
public:
    // A new object with one reference, at D0, with an empty service group; null when out of memory.
    static AdapterPowerObject* Create(CardInstance& card);

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override;
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    CardInstance* card = nullptr;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    ServiceGroupObject* serviceGroupObject = nullptr;
    IServiceGroup* serviceGroup = nullptr;
    // The ports registered for the card's filters, referenced.
    IPortWaveCyclic* ports[kMaxCardFilters] = {};
    LONG portCount = 0;

private:
    AdapterPowerObject() = default;
    ~AdapterPowerObject() = default;
    std::atomic<ULONG> references_{1};
};

// The adapter's service group: a busy word and a list of member sinks.
class ServiceGroupObject final : public IServiceGroup {
public:
    static ServiceGroupObject* Create();

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override;
    void RequestService() override;
    NTSTATUS AddMember(PSERVICESINK sink) override;
    void RemoveMember(PSERVICESINK sink) override;
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG) override {}
    void CancelDelayedService() override {}

private:
    struct Member {
        Member* next;
        PSERVICESINK sink;
    };
    ServiceGroupObject() = default;
    ~ServiceGroupObject() = default;
    std::atomic<ULONG> references_{1};
    LONG busy_ = 0;
    KSPIN_LOCK lock_ = 0;
    Member* members_ = nullptr;
};

}  // namespace corvelmk
