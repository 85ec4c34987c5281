// The request router: the card interface opened with its reference string gives a driver file whose requests go
// to the card's own dispatch under the configuration mutex; any other file on the adapter device is PortCls';
// the driver's control devices answer through their own dispatch routines.
#include "driver/core/entry/card_start.h"
#include "driver/core/control/request_router.h"
#include "driver/testing/driver_rig.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"

#include <string>

namespace corvelmk::testing {
namespace {

class RequestRouterTest : public DriverRig {
protected:
    // The card's interface link without its reference string ("\??\PCI#...#{guid}").
    std::string InterfaceBase(const RigBoard& board) {
        const auto links = K().io().interfaces().links(kCardInterfaceClass, board.pdo, false);
        if (links.empty()) return {};
        return links.front().substr(0, links.front().rfind('\\'));
    }
};

TEST_F(RequestRouterTest, ReferenceStringOpensADriverFileServedByTheCardDispatch) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    const std::string base = InterfaceBase(*board);
    ASSERT_FALSE(base.empty());

    for (const char* reference :
         {"\\{8AABA140-29B9-407a-B57B-E27237A831E4}", "\\{8aaba140-29b9-407A-b57b-e27237a831e4}"}) {
        SCOPED_TRACE(reference);
        PFILE_OBJECT file = nullptr;
        ASSERT_EQ(cvkernel::OpenFile(base + reference, cvkernel::Requestor{}, &file), STATUS_SUCCESS);
        EXPECT_TRUE(IsDriverFile(file));
        // The card protocol answers through the card's dispatch, each request under the configuration mutex,
        // which is free again afterwards.
        const cvkernel::RequestResult version = cvkernel::DeviceControl(file, 0xC211E000, {}, 2);
        EXPECT_EQ(version.status, STATUS_SUCCESS);
        EXPECT_EQ(version.information, 2u);
        EXPECT_EQ(cvkernel::DeviceControl(file, 0xC211E008, {}, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(cvkernel::DeviceControl(file, 0xC211E03C, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(KeReadStateMutex(&g_driver->configMutex), 1);
        cvkernel::CloseFile(file);
    }
}

TEST_F(RequestRouterTest, OtherFilesOnTheAdapterDeviceGoToPortCls) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard* board = nullptr;
    ASSERT_EQ(PlugAndStart("4444:09", &board), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    // PortCls has no subdevice of that name and refuses the create.
    EXPECT_EQ(cvkernel::OpenFile(InterfaceBase(*board) + "\\Wave0", cvkernel::Requestor{}, &file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(file, nullptr);
    // The card's first wave filter is PortCls' subdevice of its name.
    ASSERT_EQ(cvkernel::OpenFile(InterfaceBase(*board) + "\\corvelmk000000000000", cvkernel::Requestor{}, &file),
              STATUS_SUCCESS);
    cvkernel::CloseFile(file);
}

TEST_F(RequestRouterTest, CardControlDeviceAnswersThroughItsOwnDispatch) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_EQ(PlugAndStart("4444:09"), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{}, &file), STATUS_SUCCESS);
    const cvkernel::RequestResult version = cvkernel::DeviceControl(file, 0xC211E000, {}, 2);
    EXPECT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.information, 2u);
    // Read and write are no part of the card protocol.
    EXPECT_EQ(cvkernel::Read(file, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(cvkernel::CloseFile(file), STATUS_SUCCESS);
}

TEST_F(RequestRouterTest, DriverFileBeforeTheStartHasNoDispatchAndIsRefused) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    RigBoard& board = Plug("4444:09");
    ASSERT_EQ(Add(board), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(cvkernel::OpenFile(InterfaceBase(board) + "\\" + "{8AABA140-29B9-407a-B57B-E27237A831E4}",
                                 cvkernel::Requestor{}, &file),
              STATUS_SUCCESS);
    EXPECT_EQ(cvkernel::DeviceControl(file, 0xC211E000, {}, 2).status, STATUS_INVALID_DEVICE_REQUEST);
    cvkernel::CloseFile(file);
}

}  // namespace
}  // namespace corvelmk::testing
