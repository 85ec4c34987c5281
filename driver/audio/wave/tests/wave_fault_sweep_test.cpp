// A client's way into a wave filter with the n-th allocation failing, for n = 1, 2, ... until the whole way
// succeeds without the fault hitting anything: opening the filter, creating a render and a capture pin and
// running both. Each fault ends in a failed request (never a success that left something undone), the card keeps
// playing for the next client, and closing what was opened returns every block. And a card unplugged under
// open pins, each way a board can go, with and without the client closing its handles when asked.
#include "driver/audio/wave/tests/wave_test_fixture.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/mm/tagged_pool.h"

#include <set>
#include <string>

namespace corvelmk::testing {
namespace {

class WaveFaultSweepTest : public WaveTest {
protected:
    cvkernel::TaggedPool& Pool() { return machine_->Kernel().pool(); }
    std::uint64_t Failures() {
        std::uint64_t failures = 0;
        for (const auto& [tag, stats] : Pool().allStats()) failures += stats.failures;
        return failures;
    }
    static ULONG Position(cvks::KsPinHandle& pin) {
        cvks::KsPosition position{};
        EXPECT_EQ(pin.GetPosition(position), STATUS_SUCCESS);
        return static_cast<ULONG>(position.PlayOffset);
    }
};

TEST_F(WaveFaultSweepTest, EveryFailedAllocationFailsItsRequestAndLeavesNothingBehind) {
    Start();
    // The periodic work's items are allocated as time passes; no time passes while the fault is armed.
    Run(10 * cvclock::kMillisecond);
    std::string link;
    for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
        if (info.friendlyName == "Corvel MK 1-2") link = info.link;
    }
    ASSERT_FALSE(link.empty());
    const std::size_t baseline = Pool().outstanding().size();
    bool completed = false;
    std::set<std::string> stagesHit;
    for (std::uint64_t n = 1; n < 500 && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::uint64_t failuresBefore = Failures();
        Pool().failNthAllocation(n);
        std::string failedAt;
        std::unique_ptr<cvks::KsFilterHandle> filter;
        std::unique_ptr<cvks::KsPinHandle> render;
        std::unique_ptr<cvks::KsPinHandle> capture;
        NTSTATUS status = STATUS_SUCCESS;
        filter = cvks::KsFilterHandle::Open(link, status);
        if (filter == nullptr) failedAt = "filter open";
        if (failedAt.empty()) {
            render = CreatePin(*filter, 0, 2, 48000, 2, status);
            if (render == nullptr) failedAt = "render pin";
        }
        if (failedAt.empty()) {
            capture = CreatePin(*filter, 2, 2, 48000, 2, status);
            if (capture == nullptr) failedAt = "capture pin";
        }
        if (failedAt.empty() && (status = render->SetState(KSSTATE_RUN)) != STATUS_SUCCESS) failedAt = "render run";
        if (failedAt.empty() && (status = capture->SetState(KSSTATE_RUN)) != STATUS_SUCCESS) failedAt = "capture run";
        Pool().clearFaults();
        const std::uint64_t injected = Failures() - failuresBefore;
        if (failedAt.empty()) {
            // Only a fault that came after the last allocation of the way lets it all succeed.
            EXPECT_EQ(injected, 0u) << "a failed allocation went unreported";
            completed = true;
            const ULONG before = Position(*render);
            Run(20 * cvclock::kMillisecond);
            EXPECT_NE(Position(*render), before) << "the pins do not move";
            EXPECT_NE(Position(*capture), 0u);
        } else {
            stagesHit.insert(failedAt);
            EXPECT_EQ(injected, 1u) << failedAt;
            EXPECT_FALSE(NT_SUCCESS(status)) << failedAt;
        }
        capture.reset();
        render.reset();
        filter.reset();
        Run(10 * cvclock::kMillisecond);
        ASSERT_EQ(Pool().outstanding().size(), baseline) << failedAt;
        // Every pair is free again for the next client.
        for (ChannelGroup& group : Card().groups) {
            for (LONG i = 0; i < group.playCount; ++i) ASSERT_EQ(group.play[i]->open, 0) << failedAt;
            for (LONG i = 0; i < group.recordCount; ++i) ASSERT_EQ(group.record[i]->open, 0) << failedAt;
        }
    }
    EXPECT_TRUE(completed);
    // Each step of the way allocates, and a fault in any of them is met.
    EXPECT_EQ(stagesHit, (std::set<std::string>{"filter open", "render pin", "capture pin", "render run",
                                                 "capture run"}));
}

// A card unplugged under a client's running pins, each way a board can go, by a client that listens for the
// card's removal notice (as the audio stack does) and by one that does not. The listening client closes its
// handles when an orderly removal or stop asks, and the card goes. The deaf client's handles keep the card busy:
// an orderly removal or stop is refused and the pins keep running. A surprise removal takes the card either way,
// the pins' requests then fail, and closing them afterwards still frees the filter, the pins, their streams and
// buffers. Every way the machine stops with nothing left.
struct UnplugWay {
    cvhost::UnplugKind kind;
    bool listens;
};

class WaveUnplugTest : public WaveTest, public ::testing::WithParamInterface<UnplugWay> {};

TEST_P(WaveUnplugTest, PinsOpenAcrossAnUnplugAreFreedWhenClosed) {
    Start();
    auto render = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    auto other = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);  // a second open of the same filter
    ASSERT_NE(render, nullptr);
    ASSERT_NE(other, nullptr);
    NTSTATUS status = 0;
    auto play = CreatePin(*render, 0, 2, 48000, 2, status);
    ASSERT_NE(play, nullptr) << std::hex << status;
    auto record = CreatePin(*other, 2, 2, 48000, 2, status);
    ASSERT_NE(record, nullptr) << std::hex << status;
    ASSERT_EQ(play->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(record->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Run(20 * cvclock::kMillisecond);

    cvkernel::TargetEvents& events = machine_->Kernel().io().targetEvents();
    int notices = 0;
    if (GetParam().listens) {
        events.listenForRemoval(this, cvkernel::StackBottom(render->File()->DeviceObject), [&] {
            ++notices;
            play.reset();
            record.reset();
            render.reset();
            other.reset();
        });
    }
    const bool surprise = GetParam().kind == cvhost::UnplugKind::Surprise;
    const bool goes = surprise || GetParam().listens;
    const cvhost::UnplugResult unplugged = machine_->Unplug(0, GetParam().kind);
    EXPECT_EQ(unplugged.ok, goes) << unplugged.message;
    EXPECT_EQ(notices, GetParam().listens && !surprise ? 1 : 0);
    events.stopListeningForRemoval(this);
    Run(20 * cvclock::kMillisecond);
    cvks::KsPosition position{};
    if (surprise) {
        EXPECT_FALSE(NT_SUCCESS(play->GetPosition(position)));
        EXPECT_FALSE(NT_SUCCESS(record->SetState(KSSTATE_PAUSE)));
    } else if (GetParam().listens) {
        EXPECT_EQ(play, nullptr);  // closed by the notice, before the driver was asked
    } else {
        EXPECT_NE(unplugged.message.find("stays"), std::string::npos) << unplugged.message;
        ASSERT_EQ(play->GetPosition(position), STATUS_SUCCESS);
        const ULONG before = static_cast<ULONG>(position.PlayOffset);
        Run(10 * cvclock::kMillisecond);
        ASSERT_EQ(play->GetPosition(position), STATUS_SUCCESS);
        EXPECT_NE(static_cast<ULONG>(position.PlayOffset), before);
    }

    // One pin closed on its own, the other with its filter.
    play.reset();
    render.reset();
    other.reset();
    record.reset();  // closed with its filter above
    if (!goes) {
        const cvhost::UnplugResult again = machine_->Unplug(0, GetParam().kind);
        EXPECT_TRUE(again.ok) << again.message;
    }
    const cvhost::StopReport report = machine_->Stop();
    EXPECT_EQ(report.outstanding, 0u) << report.text;
    machine_.reset();
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, WaveUnplugTest,
                         ::testing::Values(UnplugWay{cvhost::UnplugKind::Remove, false},
                                           UnplugWay{cvhost::UnplugKind::Stop, false},
                                           UnplugWay{cvhost::UnplugKind::Surprise, false},
                                           UnplugWay{cvhost::UnplugKind::Remove, true},
                                           UnplugWay{cvhost::UnplugKind::Stop, true},
                                           UnplugWay{cvhost::UnplugKind::Surprise, true}),
                         [](const ::testing::TestParamInfo<UnplugWay>& param) {
                             return std::string(cvhost::UnplugKindName(param.param.kind)) +
                                    (param.param.listens ? "ByAListeningClient" : "ByADeafClient");
                         });

}  // namespace
}  // namespace corvelmk::testing
