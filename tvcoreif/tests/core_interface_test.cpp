// The core interface over a machine with the real driver: which cards it reports, the records it builds for
// them (state, report, product id, clock mode, a handle that reaches the card), arrivals and removals as the
// machine's boards come and go, and a removed card's handle that stays valid but fails. The machine runs in this
// process in real time with its devices served over sockets, as another process reaches them; nothing sleeps,
// every wait is for a reply or a report.
#include "tvcoreif/core_interface.h"

#include "driver/core/entry/driver_entry.h"
#include "host/device_links.h"
#include "host/device_server.h"
#include "host/machine.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

// Facts from the machine's own list, read from the registry as the library reads them behind the machine's
// cards request. The machine takes one call at a time, as the daemon's requests take turns: a look waits for a
// plug or an unplug to finish.
class InProcessSource final : public tcif::CardSource {
public:
    InProcessSource(cvhost::Machine& machine, cvreg::Registry& registry, std::mutex& machineMutex)
        : machine_(machine), registry_(registry), machineMutex_(machineMutex) {}
    std::optional<std::vector<tcif::CardFacts>> Scan(std::string& error) override {
        std::lock_guard turn(machineMutex_);
        if (broken) {
            error = "the machine did not answer";
            return std::nullopt;
        }
        std::vector<tcif::CardFacts> cards;
        for (const cvhost::ListedBoard& board : machine_.Listed()) {
            tcif::CardFacts facts;
            facts.slot = board.slot;
            facts.board = board.board;
            facts.productId = tcif::ProductIdOf(board.board);
            facts.key = std::to_string(board.slot) + " " + board.board + " " + board.stateKeyPath;
            tcif::MachineCardSource::ReadFacts(registry_, board.stateKeyPath, facts);
            cards.push_back(facts);
        }
        return cards;
    }
    bool broken = false;

private:
    cvhost::Machine& machine_;
    cvreg::Registry& registry_;
    std::mutex& machineMutex_;
};

struct Seen {
    std::int32_t event;
    tcif::HardwareRecord* record;
};

// What the callback saw, for the test thread to wait on.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
    std::vector<std::thread::id> threads;

    static void Callback(void* context, tcif::HardwareRecord* record, std::int32_t event, tcif::EventData) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard lock(self->mutex);
        self->seen.push_back({event, record});
        self->threads.push_back(std::this_thread::get_id());
        self->changed.notify_all();
    }
    bool WaitForCount(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= count; });
    }
};

class CoreInterfaceTest : public ::testing::Test {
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
        server = cvhost::DeviceServer::Start(runtime.path(), ::getuid(), [](const std::string&) {}, error);
        ASSERT_TRUE(server) << error;
        // A registry of its own, as the library has in another process.
        libraryRegistry = cvreg::Registry::open(prefix->registryDatabase(), error);
        ASSERT_TRUE(libraryRegistry) << error;
        auto owned = std::make_unique<InProcessSource>(*machine, *libraryRegistry, machineMutex);
        source = owned.get();
        tcif::CoreInterface::Options core;
        core.source = std::move(owned);
        const std::string folder = runtime.path().string();
        core.open = [folder](const std::string& path, std::string& why) { return tcif::OpenSocketChannel(folder, path, why); };
        core.log = [this](const std::string& message) { logged.push_back(message); };
        library = std::make_unique<tcif::CoreInterface>(std::move(core));
    }

    void TearDown() override {
        library.reset();
        if (server) server->WaitUntilNoConnections();
        server.reset();
        if (machine) {
            const cvhost::StopReport stopped = machine->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
    }

    cvhost::PlugResult Plug(const char* board) {
        std::lock_guard turn(machineMutex);
        const cvhost::PlugResult result = machine->Plug(*cvboard::BoardDescription::Parse(board).description);
        std::string error;
        EXPECT_TRUE(server->ServeOnly(cvhost::MachineDevices(*machine), error)) << error;
        return result;
    }
    void Unplug(int slot) {
        std::lock_guard turn(machineMutex);
        EXPECT_TRUE(machine->Unplug(slot, cvhost::UnplugKind::Remove).ok);
        std::string error;
        EXPECT_TRUE(server->ServeOnly(cvhost::MachineDevices(*machine), error)) << error;
    }

    // The configuration block through a record's handle; the request's status.
    std::uint32_t ReadConfig(const tcif::HardwareRecord& record, std::vector<std::uint8_t>& block) {
        block.assign(cvwire::kConfigBlockSize, 0);
        std::uint32_t bytes = 0, status = 0;
        tcif::DeviceIoControl(tcif::DeviceHandleOf(record), cvwire::kIoctlConfigurationRead, {}, block, bytes, status);
        return status;
    }

    cvtest::TempDir dir;
    cvtest::TempDir runtime;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<cvreg::Registry> libraryRegistry;
    std::unique_ptr<cvhost::Machine> machine;
    std::unique_ptr<cvhost::DeviceServer> server;
    std::mutex machineMutex;
    InProcessSource* source = nullptr;
    std::unique_ptr<tcif::CoreInterface> library;
    std::vector<std::string> logged;
    Events events;
};

