// A card's hardware without the adapter entry around it: a fresh virtual kernel with a registry in a temporary
// folder, boards on the bus (window registered, interrupt line wired, bus master reaching the common buffers),
// and for each a CardInstance filled as the start routine would fill it. Tests drive InitOsIndependent,
// StartCard, StartInterrupt and the interrupt path on it directly, and check afterwards that the card's pool
// blocks are all returned.
#pragma once

#include "board/board_description.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/service/interrupt_service.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "host/machine_board.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvelmk::testing {

// The card's own tags: everything the context owns.
inline const ULONG kCardTags[] = {PoolTag("UNI1"), PoolTag("UNIH"), PoolTag("UNIW"), PoolTag("UNIP"),
                                  PoolTag("UNIC"), PoolTag("UNIS"), PoolTag("UNIE"), PoolTag("UNIL"),
                                  PoolTag("UNIR"), PoolTag("UNIM"), PoolTag("UNIU"),
                                  PoolTag("DmaA"), PoolTag("DmaC")};

constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk";

struct RigCard {
    std::unique_ptr<cvhost::MachineBoard> board;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT dpcDevice = nullptr;
    CardInstance instance{};
    std::u16string keyPath;  // the card key, kernel form
};

class CardRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A board on the bus and its CardInstance (card number = order of adding), linked into the card list.
    RigCard& AddCard(const char* description);
    // InitOsIndependent, then StartCard and StartInterrupt; the results of the last two.
    struct StartResult {
        int startCard = 0;
        int startInterrupt = 0;
        NTSTATUS connectStatus = 0;
    };
    StartResult StartFully(RigCard& card);
    // StopInterruptService and DestroyCardContext, as the teardown does.
    void TearDownCard(RigCard& card);

    // A REG_DWORD in the card key.
    void SetCardValue(RigCard& card, const std::string& name, std::uint32_t value);
    std::string CardKey(const RigCard& card) const;

    // Pool blocks of the card tags still outstanding.
    std::size_t CardBlocksOutstanding();
    // Register writes of the card's board at `offset`, oldest first.
    std::vector<std::uint32_t> WritesAt(RigCard& card, std::uint32_t offset);

    cvkernel::Kernel& K() { return **kernel_; }
    DriverGlobals& Driver() { return driver_; }

    cvtest::TempDir dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvkernel::testing::VirtualKernel> kernel_;
    std::unique_ptr<cvkernel::PnpManager> pnp_;
    PDRIVER_OBJECT testDriver_ = nullptr;
    DriverGlobals driver_{};
    std::vector<std::unique_ptr<RigCard>> cards_;
};

}  // namespace corvelmk::testing
