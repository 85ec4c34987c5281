// A machine with started cards whose Asio device the tests reach as low-latency client processes would: a file
// per client, commands as device-control requests (buffered, or out-direct where the output carries a question),
// pending reads, and the client's view of what the driver mapped into its process.
#pragma once

#include "driver/core/asio/asio_records.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/mm/user_mapping.h"
#include "driver/testing/driver_machine_test_base.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace corvelmk::testing {

// Process ids used as the requestor of each opened file and as the process whose memory Peek
// reads; having two distinct ids lets the tests check what one client can reach of another.
constexpr ULONG kClientProcess = 4100;
constexpr ULONG kOtherProcess = 4200;

constexpr NTSTATUS kStatusOf0 = STATUS_SUCCESS;
constexpr auto kStatusOf1 = static_cast<NTSTATUS>(0xC00000AF);
constexpr auto kStatusOf6 = static_cast<NTSTATUS>(0xC0000008);
constexpr auto kStatusOf21 = static_cast<NTSTATUS>(0xC00000A3);
constexpr auto kStatusOf24 = static_cast<NTSTATUS>(0xC0000004);
constexpr auto kStatusOf55 = static_cast<NTSTATUS>(0xC00000C0);
constexpr auto kStatusOf106 = static_cast<NTSTATUS>(0xC0000108);
constexpr auto kStatusOf120 = static_cast<NTSTATUS>(0xC0000002);
constexpr auto kStatusOf232 = static_cast<NTSTATUS>(0xC00000D9);
constexpr auto kStatusOf487 = static_cast<NTSTATUS>(0xC0000018);
constexpr NTSTATUS kStatusOf195 = STATUS_UNSUCCESSFUL;
constexpr NTSTATUS kStatusOf87 = STATUS_INVALID_PARAMETER;

// Command n becomes function 0x800 + n of the device type, with any access. For example, command
// 17 with the default method gives function 0x811 and buffered transfer.
constexpr ULONG AsioCode(ULONG command, ULONG method = METHOD_BUFFERED) {
    return CTL_CODE(0xC216, 0x800 + command, method, FILE_ANY_ACCESS);
}

// Grows the vector to at + 4 bytes when it is shorter, so writing at size() appends. Bytes go low
// first: 0x12345678 at 0 gives 78 56 34 12.
inline void Put32(std::vector<UCHAR>& bytes, size_t at, ULONG value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<UCHAR>(value >> (8 * i));
}
// Writes the low word at `at` and the high word at at + 4, so the value is little-endian across
// all eight bytes.
inline void Put64(std::vector<UCHAR>& bytes, size_t at, ULONGLONG value) {
    Put32(bytes, at, static_cast<ULONG>(value));
    Put32(bytes, at + 4, static_cast<ULONG>(value >> 32));
}
// Reads through bytes.at, so an offset past the end throws std::out_of_range instead of reading
// outside the buffer.
inline ULONG Get32(const std::vector<UCHAR>& bytes, size_t at) {
    ULONG value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<ULONG>(bytes.at(at + i)) << (8 * i);
    return value;
}
inline ULONGLONG Get64(const std::vector<UCHAR>& bytes, size_t at) {
    return Get32(bytes, at) | static_cast<ULONGLONG>(Get32(bytes, at + 4)) << 32;
}

// A channel pair entry of the shared info block.
struct InfoEntry {
    // These fields follow the 56-byte entry that InfoEntries decodes: direction at 0, identifier
    // at 4, handle at 8, channel count at 16, and a name of at most 32 bytes at 24.
    LONG direction;
    ULONG identifier;
    ULONGLONG handle;
    LONG channels;
    std::string name;
};

class AsioTest : public DriverMachineTest {
protected:
    // Files still listed are closed before the machine stops, so every file-bound record is
    // released first. Stop must then report no outstanding blocks or requests, or the test fails.
    void TearDown() override {
        for (PFILE_OBJECT file : files_) cvkernel::CloseFile(file);
        files_.clear();
        if (machine_) {
            EXPECT_EQ(machine_->Stop().outstanding, 0u);
        }
    }

