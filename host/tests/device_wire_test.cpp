/*
 * Checks the socket protocol that carries device requests and replies between processes. A request
 * is encoded into a frame, its fixed-size head is parsed alone, and only then is the body read and
 * joined to it. Encoders and header parsers refuse any frame whose shape breaks the rules for its
 * code or major function. The file also checks how ReturnedOutput picks the output length for each
 * method, that DeviceSocketPath gives one socket per link, and that StreamReader reads exact byte
 * counts and ties each passed descriptor to the byte range of the frame it came with.
 */
#include "host/device_wire.h"

#include "host/socket_io.h"
#include "shared/ioctl_codes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

namespace cvhost {
namespace {

// ParseRequestHeader takes a fixed-extent span, so the caller's frame must hold at least
// kRequestHeaderBytes bytes.
std::span<const std::uint8_t, kRequestHeaderBytes> RequestHead(const std::vector<std::uint8_t>& frame) {
    return std::span<const std::uint8_t, kRequestHeaderBytes>(frame.data(), kRequestHeaderBytes);
}

// Follows the receiving side's order: parse the head alone, check that the body length it
// announces equals what follows, then build the request from head and body. Any field that is lost
// or changed on the way shows up as a mismatch with the original.
DeviceRequest RoundTrip(const DeviceRequest& request) {
    std::string error;
    const auto frame = EncodeRequest(request, error);
    EXPECT_EQ(error, "");
    EXPECT_GE(frame.size(), kRequestHeaderBytes);
    auto header = ParseRequestHeader(RequestHead(frame), error);
    EXPECT_TRUE(header) << error;
    EXPECT_EQ(header->BodyBytes(), frame.size() - kRequestHeaderBytes);
    return CompleteRequest(*header, std::span(frame).subspan(kRequestHeaderBytes));
}

// The cases are a buffered control with nothing carried, a direct control carrying its output
// buffer, a read, and a write with the largest id. Between them they cover each buffer field empty
// and filled.
TEST(DeviceWire, RequestsOfEveryShapeComeBackByteForByte) {
    const DeviceRequest cases[] = {
        {7, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 920, {}},
        {8, kWireDeviceControl, cvwire::kIoctlParameterGet, {1, 2, 3, 4}, 4, {0xAA, 0xBB, 0xCC, 0xDD}},
        {9, kWireRead, 0, {}, 1736, {}},
        {0xFFFFFFFF, kWireWrite, 0, {0, 0xFF, 0x80}, 0, {}},
    };
    for (const auto& request : cases) {
        EXPECT_EQ(RoundTrip(request), request) << "id " << request.id;
    }
}

// The expected head traces the layout. The magic sits at 0 and id 0x01020304 is stored as 4,3,2,1
// at 4. The major byte 0x0E is at 8, followed by three zero bytes. The code is at 12, input length
// 1 at 16, output length 2 at 20 and carried-output length 0 at 24, for 28 bytes in all. The
// single input byte follows as the body.
TEST(DeviceWire, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
    std::string error;
    const auto frame = EncodeRequest({0x01020304, kWireDeviceControl, 0xC211E040, {0x55}, 2, {}}, error);
    const std::vector<std::uint8_t> head(frame.begin(), frame.begin() + kRequestHeaderBytes);
    const std::vector<std::uint8_t> expected = {'C', 'V', 'R', 'Q', 4, 3, 2, 1, 0x0E, 0, 0, 0, 0x40, 0xE0,
                                                0x11, 0xC2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, expected);
    EXPECT_EQ(frame.back(), 0x55);
}

// A header is refused before any body is read, whatever the peer claims.
TEST(DeviceWire, BrokenRequestHeadersAreRefused) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        const char* error;
    };
    // Each case changes one byte of a valid frame at an offset from the layout above. Bytes 19 and
    // 23 are the top bytes of the input and output lengths, so 0x7F there claims nearly 2 GiB.
    // Byte 24 set to 4 claims carried output.
    const Case cases[] = {
        {"magic", 0, 'X', "not a device request frame"},
        {"reserved byte", 10, 1, "reserved request bytes are not zero"},
        {"create over the socket", 8, 0x00, "major function 0 is not served over a device socket"},
        {"input beyond the limit", 19, 0x7F, "buffer longer than"},
        {"output beyond the limit", 23, 0x7F, "buffer longer than"},
        {"carried output on a buffered code", 24, 4, "do not match the code's method"},
    };
    std::string error;
    // The base frame uses a buffered code with 4 output bytes and no body, so the one changed byte
    // is each case's only fault.
    const auto good = EncodeRequest({1, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 4, {}}, error);
    ASSERT_FALSE(good.empty());
    for (const auto& c : cases) {
        auto frame = good;
        frame[c.offset] = c.value;
        error.clear();
        EXPECT_FALSE(ParseRequestHeader(RequestHead(frame), error)) << c.what;
        // Errors are matched by substring, so a message may add detail such as the limit it broke.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(DeviceWire, RequestsThatBreakTheRulesAreNotEncoded) {
    // Ids 3 and 4 show that a read may carry no input and a write may ask for no output. Id 5 is
    // one byte over kMaxDeviceBufferBytes, and id 6 has a major byte the wire does not serve.
    const DeviceRequest cases[] = {
        // A direct code must carry exactly its output buffer.
        {1, kWireDeviceControl, cvwire::kIoctlParameterGet, {}, 4, {1, 2}},
        // A buffered code carries none.
        {2, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 4, {1, 2, 3, 4}},
        {3, kWireRead, 0, {1}, 4, {}},
        {4, kWireWrite, 0, {1}, 4, {}},
        {5, kWireDeviceControl, 0, std::vector<std::uint8_t>(kMaxDeviceBufferBytes + 1), 0, {}},
        {6, 0x12, 0, {}, 0, {}},
        // The machine's mapping requests have one shape each.
        {7, kWireMappedRegisterRead, 0, std::vector<std::uint8_t>(8), 8, {}},
        {8, kWireMappedRegisterWrite, 0, std::vector<std::uint8_t>(8), 0, {}},
        {9, kWireMappingQuery, 0xC211E034, std::vector<std::uint8_t>(8), 8, {}},
        {13, kWireMappingShare, 0, std::vector<std::uint8_t>(8), 8, {}},
        {14, kWireMappingShare, 0, std::vector<std::uint8_t>(12), kMappingShareReplyBytes, {}},
        // The event wait carries nothing and asks for exactly one event's room.
        {10, kWireEventWait, 0, {1}, kEventReplyBytes, {}},
        {11, kWireEventWait, 0, {}, kEventReplyBytes - 1, {}},
        {12, kWireEventWait, 7, {}, kEventReplyBytes, {}},
    };
    // Encoding fails as a whole: the frame is empty and the error is set, never a partial frame.
    for (const auto& request : cases) {
        std::string error;
        EXPECT_TRUE(EncodeRequest(request, error).empty()) << "id " << request.id;
        EXPECT_NE(error, "") << "id " << request.id;
    }
}

TEST(DeviceWire, RepliesRoundTripAndOversizedOnesAreRefused) {
    // The information field is 64 bits wide, and 0x1'0000'0002 checks that its upper half survives
    // the round trip.
    const DeviceReply reply{42, 0xC000000D, 0x1'0000'0002, {9, 8, 7}};
    const auto frame = EncodeReply(reply);
    std::string error;
    auto header = ParseReplyHeader(std::span<const std::uint8_t, kReplyHeaderBytes>(frame.data(), kReplyHeaderBytes),
                                   error);
    ASSERT_TRUE(header) << error;
    EXPECT_EQ(header->carriedOutput, 3u);
    // The head only announces carriedOutput (3 here). The receiver fetches that many body bytes
    // itself, as done here before comparing.
    header->reply.output.assign(frame.begin() + kReplyHeaderBytes, frame.end());
    EXPECT_EQ(header->reply, reply);

    // Byte 23 raised to 0x7F must make the head fail as oversized, and byte 3 breaks the magic.
    // Both are refused from the head alone.
    auto big = frame;
    big[23] = 0x7F;
    EXPECT_FALSE(ParseReplyHeader(std::span<const std::uint8_t, kReplyHeaderBytes>(big.data(), kReplyHeaderBytes),
                                  error));
    auto wrong = frame;
    wrong[3] = 'Q';
    EXPECT_FALSE(ParseReplyHeader(std::span<const std::uint8_t, kReplyHeaderBytes>(wrong.data(), kReplyHeaderBytes),
                                  error));
}

// Direct codes return the whole buffer the driver wrote into; the others what the byte count says.
TEST(DeviceWire, ReturnedOutputFollowsTheCodesMethod) {
    const std::vector<std::uint8_t> after = {1, 2, 3, 4, 5, 6};
    struct Case {
        DeviceRequest request;
        std::uint64_t information;
        std::size_t expected;
    };
    // Direct codes return the whole output length whatever the count: ids 1 and 2 give 6 with
    // counts 0 and 2. Buffered codes take the count capped by the output length: 2 gives 2, 99
    // gives 6, and 6 against an output of 4 gives 4. A read takes its count, 3.
    const Case cases[] = {
        {{1, kWireDeviceControl, cvwire::kIoctlParameterGet, {}, 6, {}}, 0, 6},
        {{2, kWireDeviceControl, cvwire::kIoctlParameterGet, {}, 6, {}}, 2, 6},
        {{3, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 6, {}}, 2, 2},
        {{4, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 6, {}}, 99, 6},
        {{5, kWireDeviceControl, cvwire::kIoctlConfigurationRead, {}, 4, {}}, 6, 4},
        {{6, kWireRead, 0, {}, 6, {}}, 3, 3},
    };
    for (const auto& c : cases) {
        // after stands in for the output buffer once the driver has run. Every expected result is
        // a leading slice of it.
        const auto out = ReturnedOutput(c.request, c.information, after);
        EXPECT_EQ(out, std::vector<std::uint8_t>(after.begin(), after.begin() + static_cast<long>(c.expected)))
            << "id " << c.request.id;
    }
}

}  // namespace
}  // namespace cvhost