TEST_F(CoreInterfaceTest, ReportsEveryCardWithItsStateBeforeRegisteringReturns) {
    ASSERT_TRUE(Plug("4444:09").ok);
    ASSERT_TRUE(Plug("4448:07").ok) << "a board whose firmware the driver does not take comes up reduced";
    ASSERT_FALSE(Plug("4444:09+status-fault").ok);

    ASSERT_EQ(library->Register(&Events::Callback, &events), tcif::kSuccess);
    std::vector<Seen> seen;
    {
        std::lock_guard lock(events.mutex);
        seen = events.seen;
    }
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) EXPECT_EQ(s.event, tcif::kEventAdded);

    const tcif::HardwareRecord& ready = *seen[0].record;
    EXPECT_EQ(ready.CardIndex, 0);
    EXPECT_EQ(tcif::NameOf(ready), "Corvel Mk #1");
    EXPECT_EQ(ready.ProductId, tcif::kProductCorvelMk);
    EXPECT_EQ(ready.HardwareState, tcif::kStateReady);
    EXPECT_EQ(ready.StateMinor, 1);
    EXPECT_STREQ(ready.StateText, "CreateNewCardInstance: Ok.");
    EXPECT_EQ(ready.ClockMode, 2) << "the card's clock mode as its configuration block holds it";
    ASSERT_NE(ready.Info, nullptr);
    EXPECT_TRUE(tcif::IsValidHandle(ready.Info->DeviceHandle));
    std::vector<std::uint8_t> block;
    EXPECT_EQ(ReadConfig(ready, block), 0u);

    const tcif::HardwareRecord& reduced = *seen[1].record;
    EXPECT_EQ(reduced.CardIndex, 1);
    EXPECT_EQ(tcif::NameOf(reduced), "Corvel Mk LX #2");
    EXPECT_EQ(reduced.ProductId, tcif::kProductCorvelMkLx);
    EXPECT_EQ(reduced.HardwareState, tcif::kStateFirmwareMismatch);
    EXPECT_EQ(reduced.StateMinor, -38);
    EXPECT_EQ(ReadConfig(reduced, block), 0u) << "a reduced card is still reached for its firmware";

    // The failed card has a device info block (it is one of the family's cards) but no handle.
    const tcif::HardwareRecord& failed = *seen[2].record;
    EXPECT_EQ(failed.HardwareState, tcif::kStateInitFailed);
    EXPECT_EQ(failed.StateMajor, 0xC0000001u);
    EXPECT_EQ(failed.Stage, 6);
    EXPECT_STREQ(failed.StateText, "CreateNewCardInstance: StartCard FAILED.");
    ASSERT_NE(failed.Info, nullptr);
    EXPECT_EQ(failed.Info->DeviceHandle, nullptr);
    EXPECT_EQ(ReadConfig(failed, block), tcif::kStatusInvalidHandle);
    EXPECT_EQ(library->Unregister(&Events::Callback, &events), tcif::kSuccess);
}

