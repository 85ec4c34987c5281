// The machine's stream service in virtual time: the replies a stream's requests get from its start to its end,
// and which refusals are wrong requests (invalid) and which are failures of the card.
#include "host/streams/machine_streams.h"

#include "driver/testing/driver_machine_test_base.h"

#include <sndfile.h>

#include <vector>

namespace cvstream {
namespace {

using cvhost::Reply;
using cvhost::ReplyKind;
using cvhost::StreamRequest;

// Each test starts with one board (4448:0A) plugged as card 0. TearDown closes every stream before
// stopping the machine, and expects the stop to report nothing outstanding.
class MachineStreamsTest : public corvelmk::testing::DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4448:0A").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
    }
    void TearDown() override {
        // Streams are closed first, so the stop's outstanding count covers only what is left after
        // they end.
        streams_.CloseAll();
        const cvhost::StopReport stopped = machine_->Stop();
        EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
    }

    // Every helper goes through Answer with this machine, so a test sees the reply a client of the
    // service would get.
    Reply Ask(const StreamRequest& request) { return streams_.Answer(*machine_, request); }
    Reply Play(int card, const std::string& pair, const std::filesystem::path& path) {
        return Ask({.action = StreamRequest::Action::Play, .card = card, .pair = pair, .path = path.string()});
    }
    // A recording always targets card 0, at 16 bits, into recorded.wav in the test directory.
    Reply Record(const std::string& pair, double seconds) {
        return Ask({.action = StreamRequest::Action::Record, .card = 0, .pair = pair,
                    .path = (dir_ / "recorded.wav").string(), .seconds = seconds, .bits = 16});
    }
    Reply Status(std::uint64_t id) { return Ask({.action = StreamRequest::Action::Status, .id = id}); }
    Reply Cancel(std::uint64_t id) { return Ask({.action = StreamRequest::Action::Cancel, .id = id}); }
    // Time here is virtual: RunMs(50) advances the kernel's clock by 50 ms at once.
    void RunMs(int ms) { machine_->Kernel().advanceBy(ms * cvclock::kMillisecond); }

    // Writes play.wav in stereo at 48 kHz, 16-bit, so each call overwrites the previous file.
    std::filesystem::path Wav(sf_count_t frames) {
        const std::filesystem::path path = dir_ / "play.wav";
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        // There is one value per channel per frame. libsndfile keeps the top 16 bits of an int
        // sample, so 1 << 24 is stored as 256.
        const std::vector<int> values(static_cast<std::size_t>(2 * frames), 1 << 24);
        sf_writef_int(file, values.data(), frames);
        sf_close(file);
        return path;
    }

    MachineStreams streams_;
};

TEST_F(MachineStreamsTest, AStreamIsFollowedFromItsStartToItsCancel) {
    const std::filesystem::path wav = Wav(48000);
    // Stream ids start at 1, and the body of the Ok reply is the new id.
    EXPECT_EQ(Play(0, "Corvel MK 1-2", wav), (Reply{ReplyKind::Ok, "1\n"}));
    RunMs(50);
    // The status body is "running" followed by two numbers. A body other than "running 0 0" shows
    // that frames moved in the 50 ms.
    const Reply running = Status(1);
    EXPECT_EQ(running.kind, ReplyKind::Ok);
    EXPECT_TRUE(running.body.starts_with("running ")) << running.body;
    EXPECT_TRUE(running.body.ends_with(" 0\n")) << running.body;  // the file's end is not read yet
    EXPECT_NE(running.body, "running 0 0\n");

    // The second open of a busy pair is a well-formed request that the card refused with -50, so
    // the reply is Failed, not Invalid.
    EXPECT_EQ(Play(0, "Corvel MK 1-2", wav),
              (Reply{ReplyKind::Failed, "Corvel MK 1-2 did not open: -50: the pair is open already\n"}));
    // A cancelled stream stays known and reports as failed. A second cancel is Failed, while an id
    // that was never given is Invalid.
    EXPECT_EQ(Cancel(1), (Reply{ReplyKind::Ok, "stream 1 cancelled\n"}));
    const Reply cancelled = Status(1);
    EXPECT_EQ(cancelled.kind, ReplyKind::Failed);
    EXPECT_TRUE(cancelled.body.starts_with("stream 1 failed after ")) << cancelled.body;
    EXPECT_TRUE(cancelled.body.ends_with(" frames: cancelled\n")) << cancelled.body;
    EXPECT_EQ(Cancel(1), (Reply{ReplyKind::Failed, "stream 1 has ended already\n"}));
    EXPECT_EQ(Status(7), (Reply{ReplyKind::Invalid, "there is no stream 7\n"}));
    EXPECT_EQ(Cancel(7), (Reply{ReplyKind::Invalid, "there is no stream 7\n"}));

    // The pair is free again; a recording runs at the rate the clock kept.
    EXPECT_EQ(Record("Corvel MK 1-2", 0.01), (Reply{ReplyKind::Ok, "2\n"}));
    RunMs(50);
    EXPECT_EQ(Status(2), (Reply{ReplyKind::Ok, "done 480\n"}));
}

// A pair the card does not have is a wrong word of the request; a card that is not there or a file that cannot
// be played is a request that failed.
TEST_F(MachineStreamsTest, WrongTargetsAreInvalidAndMissingOnesFail) {
    const std::filesystem::path wav = Wav(100);
    const struct {
        Reply reply;
        ReplyKind kind;
        std::string said;
    } cases[] = {
        {Play(4, "Corvel MK 1-2", wav), ReplyKind::Failed, "card 4 is not a started card of this machine\n"},
        {Play(0, "Corvel MK 1-3", wav), ReplyKind::Invalid, "no pair of card 0 is named \"Corvel MK 1-3\"; its play pairs are Corvel MK 1-2, Corvel MK 3-4, "
         "Corvel MK 5-6, Corvel MK 7-8, Corvel MK 9-10, Corvel MK 11-12, Corvel MK 13-14, Corvel MK 15-16\n"},
        {Record("Corvel MK 7-8", 1), ReplyKind::Invalid, "Corvel MK 7-8 of card 0 is a play pair: it does not record\n"},
        {Play(0, "Corvel MK 1-2", dir_ / "none.wav"), ReplyKind::Failed, "cannot read " + (dir_ / "none.wav").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EQ(c.reply.kind, c.kind);
        // The body is matched as a substring, since the missing-file reply may say more after the
        // path.
        EXPECT_NE(c.reply.body.find(c.said), std::string::npos) << c.reply.body;
    }
}

}  // namespace
}  // namespace cvstream