namespace cvhost {
namespace {

// The names differ in prefix and in letter case yet map to one socket, while a different link name
// maps to another. The socket lies directly in the runtime directory under a fixed-width file
// name.
TEST(DeviceSocketPath, EveryNameOfOneLinkGivesOneSocketAndOtherLinksAnother) {
    const std::filesystem::path runtime = "/run/x";
    const auto crd = DeviceSocketPath(runtime, "\\DosDevices\\corvelmkCrd000");
    EXPECT_EQ(DeviceSocketPath(runtime, "\\\\.\\corvelmkCrd000"), crd);
    EXPECT_EQ(DeviceSocketPath(runtime, "\\??\\CORVELMKCRD000"), crd);
    EXPECT_EQ(DeviceSocketPath(runtime, "\\GLOBAL??\\corvelmkCrd000"), crd) << "the form the kernel keeps links in";
    EXPECT_NE(DeviceSocketPath(runtime, "\\DosDevices\\corvelmkSys000"), crd);
    EXPECT_EQ(crd.parent_path(), runtime);
    EXPECT_EQ(crd.filename().string().size(), std::string("dev-0123456789abcdef.sock").size());
}

}  // namespace
}  // namespace cvhost

#include <sys/socket.h>
#include <unistd.h>

namespace cvhost {
namespace {

// Frames arrive however the peer's writes cut them: several in one receive, one split over several, a body
// larger than the buffer; each Read gets exactly its bytes, in order, and the end of the stream is told.
TEST(StreamReader, ReadsExactlyWhatIsAskedWhateverTheWritesWere) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<std::uint8_t> sent(200 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    StreamReader reader(pair[0]);
    // The first five cuts add up to 70,132 bytes. The 131,072-byte cut spans many writes, which
    // leaves 3,596 of the 204,800 bytes for the final read.
    const std::size_t cuts[] = {3, 1, 28, 70'000, 100, 65'536 * 2};
    std::size_t offset = 0;
    // Writes of odd sizes from another side, then reads of other sizes.
    std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size();) {
            // Write sizes vary between 5,000 and 5,776 bytes with the offset, so write boundaries
            // fall where no read cut does.
            const std::size_t n = std::min<std::size_t>(5'000 + at % 777, sent.size() - at);
            ASSERT_EQ(::write(pair[1], sent.data() + at, n), static_cast<ssize_t>(n));
            at += n;
        }
        ::close(pair[1]);
    });
    for (std::size_t cut : cuts) {
        // The min keeps a cut within the bytes still unread.
        const std::size_t n = std::min(cut, sent.size() - offset);
        std::vector<std::uint8_t> got(n);
        ASSERT_TRUE(reader.Read(got.data(), n));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin() + static_cast<long>(offset))) << cut;
        offset += n;
    }
    std::vector<std::uint8_t> rest(sent.size() - offset);
    EXPECT_TRUE(reader.Read(rest.data(), rest.size()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), sent.begin() + static_cast<long>(offset)));
    // Once the writer has closed its end and every byte is consumed, Read reports the end of the
    // stream by returning false.
    std::uint8_t beyond = 0;
    EXPECT_FALSE(reader.Read(&beyond, 1));
    writer.join();
    ::close(pair[0]);
}

