// The card's DMA buffer and register window requests from another process's point of view: the real driver on a
// machine in real time, its card interface served by the device server, reached through the handle calls. The
// buffer is the caller's own memory, shared with what the driver reads and writes; the window's registers reach
// the board. Nothing here sleeps: every wait is for a reply, a start or a disconnect.
#include "board/register_map.h"
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/user_mapping.h"
#include "host/device_links.h"
#include "host/device_server.h"
#include "host/machine.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"
#include "shared/le.h"
#include "shared/transfer_records.h"
#include "tvcoreif/device_io.h"
#include "tvcoreif/local_mappings.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

constexpr std::uint32_t kAllocate = 0xC211E024;
constexpr std::uint32_t kFree = 0xC211E028;
constexpr std::uint32_t kRead = 0xC211E02E;
constexpr std::uint32_t kWrite = 0xC211E032;
constexpr std::uint32_t kMapWindow = 0xC211E034;

std::vector<std::uint8_t> Transfer(const std::vector<std::uint8_t>& record, std::uint32_t offset,
                                   std::uint32_t length) {
    auto buffer = cvwire::DecodeBufferRecord(record);
    EXPECT_TRUE(buffer);
    const auto bytes = cvwire::EncodeTransferRecord({buffer.value_or(cvwire::BufferRecord{}), offset, length});
    return {bytes.begin(), bytes.end()};
}

class CardMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        prefix = cvprefix::Prefix::open(dir.path() / "prefix", error);
        ASSERT_TRUE(prefix) << error;
        cvhost::MachineOptions options;
        options.registry = &prefix->registry();
        options.driverEntry = DriverEntry;
        machine = std::make_unique<cvhost::Machine>(options);
        ASSERT_EQ(machine->Load(), STATUS_SUCCESS);
        const cvhost::PlugResult plugged = machine->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        server = cvhost::DeviceServer::Start(runtime.path(), ::getuid(), [](const std::string&) {}, error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(server->ServeOnly(cvhost::MachineDevices(*machine), error)) << error;
        std::uint32_t status = 0;
        handle = tvdevio::CreateFile(runtime.path(), cvhost::CardAlias(0), status, error);
        ASSERT_NE(handle, nullptr) << error;
    }

    void TearDown() override {
        if (handle != nullptr) tvdevio::CloseHandle(handle);
        if (server) server->WaitUntilNoConnections();
        server.reset();
        if (machine) {
            const cvhost::StopReport stopped = machine->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
    }

    std::uint32_t Control(std::uint32_t code, const std::vector<std::uint8_t>& input,
                          std::vector<std::uint8_t>& output) {
        std::uint32_t bytes = 0, status = 0;
        tvdevio::DeviceIoControl(handle, code, input, output, bytes, status);
        return status;
    }

    cvtest::TempDir dir;
    cvtest::TempDir runtime;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<cvhost::Machine> machine;
    std::unique_ptr<cvhost::DeviceServer> server;
    tvdevio::HANDLE handle = nullptr;
};

TEST_F(CardMappingTest, TheCallersBufferIsTheMemoryTheDriverCopiesFromAndTo) {
    constexpr std::uint32_t kSize = 8192;
    cvwire::BufferRecord asked;
    asked.size = kSize;
    const auto encoded = cvwire::EncodeBufferRecord(asked);
    std::vector<std::uint8_t> record(cvwire::kBufferRecordSize, 0);
    ASSERT_EQ(Control(kAllocate, {encoded.begin(), encoded.end()}, record), 0u);
    auto* own = reinterpret_cast<volatile std::uint8_t*>(
        cvwire::LoadU64(std::span<const std::uint8_t, 8>(record.data() + cvwire::buffer_offsets::kUserAddress, 8)));

    // Written here, read by the driver; written by the driver, seen here; the last byte included.
    own[0] = 0x12;
    own[kSize - 1] = 0x34;
    std::vector<std::uint8_t> read(kSize, 0);
    ASSERT_EQ(Control(kRead, Transfer(record, 0, kSize), read), 0u);
    EXPECT_EQ(read[0], 0x12);
    EXPECT_EQ(read[kSize - 1], 0x34);
    std::vector<std::uint8_t> data = {0xA1, 0xA2, 0xA3, 0xA4};
    ASSERT_EQ(Control(kWrite, Transfer(record, kSize - 4, 4), data), 0u);
    EXPECT_EQ(own[kSize - 4], 0xA1);
    EXPECT_EQ(own[kSize - 1], 0xA4);
    // Beyond the buffer, nothing.
    EXPECT_EQ(Control(kRead, Transfer(record, kSize - 3, 4), data), static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER));

    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(kFree, record, none), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
    EXPECT_EQ(machine->Kernel().io().userMappings().count(), 0u);
}

