// PortCls' service group: a list of member sinks serviced together when a stream notifies.
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/wave_port.h"

#include <atomic>
#include <new>

namespace {

using cvkernel::kServiceGroupTag;

// List node of the group; each one holds a reference on its sink, taken in AddMember and dropped
// either when the member is removed or when the group itself is freed.
struct Member {
    Member* next;
    PSERVICESINK sink;
};

class ServiceGroup final : public IServiceGroup {
public:
    // The reference count starts at 1, and that reference belongs to the caller of
    // PcNewServiceGroup.
    ServiceGroup() { KeInitializeSpinLock(&lock_); }

    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        // All three interfaces are answered with the same IServiceGroup pointer and one added
        // reference; any other IID clears *object so the caller never keeps a stale pointer.
        if (iid == IID_IServiceGroup || iid == IID_IServiceSink || iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IServiceGroup*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is read into a local first, so the return below does not touch the object once
        // it has been freed.
        const ULONG left = --references_;
        if (left == 0) {
            // No lock is taken while draining, because the last reference is gone; each remaining
            // sink is released and its node freed.
            while (members_ != nullptr) {
                Member* member = members_;
                members_ = member->next;
                member->sink->Release();
                ExFreePoolWithTag(member, kServiceGroupTag);
            }
            // The object was built with placement new on pool memory, so it is destroyed
            // explicitly and its storage is returned with the same tag.
            this->~ServiceGroup();
            ExFreePoolWithTag(this, kServiceGroupTag);
        }
        return left;
    }

    // Members are called under the group's lock, so a member removed has returned from its last service.
    void RequestService() override {
        KIRQL old = 0;
        KeAcquireSpinLock(&lock_, &old);
        // Sinks are called newest first, because AddMember pushes each new member at the head of
        // the list.
        for (Member* member = members_; member != nullptr; member = member->next) member->sink->RequestService();
        KeReleaseSpinLock(&lock_, old);
    }
    NTSTATUS AddMember(PSERVICESINK sink) override {
        if (sink == nullptr) return STATUS_INVALID_PARAMETER;
        // The node is allocated before the lock is taken; if allocation fails, the sink gets no
        // extra reference and the list is unchanged.
        auto* member = static_cast<Member*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Member), kServiceGroupTag));
        if (member == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        sink->AddRef();
        member->sink = sink;
        KIRQL old = 0;
        KeAcquireSpinLock(&lock_, &old);
        // Pushes at the head under the lock, so a RequestService running at the same time sees
        // either the old list or the new one.
        member->next = members_;
        members_ = member;
        KeReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }
    void RemoveMember(PSERVICESINK sink) override {
        Member* found = nullptr;
        KIRQL old = 0;
        KeAcquireSpinLock(&lock_, &old);
        // Walking a pointer to the link lets the head and any inner node be unlinked the same way;
        // only the first match goes, so a sink added twice needs two removals.
        for (Member** at = &members_; *at != nullptr; at = &(*at)->next) {
            if ((*at)->sink == sink) {
                found = *at;
                *at = found->next;
                break;
            }
        }
        KeReleaseSpinLock(&lock_, old);
        // An unknown sink is ignored; otherwise the release and the free happen after the lock is
        // dropped.
        if (found == nullptr) return;
        found->sink->Release();
        ExFreePoolWithTag(found, kServiceGroupTag);
    }
    // Delayed service is accepted but does nothing.
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG) override {}
    void CancelDelayedService() override {}

private:
    // The destructor is private, so the group can only be destroyed through Release.
    ~ServiceGroup() = default;
    std::atomic<ULONG> references_{1};
    KSPIN_LOCK lock_ = 0;
    Member* members_ = nullptr;
};

}  // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* serviceGroup, PUNKNOWN outerUnknown) {
    if (serviceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *serviceGroup = nullptr;
    // Aggregation is refused.
    if (outerUnknown != nullptr) return STATUS_INVALID_PARAMETER;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ServiceGroup), kServiceGroupTag);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *serviceGroup = new (memory) ServiceGroup();
    return STATUS_SUCCESS;
}