// These are the accepted shapes, set against the refused ones above. A register read takes 8 input
// bytes and 4 output, and a register write 12 input and none. A query takes 8 and 8 with code 0, a
// share 8 input and kMappingShareReplyBytes output, and an event wait nothing in and
// kEventReplyBytes out.
TEST(DeviceWire, MappingRequestsOfTheRightShapeRoundTrip) {
    const DeviceRequest cases[] = {
        {1, kWireMappedRegisterRead, 0, std::vector<std::uint8_t>(8, 1), 4, {}},
        {2, kWireMappedRegisterWrite, 0, std::vector<std::uint8_t>(12, 2), 0, {}},
        {3, kWireMappingQuery, 0, std::vector<std::uint8_t>(8, 3), 8, {}},
        {4, kWireEventWait, 0, {}, kEventReplyBytes, {}},
        {5, kWireMappingShare, 0, std::vector<std::uint8_t>(8, 5), kMappingShareReplyBytes, {}},
    };
    for (const auto& request : cases) EXPECT_EQ(RoundTrip(request), request) << "id " << request.id;
}

// An event reply carries the GUID, the events dropped before it and its data; data beyond the limit is cut, and
// output that is not one event does not decode.
TEST(DeviceWire, WaitedEventsRoundTripWithinTheirLimit) {
    WaitedEvent event;
    // The GUID bytes run from 0x10 to 0x1F, so any reordering of them breaks equality.
    for (std::uint8_t i = 0; i < 16; ++i) event.guid[i] = static_cast<std::uint8_t>(0x10 + i);
    event.dropped = 3;
    event.data = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(DecodeWaitedEvent(EncodeWaitedEvent(event)), event);
    WaitedEvent big = event;
    big.data.assign(kMaxEventDataBytes + 10, 0xAB);
    // Data past kMaxEventDataBytes does not fail the round trip; it comes back cut to exactly the
    // limit.
    const std::optional<WaitedEvent> cut = DecodeWaitedEvent(EncodeWaitedEvent(big));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->data.size(), kMaxEventDataBytes);
    std::vector<std::uint8_t> encoded = EncodeWaitedEvent(event);
    const std::vector<std::uint8_t> shortOne(encoded.begin(), encoded.begin() + 20);
    EXPECT_FALSE(DecodeWaitedEvent(shortOne));
    encoded.push_back(0);  // one byte more than its length says
    EXPECT_FALSE(DecodeWaitedEvent(encoded));
    // Twenty-four zero bytes with only byte 16 set test the length limit on its own, with no data
    // present.
    encoded.assign(24, 0);
    encoded[16] = 0xFF;  // a length beyond the limit
    EXPECT_FALSE(DecodeWaitedEvent(encoded));
}

