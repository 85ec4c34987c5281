// The per-file event queue behind the machine's event wait: a pending wait is answered by the next event, events
// that come first wait for the next wait (the last 64, with the dropped ones counted), a second wait while one
// is pending is refused, and a closed file sends nothing more.
#include "host/device_events.h"

#include <gtest/gtest.h>

#include <vector>

namespace cvhost {
namespace {

cvkernel::TargetEvent Event(std::uint8_t n) { return {GUID{0x1234, 1, 2, {n}}, {n, 0, 0, 0}}; }

TEST(FileEvents, WaitsTakeEventsInOrderAndNothingIsLostSilently) {
    std::vector<DeviceReply> sent;
    FileEvents events([&](const DeviceReply& reply) { sent.push_back(reply); });

    events.Wait(1);
    EXPECT_TRUE(sent.empty());
    events.Deliver(Event(7));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 1u);
    EXPECT_EQ(sent[0].status, 0u);
    const std::optional<WaitedEvent> first = DecodeWaitedEvent(sent[0].output);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
    EXPECT_EQ(first->dropped, 0u);

    // More events than the queue holds: the oldest go, and the next reply says how many.
    for (int n = 0; n < static_cast<int>(kMaxQueuedEvents) + 6; ++n) events.Deliver(Event(static_cast<std::uint8_t>(n)));
    events.Wait(2);
    ASSERT_EQ(sent.size(), 2u);
    const std::optional<WaitedEvent> second = DecodeWaitedEvent(sent[1].output);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data[0], 6);
    EXPECT_EQ(second->dropped, 6u);
    events.Wait(3);
    EXPECT_EQ(DecodeWaitedEvent(sent[2].output)->dropped, 0u);
    EXPECT_EQ(DecodeWaitedEvent(sent[2].output)->data[0], 7);

    // Drain the queue, then one wait pends and a second is refused.
    for (std::uint32_t id = 4; id < 4 + kMaxQueuedEvents - 2; ++id) events.Wait(id);
    const std::size_t drained = sent.size();
    events.Wait(100);
    EXPECT_EQ(sent.size(), drained);
    events.Wait(101);
    ASSERT_EQ(sent.size(), drained + 1);
    EXPECT_EQ(sent.back().id, 101u);
    EXPECT_EQ(sent.back().status, kStatusWaitPending);

    events.Close();
    events.Deliver(Event(1));
    events.Wait(102);
    EXPECT_EQ(sent.size(), drained + 1);
}

}  // namespace
}  // namespace cvhost
