#include "panel/core/cards/pending_calls.h"

namespace cvpanel {

MainThreadCalls::~MainThreadCalls() = default;

void MainThreadCalls::RunOnMainThread(const PendingCall& call) {
    if (OnMainThread()) {
        call.function(call.target, call.record, call.data);
        return;
    }
    post_(new PendingCall(call));
}

void MainThreadCalls::OnMainThreadCall(PendingCall* call) {
    std::unique_ptr<PendingCall> owned(call);
    if (!owned || owned->function == nullptr) return;
    queue_.push_back(std::move(owned));
    // An outer handler is draining the queue (a call processed messages): it runs this one in turn.
    if (queue_.size() > 1) return;
    while (!queue_.empty()) {
        const PendingCall& first = *queue_.front();
        first.function(first.target, first.record, first.data);
        queue_.pop_front();
    }
}

}  // namespace cvpanel