    // Card i's DefaultRate comes from rates_[i] and is set before that card is plugged. Since
    // rates_ has two slots, count is at most 2. The 100 ms run after plugging lets the cards
    // finish starting before a client opens.
    void PlugCards(int count) {
        for (int i = 0; i < count; ++i) {
            SetCardSetting(i, "DefaultRate", rates_[i]);
            const cvhost::PlugResult plugged =
                machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
            ASSERT_TRUE(plugged.ok) << plugged.message;
        }
        Run(100 * cvclock::kMillisecond);
    }

    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }
    cvkernel::Kernel& K() { return machine_->Kernel(); }

    // The file is listed in files_ so TearDown closes it if the test does not. Close removes it
    // from the list first so TearDown never closes it a second time.
    PFILE_OBJECT Open(ULONG process = kClientProcess) {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{process, UserMode}, &file),
                  STATUS_SUCCESS);
        if (file != nullptr) files_.push_back(file);
        return file;
    }
    void Close(PFILE_OBJECT file) {
        std::erase(files_, file);
        cvkernel::CloseFile(file);
    }

    // A command with `input` and an output buffer of `outputLength` bytes (out-direct: `output` as it stands).
    cvkernel::RequestResult Call(PFILE_OBJECT file, ULONG command, const std::vector<UCHAR>& input,
                                 ULONG outputLength, ULONG method = METHOD_BUFFERED,
                                 std::vector<UCHAR> output = {}) {
        // Buffered commands go through the synchronous DeviceControl. Other methods submit the
        // request and wait, with `output` resized to outputLength, which zero-pads or truncates
        // what the caller passed.
        if (method == METHOD_BUFFERED) return cvkernel::DeviceControl(file, AsioCode(command, method), input, outputLength);
        output.resize(outputLength);
        return cvkernel::SubmitDeviceControl(file, AsioCode(command, method), input, std::move(output))->wait();
    }
    // The input of a command: the handle and the given words after it.
    static std::vector<UCHAR> With(ULONGLONG handle, std::initializer_list<ULONG> words = {}) {
        // The 8-byte handle comes first; each word is then appended because Put32 at size() grows
        // the vector. With(h, {4, 256}) gives 16 bytes: the handle, 4 at offset 8 and 256 at
        // offset 12.
        std::vector<UCHAR> input(8);
        Put64(input, 0, handle);
        for (ULONG word : words) Put32(input, input.size(), word);
        return input;
    }

    ULONGLONG OpenClient(PFILE_OBJECT file) {
        const cvkernel::RequestResult result = Call(file, 0, {}, 8);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 8u);
        // Returns 0 when the output holds fewer than 8 bytes, so a failed open yields a zero
        // handle rather than an exception from Get64.
        return result.output.size() >= 8 ? Get64(result.output, 0) : 0;
    }

    // Command 2: the shared info block's address in the client's process.
    ULONGLONG MapInfo(PFILE_OBJECT file, ULONGLONG handle, ULONG rebuild = 0) {
        const cvkernel::RequestResult result = Call(file, 2, With(handle, {rebuild}), 8);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return result.output.size() >= 8 ? Get64(result.output, 0) : 0;
    }

    // What the process sees at `address`.
    std::vector<UCHAR> Peek(ULONG process, ULONGLONG address, ULONG length) {
        std::vector<UCHAR> bytes(length);
        EXPECT_EQ(MmCopyFromProcess(process, address, bytes.data(), length), STATUS_SUCCESS);
        return bytes;
    }

    std::vector<InfoEntry> InfoEntries(ULONG process, ULONGLONG block) {
        // The entry count is the sum of the header's first two words. Entries are 56 bytes each,
        // starting after the 24-byte header. With 14 + 14, that is 28 entries, read as 24 + 56 *
        // 28 = 1592 bytes. Each name is cut at 32 bytes by strnlen.
        const std::vector<UCHAR> header = Peek(process, block, 24);
        const ULONG count = Get32(header, 0) + Get32(header, 4);
        const std::vector<UCHAR> bytes = Peek(process, block, 24 + 56 * count);
        std::vector<InfoEntry> entries;
        for (ULONG i = 0; i < count; ++i) {
            const size_t at = 24 + 56 * i;
            const char* name = reinterpret_cast<const char*>(bytes.data() + at + 24);
            entries.push_back({static_cast<LONG>(Get32(bytes, at)), Get32(bytes, at + 4), Get64(bytes, at + 8),
                               static_cast<LONG>(Get32(bytes, at + 16)), std::string(name, strnlen(name, 32))});
        }
        return entries;
    }

    // Command 3 with the notification object at `notification` and the channel handles given.
    cvkernel::RequestResult CreateUnit(PFILE_OBJECT file, ULONGLONG handle, ULONGLONG notification,
                                       const std::vector<ULONG>& channels, ULONG echo = 0x5EED, LONG priority = 15,
                                       ULONG size = 128) {
        // The layout is handle at 0, notification at 8, echo at 16, priority at 20, size at 24,
        // zeros at 28 to 35, count at 36 and handles from 40. An empty list still gets one zero
        // slot, giving 44 bytes with a count of 0.
        std::vector<UCHAR> input(40 + 4 * (channels.empty() ? 1 : channels.size()), 0);
        Put64(input, 0, handle);
        Put64(input, 8, notification);
        Put32(input, 16, echo);
        Put32(input, 20, static_cast<ULONG>(priority));
        Put32(input, 24, size);
        Put32(input, 36, static_cast<ULONG>(channels.size()));
        for (size_t i = 0; i < channels.size(); ++i) Put32(input, 40 + 4 * i, channels[i]);
        return Call(file, 3, input, 0);
    }

    // A client with a ready unit of the given channels (every channel when empty), its info block and handle.
    struct Client {
        PFILE_OBJECT file = nullptr;
        ULONGLONG handle = 0;
        ULONGLONG info = 0;
        std::vector<InfoEntry> entries;
    };
    Client ReadyClient(ULONG process, std::vector<ULONG> channels = {}, ULONG echo = 0x5EED) {
        Client client;
        client.file = Open(process);
        client.handle = OpenClient(client.file);
        client.info = MapInfo(client.file, client.handle);
        client.entries = InfoEntries(process, client.info);
        // An empty list selects every entry of the info block. Each handle is truncated to its low
        // 32 bits, as CreateUnit sends handles as words.
        if (channels.empty()) {
            for (const InfoEntry& entry : client.entries) channels.push_back(static_cast<ULONG>(entry.handle));
        }
        EXPECT_EQ(CreateUnit(client.file, client.handle, client.info, channels, echo).status, STATUS_SUCCESS);
        return client;
    }

    cvkernel::RequestResult CreateBuffers(const Client& client, ULONG count, ULONG size) {
        // The output buffer allows 24 bytes per requested buffer. A test reads addresses from it
        // at 24 * i + 8.
        return Call(client.file, 15, With(client.handle, {count, size}), 24 * count);
    }

    static CardContext& Card(int number) {
        CardInstance* card = g_driver->cardList;
        // Walks the driver's card list in plug order. The caller must pass a number below the
        // count of plugged cards, as the result is dereferenced.
        for (int i = 0; i < number && card != nullptr; ++i) card = card->next;
        return *card->context;
    }

    // Tags of the Asio records still allocated.
    size_t AsioBlocks() {
        size_t count = 0;
        // Only blocks carrying one of the two Asio record tags are counted. Zero after a close
        // means the close freed every client and unit record.
        for (const cvkernel::PoolBlock& block : K().pool().outstanding()) {
            if (block.tag == kTagAsioClient || block.tag == kTagAsioUnit) ++count;
        }
        return count;
    }

    // The default rate of each of the two cards, applied by PlugCards. Tests change an entry
    // before calling it, for example rates_[1] = 24000 to run the second card at half rate.
    ULONG rates_[2] = {48000, 48000};
    std::vector<PFILE_OBJECT> files_;
};

}  // namespace corvelmk::testing