// Memory the driver named by an address inside it (here a DMA buffer's middle) is handed over whole: the same
// memory, mapped here a second time; an address inside no memory of this process gets nothing.
TEST_F(CardMappingTest, AShareOfAnAddressInsideMappedMemoryMapsThatMemory) {
    constexpr std::uint32_t kSize = 8192;
    cvwire::BufferRecord asked;
    asked.size = kSize;
    const auto encoded = cvwire::EncodeBufferRecord(asked);
    std::vector<std::uint8_t> record(cvwire::kBufferRecordSize, 0);
    ASSERT_EQ(Control(kAllocate, {encoded.begin(), encoded.end()}, record), 0u);
    const std::uint64_t own =
        cvwire::LoadU64(std::span<const std::uint8_t, 8>(record.data() + cvwire::buffer_offsets::kUserAddress, 8));
    const auto mapping = tvdevio::LocalMappings::OfProcess().At(own);
    ASSERT_TRUE(mapping);
    std::string error;
    const auto shared = handle->ShareMemory(mapping->token + 100, error);
    ASSERT_TRUE(shared) << error;
    EXPECT_EQ(shared->token, mapping->token);
    EXPECT_GE(shared->length, kSize);
    EXPECT_NE(shared->own, own);
    reinterpret_cast<volatile std::uint8_t*>(own)[100] = 0x5C;
    EXPECT_EQ(reinterpret_cast<volatile std::uint8_t*>(shared->own)[100], 0x5C);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 2u);

    for (const std::uint64_t nowhere : {mapping->token + shared->length, std::uint64_t{0}, std::uint64_t{0x1000}}) {
        EXPECT_FALSE(handle->ShareMemory(nowhere, error)) << nowhere;
        EXPECT_NE(error.find("cannot be mapped here"), std::string::npos) << error;
    }
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 2u);
    EXPECT_TRUE(tvdevio::LocalMappings::OfProcess().Release(shared->own));
    std::vector<std::uint8_t> none;
    EXPECT_EQ(Control(kFree, record, none), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
}

TEST_F(CardMappingTest, WindowRegistersReachTheBoardAndTheMappingGoesWithTheConnection) {
    std::vector<std::uint8_t> window(8, 0);
    ASSERT_EQ(Control(kMapWindow, std::vector<std::uint8_t>(8, 0), window), 0u);
    const std::uint64_t own = cvwire::LoadU64(std::span<const std::uint8_t, 8>(window.data(), 8));
    std::uint32_t status = 0, value = 0;
    ASSERT_TRUE(tvdevio::WriteMappedRegister(handle, own + cvboard::reg::kSpare, 0x5A5A5A5A, status)) << status;
    EXPECT_EQ(cvboard::Board::Peek(machine->BoardIn(0)->State(), cvboard::reg::kSpare), 0x5A5A5A5Au);
    ASSERT_TRUE(tvdevio::ReadMappedRegister(handle, own + cvboard::reg::kSpare, value, status)) << status;
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_FALSE(tvdevio::ReadMappedRegister(handle, own + cvboard::kWindowLength, value, status));

    // The caller leaves without unmapping: its last connection gone, the machine drops the mapping.
    tvdevio::CloseHandle(handle);
    handle = nullptr;
    server->WaitUntilNoConnections();
    EXPECT_EQ(machine->Kernel().io().userMappings().count(), 0u);
    EXPECT_EQ(tvdevio::LocalMappings::OfProcess().Count(), 0u);
}

}  // namespace