TEST_F(CoreInterfaceTest, ArrivalsAndRemovalsComeFromTheLibrarysThread) {
    ASSERT_EQ(library->Register(&Events::Callback, &events), tcif::kSuccess);
    EXPECT_EQ(library->Register(&Events::Callback, &events), tcif::kCallbackAlreadyRegistered);
    EXPECT_TRUE(events.seen.empty()) << "no machine card yet";

    ASSERT_TRUE(Plug("4444:09").ok);
    ASSERT_TRUE(events.WaitForCount(1));
    tcif::HardwareRecord* record = nullptr;
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.seen[0].event, tcif::kEventAdded);
        EXPECT_NE(events.threads[0], std::this_thread::get_id());
        record = events.seen[0].record;
    }
    std::vector<std::uint8_t> block;
    EXPECT_EQ(ReadConfig(*record, block), 0u);

    Unplug(0);
    ASSERT_TRUE(events.WaitForCount(2));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.seen[1].event, tcif::kEventRemoved);
        EXPECT_EQ(events.seen[1].record, record);
    }
    // The record is still readable and its handle still a handle, but nothing reaches a card through it.
    EXPECT_EQ(record->HardwareState, tcif::kStateReady);
    EXPECT_NE(ReadConfig(*record, block), 0u);
    EXPECT_EQ(library->Unregister(&Events::Callback, &events), tcif::kSuccess);
}

TEST_F(CoreInterfaceTest, AMachineThatCannotBeAskedRemovesNothingAndIsToldOnce) {
    ASSERT_TRUE(Plug("4444:09").ok);
    library->LookNow();
    ASSERT_EQ(library->Present().size(), 1u);
    source->broken = true;
    library->LookNow();
    library->LookNow();
    EXPECT_EQ(library->Present().size(), 1u);
    EXPECT_EQ(logged, std::vector<std::string>{"the machine did not answer"});
    source->broken = false;
    library->LookNow();
    // Cards known before the registration are reported to it.
    ASSERT_EQ(library->Register(&Events::Callback, &events), tcif::kSuccess);
    EXPECT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(library->Unregister(&Events::Callback, nullptr), tcif::kInvalidParameter);
    EXPECT_EQ(library->Unregister(&Events::Callback, &events), tcif::kSuccess);
}

TEST(CardsReply, LinesOfTheMachineBecomeFacts) {
    std::vector<std::string> keys;
    std::string error;
    const auto cards = tcif::ParseCardsReply("0 4444:09 HKLM%5CA%5CState\n3 4448:0A -\n", keys, error);
    ASSERT_TRUE(cards) << error;
    ASSERT_EQ(cards->size(), 2u);
    EXPECT_EQ((*cards)[0].slot, 0);
    EXPECT_EQ((*cards)[0].productId, tcif::kProductCorvelMk);
    EXPECT_EQ(keys[0], "HKLM\\A\\State");
    EXPECT_EQ((*cards)[1].productId, tcif::kProductCorvelMkLx);
    EXPECT_EQ(keys[1], "");
    for (const char* bad : {"0 4444:09\n", "9 4444:09 -\n", "0 4444:09 - more\n", "x 4444:09 -\n", "0 4444:09 %zz\n"}) {
        EXPECT_FALSE(tcif::ParseCardsReply(bad, keys, error)) << bad;
        EXPECT_NE(error.find("listed a card"), std::string::npos) << bad;
    }
    EXPECT_EQ(tcif::ProductIdOf("44g4:09"), 0u);
    EXPECT_EQ(tcif::ProductIdOf("4448"), tcif::kProductCorvelMkLx);
    EXPECT_EQ(tcif::ProductIdOf("444"), 0u);
}

}  // namespace