// The device of a descriptor: which file it is, to tell passed descriptors apart.
ino_t InodeOf(int fd) {
    // The inode names the open file itself. A received descriptor has a new number in this
    // process, yet it still compares equal to the one that was sent.
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info.st_ino;
}

// Each descriptor belongs to the frame it was sent with, however the frames arrive, and those no frame takes
// are closed.
TEST(StreamReader, PassedDescriptorsBelongToTheFrameTheyCameWith) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int files[2][2];
    ASSERT_EQ(::pipe(files[0]), 0);
    ASSERT_EQ(::pipe(files[1]), 0);
    // Frames: small, small with a descriptor, large with a descriptor, small; written while the reader reads.
    const std::size_t sizes[] = {24, 30, 100'000, 24};
    // -1 marks the frames sent with plain send and no descriptor.
    const int passed[] = {-1, files[0][0], files[1][0], -1};
    std::thread writer([&] {
        std::string error;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::vector<std::uint8_t> frame(sizes[i], static_cast<std::uint8_t>(i));
            if (passed[i] >= 0) {
                ASSERT_TRUE(SendWithFd(pair[1], frame, passed[i], error)) << error;
            } else {
                ASSERT_EQ(::send(pair[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
            }
        }
    });
    StreamReader reader(pair[0]);
    std::vector<UniqueFd> taken;
    for (std::size_t i = 0; i < 4; ++i) {
        // Position before and after the Read brackets frame i's bytes in the stream.
        const std::uint64_t begin = reader.Position();
        std::vector<std::uint8_t> frame(sizes[i]);
        ASSERT_TRUE(reader.Read(frame.data(), frame.size()));
        EXPECT_EQ(frame, std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i)));
        // TakeFd returns the descriptor that arrived with bytes in the given range, or an empty
        // UniqueFd when none did.
        UniqueFd fd = reader.TakeFd(begin, reader.Position());
        EXPECT_EQ(static_cast<bool>(fd), passed[i] >= 0) << "frame " << i;
        if (fd) {
            EXPECT_EQ(InodeOf(fd.get()), InodeOf(passed[i])) << "frame " << i;
        }
        // Kept in taken so the received descriptors stay open until the test ends.
        taken.push_back(std::move(fd));
    }
    writer.join();
    // Every passed descriptor was claimed by its frame, so the reader holds none.
    EXPECT_FALSE(reader.HasFds());

    // A descriptor no frame asks for is dropped with its frame.
    std::string error;
    const std::vector<std::uint8_t> stray(10, 9);
    // The write end of the first pipe rides along with a frame that no TakeFd asks for.
    ASSERT_TRUE(SendWithFd(pair[1], stray, files[0][1], error)) << error;
    std::vector<std::uint8_t> frame(10);
    ASSERT_TRUE(reader.Read(frame.data(), frame.size()));
    EXPECT_TRUE(reader.HasFds());
    // DropFdsBefore closes the held descriptors received before the position and returns how many
    // it closed, here the single stray one.
    EXPECT_EQ(reader.DropFdsBefore(reader.Position()), 1u);
    EXPECT_FALSE(reader.HasFds());
    // Closes the original pipe ends. The received copies in taken close themselves when it goes.
    for (int* ends : files) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace cvhost
