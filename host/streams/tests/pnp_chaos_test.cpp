// Seeded interleavings of what a machine lives through, in virtual time: boards plugged (two to eight of them,
// now and then one that cannot start), unplugged by removal, stop or surprise removal, streams opened at one of
// three rates, run and closed on random pairs, clock lines into the boards switched on, changed and off, control
// devices opened with requests on them (meter subscriptions among them, given back when the file closes; now and
// then one inside its dispatch when its card is unplugged) and left open across the rest, wave filters opened as
// the audio stack opens them with a running render or capture pin (positions asked now and then, left open across
// unplugs; half of them close when their card's orderly removal or stop asks, as the audio stack's pins do),
// low-latency clients on the Asio device started, stopped and closed, and time running in between.
//
// After every step the driver's slots and the machine's agree ("consistent"):
//  - a slot the driver holds (its PDO recorded) is the machine's slot with that same PDO, and has its card
//    interface link;
//  - every started card on the driver's list sits in a slot the driver holds, under its own number, in order,
//    with its control device's link in the namespace;
//  - the registry's start-up report of every held slot says that slot's card started ("CreateNewCardInstance:
//    Ok.", CardId = slot).
// A wave pin's request on a card that is there succeeds; on one that has gone it fails, never silently.
// At the end of a seed every stream, wave pin, low-latency client and control device is closed, no request is
// pending, the machine stops with nothing left (stop report and pool empty).
//
// CORVELMK_CHAOS_SEEDS=N runs seeds 1..N (default kDefaultSeeds, dealt to kShards tests); CORVELMK_CHAOS_SEED=S
// runs seed S alone (with CORVELMK_CHAOS_TRACE set, each step is printed). A failing seed prints the command
// that replays it.
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/control/control_device.h"
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_requests.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/portcls/ks_client.h"
#include "driver/testing/meter_bookkeeping.h"
#include "board/clock/clock_signal.h"
#include "host/machine.h"
#include "host/slot_report.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/tests/memory_frames.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/asio_wire.h"
#include "shared/command_frame.h"
#include "shared/ioctl_codes.h"
#include "shared/meter_block.h"
#include "shared/le.h"
#include "shared/mixer_param.h"
#include "shared/transfer_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace cvstream {
namespace {

using corvelmk::g_driver;
using corvelmk::kPairPlay;
using corvelmk::kPairRecord;

// Streams ask for one of these rates, so a card's clock is now and then held at another one.
constexpr std::uint32_t kRates[] = {48000, 44100, 96000};
constexpr const char* kBoards[] = {"4444:09", "4448:0A", "4448:0A", "4444:09", "4444:09+no-irq"};
constexpr const char* kPairNames[] = {"Corvel MK 1-2", "Corvel MK 3-4", "Corvel MK 5-6", "Corvel MK 9-10"};
constexpr int kStepsPerSeed = 60;
// A seed takes one to two seconds under the sanitizers (each plug starts a card, whose first service waits for
// interrupts; each stop saves and unloads), so the default seeds take a few minutes of each of the two cores.
constexpr unsigned kDefaultSeeds = 1000;
constexpr unsigned kShards = 40;
constexpr unsigned kSeedsThatReachEverything = 10;

corvelmk::CardInstance* CardInSlot(int slot) {
    for (corvelmk::CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
        if (card->cardNumber == slot) return card;
    }
    return nullptr;
}

// The link of the card's control device ("\DosDevices\corvelmkCrdNNN": the first index free when the card
// started, which need not be its slot), "" when it has none.
std::string ControlLink(int slot) {
    corvelmk::CardInstance* card = CardInSlot(slot);
    if (card == nullptr || card->cardControlDevice == nullptr) return {};
    const corvelmk::ControlDeviceDescriptor* descriptor = corvelmk::DescriptorOf(card->cardControlDevice);
    if (descriptor == nullptr || descriptor->linkName.Buffer == nullptr) return {};
    std::string link;
    for (USHORT i = 0; i < descriptor->linkName.Length / sizeof(WCHAR); ++i) {
        link += static_cast<char>(descriptor->linkName.Buffer[i]);
    }
    return link;
}

struct Stream {
    int slot = 0;
    std::unique_ptr<StreamClient> client;
};

struct Control {
    int slot = 0;
    std::string link;
    PFILE_OBJECT file = nullptr;
    bool orphaned = false;  // its card has gone (a later card in the same slot is another card)
    std::vector<std::shared_ptr<cvkernel::PendingRequest>> requests;
    std::vector<UCHAR> meterBlock = std::vector<UCHAR>(cvwire::kMeterBlockSize, 0);  // as the card last answered it
};

// A request of a control file held inside its dispatch while its card is unplugged: it waits for the card's mixer
// mutex, which another thread owns until a timer lets go.
struct HeldRequest {
    PFILE_OBJECT file = nullptr;
    corvelmk::CardContext* context = nullptr;
    KEVENT letGo;
    KTIMER timer;
    KDPC dpc;
    HANDLE threads[2] = {};
    NTSTATUS status = STATUS_PENDING;
};

void HoldMixerMutexUntilLetGo(PVOID raw) {
    auto& held = *static_cast<HeldRequest*>(raw);
    KeWaitForSingleObject(&held.context->mixerMutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&held.letGo, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&held.context->mixerMutex, FALSE);
}

void SendHeldRequest(PVOID raw) {
    auto& held = *static_cast<HeldRequest*>(raw);
    const auto get = cvwire::EncodeParamGet({0, 0, cvwire::mixparam::kChnGain, 0});
    held.status = cvkernel::DeviceControl(held.file, cvwire::kIoctlParameterGet, get, 8).status;
}

// What the seeds did, so a generator that stopped reaching something shows.
struct Coverage {
    int plugs = 0;
    int failedStarts = 0;
    int unplugs[3] = {};  // gone, by kind
    int refusedUnplugs = 0;
    int streams = 0;
    int requests = 0;
    int refusedRequests = 0;  // sent on a file whose card had gone
    int clockRefusals = 0;    // streams refused for the clock's sake
    int clockLines = 0;       // clock lines into a board changed
    int meterRequests = 0;    // meter blocks answered by a started card
    int wavePins = 0;         // pins created and run
    int refusedWavePins = 0;  // pin creates the driver refused (pair in use, clock held)
    int orphanedPinRequests = 0;  // position requests on a pin whose card had gone
    int missedBlockReads = 0;     // a pin's pair's missed blocks read as the audio stack reads them
    int heldRequests = 0;     // requests inside their dispatch when their card's unplug came
    int pinsClosedOnNotice = 0;  // wave pins closed when their card's orderly removal or stop asked
    int asioStarts = 0;       // low-latency clients started on a unit of every card
    int asioNotified = 0;     // buffer switches they were told of
};

// A removal notice registered for a wave pin, withdrawn when the pin goes.
struct RemovalListening {
    cvkernel::TargetEvents& events;
    const void* owner;
    ~RemovalListening() { events.stopListeningForRemoval(owner); }
};

// A wave filter opened as the audio stack opens it, with one pin created and run. Half of them listen for their
// card's removal notice and close when they hear it, as the audio stack's pins do; the others keep the card busy.
struct WavePin {
    int slot = -1;
    std::string pairName;  // the filter's friendly name: its pair
    LONG direction = kPairPlay;
    std::unique_ptr<cvks::KsFilterHandle> filter;
    std::unique_ptr<cvks::KsPinHandle> pin;
    bool orphaned = false;        // its card has gone
    bool closedOnNotice = false;  // its handles were closed when the card's removal was asked
    // Last, so that it is withdrawn before the handles close.
    std::unique_ptr<RemovalListening> listening;
};

// A low-latency client on the Asio device: its file, client handle and pending reads.
struct AsioClient {
    PFILE_OBJECT file = nullptr;
    std::uint64_t handle = 0;
    bool running = false;
    std::vector<std::shared_ptr<cvkernel::PendingRequest>> reads;
};

// One seed's machine and what it has open.
class Chaos {
public:
    Chaos(const std::filesystem::path& dir, unsigned seed, Coverage& coverage) : random_(seed), coverage_(coverage) {
        std::string error;
        registry_ = cvreg::Registry::open(dir / "registry.db", error);
        if (!registry_) {
            Fail("registry: " + error);
            return;
        }
        cvhost::MachineOptions options;
        options.virtualTime = true;
        options.registry = registry_.get();
        options.driverEntry = DriverEntry;
        machine_ = std::make_unique<cvhost::Machine>(options);
        if (machine_->Load() != STATUS_SUCCESS) Fail("the driver did not load");
        maxBoards_ = 2 + static_cast<int>(random_() % 7);
    }

    // The seed's steps, then the end; the first broken rule, or "".
    std::string Run() {
        for (int step = 0; step < kStepsPerSeed && failure_.empty(); ++step) {
            Step();
            if (std::getenv("CORVELMK_CHAOS_TRACE") != nullptr) std::fprintf(stderr, "step %d: %s\n", step, last_.c_str());
            if (failure_.empty()) CheckConsistent();
            if (!failure_.empty()) failure_ = "step " + std::to_string(step) + " (" + last_ + "): " + failure_;
        }
        if (failure_.empty()) End();
        return failure_;
    }

private:
    void Fail(const std::string& why) {
        if (failure_.empty()) failure_ = why;
    }
    int Pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    std::vector<int> OccupiedSlots() {
        std::vector<int> slots;
        for (int slot = 0; slot < cvhost::kMaxSlots; ++slot) {
            if (machine_->BoardIn(slot) != nullptr) slots.push_back(slot);
        }
        return slots;
    }
    std::vector<int> StartedSlots() {
        std::vector<int> slots;
        for (int slot = 0; slot < cvhost::kMaxSlots; ++slot) {
            if (g_driver->pnpDevices[slot] != nullptr && FindCard(slot) != nullptr) slots.push_back(slot);
        }
        return slots;
    }

    void Step() {
        const int what = Pick(107);
        if (what < 14) {
            Plug();
        } else if (what < 24) {
            Unplug();
        } else if (what < 42) {
            OpenStream();
        } else if (what < 50) {
            CloseStream();
        } else if (what < 60) {
            OpenControl();
        } else if (what < 72) {
            SendRequest();
        } else if (what < 78) {
            CloseControl();
        } else if (what < 83) {
            SetClockLine();
        } else if (what < 88) {
            OpenWavePin();
        } else if (what < 90) {
            AskWavePosition();
        } else if (what < 92) {
            CloseWavePin();
        } else if (what < 99) {
            AsioStep();
        } else {
            Advance();
        }
    }

    void Plug() {
        const std::vector<int> occupied = OccupiedSlots();
        if (static_cast<int>(occupied.size()) >= maxBoards_) return Advance();
        const char* board = kBoards[Pick(std::size(kBoards))];
        last_ = std::string("plug ") + board;
        const cvhost::PlugResult result = machine_->Plug(*cvboard::BoardDescription::Parse(board).description);
        if (result.message.empty()) Fail("a plug without a message");
        const bool faulty = std::string(board).find('+') != std::string::npos;
        if (result.ok == faulty) Fail("plug of " + std::string(board) + ": " + result.message);
        ++(result.ok ? coverage_.plugs : coverage_.failedStarts);
    }

    void Unplug() {
        const std::vector<int> occupied = OccupiedSlots();
        if (occupied.empty()) return Plug();
        const int slot = occupied[static_cast<std::size_t>(Pick(static_cast<int>(occupied.size())))];
        const auto kind = static_cast<cvhost::UnplugKind>(Pick(3));
        last_ = "unplug " + std::to_string(slot) + " --how " + cvhost::UnplugKindName(kind);
        if (kind == cvhost::UnplugKind::Surprise) {
            // As the daemon does: the card's streams end before it goes.
            std::erase_if(streams_, [&](Stream& s) {
                if (s.slot != slot) return false;
                s.client->Close("card removed");
                return true;
            });
        }
        const bool hadStreams = std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) {
            return s.slot == slot && !s.client->Ended();
        });
        std::unique_ptr<HeldRequest> held = Pick(3) == 0 ? HoldRequestOn(slot) : nullptr;
        const cvhost::UnplugResult result = machine_->Unplug(slot, kind);
        if (held) FinishHeld(*held);
        const bool gone = machine_->BoardIn(slot) == nullptr;
        if (result.message.empty()) Fail("an unplug without a message");
        if (result.ok != gone) Fail("unplug said " + std::string(result.ok ? "ok" : "failed") + ": " + result.message);
        if (!gone && result.message.find("stays") == std::string::npos) Fail("a kept card not said to stay: " + result.message);
        if (gone && hadStreams) Fail("a card with a running stream went without its stream ending: " + result.message);
        ++(gone ? coverage_.unplugs[static_cast<int>(kind)] : coverage_.refusedUnplugs);
        if (gone) {
            // A stream that ended with its card is only its record now.
            std::erase_if(streams_, [&](const Stream& s) { return s.slot == slot; });
            for (Control& control : controls_) control.orphaned = control.orphaned || control.slot == slot;
            for (WavePin& pin : wavePins_) {
                if (pin.slot != slot || pin.orphaned) continue;
                if (kind != cvhost::UnplugKind::Surprise && pin.listening) {
                    Fail("a pin listening for its card's removal was not told before the card went");
                }
                pin.orphaned = true;
                AskWavePositionOf(pin);
            }
        }
    }

    // A request of an open control file of the card in `slot`, held inside its dispatch until 2 ms from now;
    // null when no file of that card is open.
    std::unique_ptr<HeldRequest> HoldRequestOn(int slot) {
        corvelmk::CardInstance* card = CardInSlot(slot);
        const auto control = std::find_if(controls_.begin(), controls_.end(),
                                          [&](const Control& c) { return c.slot == slot && !c.orphaned; });
        if (card == nullptr || card->context == nullptr || control == controls_.end()) return nullptr;
        auto held = std::make_unique<HeldRequest>();
        held->file = control->file;
        held->context = card->context;
        KeInitializeEvent(&held->letGo, NotificationEvent, FALSE);
        KeInitializeTimer(&held->timer);
        KeInitializeDpc(
            &held->dpc,
            [](PKDPC, PVOID raw, PVOID, PVOID) {
                KeSetEvent(&static_cast<HeldRequest*>(raw)->letGo, IO_NO_INCREMENT, FALSE);
            },
            held.get());
        if (PsCreateSystemThread(&held->threads[0], 0, nullptr, nullptr, nullptr, HoldMixerMutexUntilLetGo,
                                 held.get()) != STATUS_SUCCESS ||
            PsCreateSystemThread(&held->threads[1], 0, nullptr, nullptr, nullptr, SendHeldRequest, held.get()) !=
                STATUS_SUCCESS) {
            Fail("a system thread could not start");
            return nullptr;
        }
        LARGE_INTEGER due{};
        due.QuadPart = -2LL * 10000;
        KeSetTimer(&held->timer, due, &held->dpc);
        last_ += " with a request inside its dispatch";
        return held;
    }

    // The held request ended as one made on a card that was there: answered, whether the card went or stayed.
    void FinishHeld(HeldRequest& held) {
        // A card that stayed had no teardown to wait for it: the timer still has to let it go.
        for (int ms = 0; ms < 10 && held.status == STATUS_PENDING; ++ms) {
            machine_->Kernel().advanceBy(1000 * cvclock::kMicrosecond);
        }
        if (held.status != STATUS_SUCCESS) Fail("a request inside its dispatch ended " + std::to_string(held.status));
        for (HANDLE thread : held.threads) ZwClose(thread);
        ++coverage_.heldRequests;
    }

    // One of the card's filters by its interface (the subdevice name carries the card number), a streaming pin
    // of it created at one of the rates and run.
    void OpenWavePin() {
        const std::vector<int> started = StartedSlots();
        if (started.empty()) return Plug();
        const int slot = started[static_cast<std::size_t>(Pick(static_cast<int>(started.size())))];
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "corvelmk%04x", static_cast<unsigned>(slot));
        std::vector<cvks::FilterInfo> filters;
        for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
            if (info.subdevice.rfind(prefix, 0) == 0) filters.push_back(info);
        }
        if (filters.empty()) return Fail("a started card without wave filters");
        const cvks::FilterInfo& info = filters[static_cast<std::size_t>(Pick(static_cast<int>(filters.size())))];
        const std::uint32_t rate = kRates[Pick(std::size(kRates))];
        last_ = "wave pin on " + info.subdevice + " at " + std::to_string(rate);
        WavePin wave;
        wave.slot = slot;
        NTSTATUS status = STATUS_SUCCESS;
        wave.filter = cvks::KsFilterHandle::Open(info.link, status);
        if (!wave.filter) return Fail("a filter of a started card did not open: " + std::to_string(status));
        std::vector<cvks::PinInfo> pins;
        if (wave.filter->Pins(pins) != STATUS_SUCCESS) return Fail("a filter did not list its pins");
        std::vector<ULONG> streaming;
        for (const cvks::PinInfo& pin : pins) {
            if (pin.communication == KSPIN_COMMUNICATION_SINK) streaming.push_back(pin.id);
        }
        if (streaming.empty()) return Fail("a filter without a streaming pin");
        const ULONG pinId = streaming[static_cast<std::size_t>(Pick(static_cast<int>(streaming.size())))];
        wave.pairName = info.friendlyName;
        for (const cvks::PinInfo& pin : pins) {
            if (pin.id == pinId) wave.direction = pin.dataFlow == KSPIN_DATAFLOW_IN ? kPairPlay : kPairRecord;
        }
        last_ += " pin " + std::to_string(pinId);
        const std::vector<UCHAR> format = cvks::PcmDataFormat(2, rate, 2);
        wave.pin = wave.filter->CreatePin(pinId, format.data(), static_cast<ULONG>(format.size()), status);
        if (!wave.pin) {
            // The pair in use by a stream or another pin, or the card's clock held at another rate.
            if (NT_SUCCESS(status)) return Fail("a pin create failed with a success status");
            ++coverage_.refusedWavePins;
            return;
        }
        if (const NTSTATUS run = wave.pin->SetState(KSSTATE_RUN); run != STATUS_SUCCESS) {
            return Fail("a new pin did not run: " + std::to_string(run));
        }
        ++coverage_.wavePins;
        if (Pick(2) == 0) {
            const void* owner = wave.filter.get();
            cvkernel::TargetEvents& events = machine_->Kernel().io().targetEvents();
            events.listenForRemoval(owner, cvkernel::StackBottom(wave.filter->File()->DeviceObject),
                                    [this, owner] { HearRemoval(owner); });
            wave.listening.reset(new RemovalListening{events, owner});
        }
        wavePins_.push_back(std::move(wave));
    }

    // A listening pin's card is about to be removed or stopped: the pin and its filter close now.
    void HearRemoval(const void* owner) {
        for (WavePin& wave : wavePins_) {
            if (wave.filter.get() != owner) continue;
            wave.listening.reset();
            wave.pin.reset();
            wave.filter.reset();
            wave.closedOnNotice = true;
            ++coverage_.pinsClosedOnNotice;
        }
    }

    void AskWavePosition() {
        if (wavePins_.empty()) return OpenWavePin();
        WavePin& wave = wavePins_[static_cast<std::size_t>(Pick(static_cast<int>(wavePins_.size())))];
        last_ = "wave position on " + std::to_string(wave.slot);
        AskWavePositionOf(wave);
    }
    void AskWavePositionOf(WavePin& wave) {
        if (wave.closedOnNotice) return;
        cvks::KsPosition position{};
        const NTSTATUS status = wave.pin->GetPosition(position);
        if (!wave.orphaned && status != STATUS_SUCCESS) return Fail("a pin's position refused: " + std::to_string(status));
        if (wave.orphaned) {
            if (NT_SUCCESS(status)) return Fail("a pin whose card has gone answered its position");
            ++coverage_.orphanedPinRequests;
        }
        // The pair's missed blocks, read through the filter's device as the audio stack reads them for the pin's
        // xruns: nothing once the card has gone.
        const std::optional<std::uint64_t> missed = PairMissedBlocksOn(
            IoGetAttachedDevice(wave.filter->File()->DeviceObject), wave.direction, wave.pairName);
        if (wave.orphaned && missed) return Fail("the missed blocks of a gone card's pair were read");
        if (missed) ++coverage_.missedBlockReads;
    }

    void CloseWavePin() {
        if (wavePins_.empty()) return OpenWavePin();
        const auto at = static_cast<std::size_t>(Pick(static_cast<int>(wavePins_.size())));
        last_ = "close wave pin on " + std::to_string(wavePins_[at].slot);
        wavePins_.erase(wavePins_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void OpenStream() {
        const std::vector<int> started = StartedSlots();
        if (started.empty()) return Plug();
        const int slot = started[static_cast<std::size_t>(Pick(static_cast<int>(started.size())))];
        const LONG direction = Pick(2) == 0 ? kPairPlay : kPairRecord;
        const char* name = kPairNames[Pick(std::size(kPairNames))];
        last_ = "stream " + std::string(direction == kPairPlay ? "play" : "record") + " " + std::to_string(slot) +
                " '" + name + "'";
        corvelmk::CardContext* card = FindCard(slot);
        corvelmk::ChannelPair* pair = FindPair(*card, direction, name);
        if (pair == nullptr) return;
        const bool busy = pair->open != 0;
        const std::uint64_t frames = 200 + static_cast<std::uint64_t>(Pick(4000));
        const std::uint32_t rate = kRates[Pick(std::size(kRates))];
        last_ += " at " + std::to_string(rate);
        OpenFailure failure;
        std::unique_ptr<StreamClient> client =
            direction == kPairPlay
                ? StreamClient::Play(*card, *pair, std::make_unique<testing::RampSource>(frames, rate), failure)
                : StreamClient::Record(*card, *pair, PcmFormat(2, 16, rate),
                                       std::make_unique<testing::CountingSink>(), frames, failure);
        if (!client) {
            if (failure.message.empty()) Fail("a stream refused without a message");
            // Besides a pair in use, these formats meet only the clock's refusals: held at another rate, or a
            // source other pairs hold.
            const bool clock = failure.message.find("-51: the card's clock is held at ") != std::string::npos ||
                               failure.message.find("-62: the clock source cannot be taken") != std::string::npos;
            if (!busy && !clock) Fail("stream refused: " + failure.message);
            if (clock) ++coverage_.clockRefusals;
            return;
        }
        if (busy) Fail("a second stream opened a pair in use");
        ++coverage_.streams;
        streams_.push_back({slot, std::move(client)});
    }

    // A clock line into a board (its AES or word-clock input, or the machine's TDM bus) starts, changes or stops
    // carrying a clock; the card's measurement locks or loses it, and a source in use falls back.
    void SetClockLine() {
        const std::vector<int> occupied = OccupiedSlots();
        if (occupied.empty()) return Plug();
        const int slot = occupied[static_cast<std::size_t>(Pick(static_cast<int>(occupied.size())))];
        cvboard::Board* board = machine_->BoardIn(slot);
        if (board == nullptr) return Fail("an occupied slot without its board");
        const cvboard::ClockInput lines[] = {cvboard::ClockInput::Aes, cvboard::ClockInput::WordClock,
                                             cvboard::ClockInput::Tdm};
        const cvboard::ClockInput line = lines[Pick(3)];
        const std::uint32_t rates[] = {0, 44100, 48000, 96000};
        const std::uint32_t rate = rates[Pick(4)];
        const cvboard::ClockSignal signal{rate, rate != 0 && Pick(3) == 0 ? 40 : 0};
        last_ = "board clock " + std::to_string(slot) + " " + cvboard::ClockInputName(line) + " " + signal.ToString();
        std::string error;
        if (!board->SetClockInput(line, signal, error)) return Fail("a clock line refused: " + error);
        ++coverage_.clockLines;
    }

    void CloseStream() {
        if (streams_.empty()) return OpenStream();
        const auto at = static_cast<std::size_t>(Pick(static_cast<int>(streams_.size())));
        last_ = "close stream on " + std::to_string(streams_[at].slot);
        StreamClient& client = *streams_[at].client;
        const StreamProgress before = client.Progress();
        client.Close("stopped");
        corvelmk::ChannelPair& pair = client.Pair();
        // (The pair may be open again by a later stream when this one had ended by itself.)
        if (pair.open != 0 && pair.owner == &client) Fail("a closed stream left its pair open");
        if (before.state == StreamState::Failed) Fail("a stream failed on its own: " + before.error);
        streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void OpenControl() {
        const std::vector<int> started = StartedSlots();
        if (started.empty()) return Plug();
        const int slot = started[static_cast<std::size_t>(Pick(static_cast<int>(started.size())))];
        last_ = "open " + ControlLink(slot);
        if (ControlLink(slot).empty()) return Fail("a started card without its control device");
        PFILE_OBJECT file = nullptr;
        const NTSTATUS status = cvkernel::OpenFile(ControlLink(slot), cvkernel::Requestor{4000u + static_cast<ULONG>(slot), UserMode}, &file);
        if (status != STATUS_SUCCESS) return Fail("open failed: " + std::to_string(status));
        controls_.push_back({slot, ControlLink(slot), file, false, {}});
    }

    void SendRequest() {
        if (controls_.empty()) return OpenControl();
        Control& control = controls_[static_cast<std::size_t>(Pick(static_cast<int>(controls_.size())))];
        namespace p = cvwire::mixparam;
        std::vector<UCHAR> input;
        ULONG code = 0;
        ULONG outputLength = 0;
        bool meter = false;
        switch (Pick(9)) {
        case 6: {
            // Subscribe to some channels and sums: the block comes back with its references filled in.
            code = cvwire::kIoctlMeterAttach;
            cvwire::MeterBlock block = *cvwire::MeterBlock::FromBytes(control.meterBlock);
            for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) {
                block.setWord(r, cvwire::kMeterRequest, Pick(3) - 1);
            }
            input.assign(block.bytes().begin(), block.bytes().end());
            outputLength = cvwire::kMeterBlockSize;
            meter = true;
            break;
        }
        case 7:
            code = Pick(4) == 0 ? cvwire::kIoctlMeterRelease : cvwire::kIoctlMeterRead;
            input = control.meterBlock;
            outputLength = cvwire::kMeterBlockSize;
            meter = true;
            break;
        case 8: {
            // An output's source: its own pair, an input pair, the master mix or none; the clock use follows it.
            code = cvwire::kIoctlParameterSet;
            const std::int32_t sources[] = {20, 21, 8, 12, 16, 22};
            const auto set = cvwire::EncodeParamSet({{2, Pick(6), p::kOutRoute, 0}, sources[Pick(6)]});
            input.assign(set.begin(), set.end());
            outputLength = 8;
            break;
        }
        case 5:
            code = cvwire::kIoctlCommandRead;
            input.assign(8, 0);
            cvwire::WriteI32(input, 0, cvwire::cmd::kClockStates);
            input.resize(4);
            outputLength = 8 + static_cast<ULONG>(cvwire::cmd_size::kClockStates);
            break;
        case 0:
            code = cvwire::kIoctlInterfaceVersion;
            outputLength = 2;
            break;
        case 1:
            code = cvwire::kIoctlConfigurationRead;
            outputLength = 920;
            break;
        case 2: {
            code = cvwire::kIoctlParameterGet;
            const auto get = cvwire::EncodeParamGet({0, 0, p::kChnGain, 0});
            input.assign(get.begin(), get.end());
            outputLength = 8;
            break;
        }
        case 3:
            code = cvwire::kIoctlCommandRead;
            input.assign(8, 0);
            cvwire::WriteI32(input, 0, cvwire::cmd::kBoardIdentity);
            input.resize(4);
            outputLength = 28;
            break;
        default: {
            // A buffer the file keeps until it closes: the cleanup returns it.
            code = cvwire::kIoctlDmaBufferAlloc;
            cvwire::BufferRecord record;
            record.size = 4096;
            const auto encoded = cvwire::EncodeBufferRecord(record);
            input.assign(encoded.begin(), encoded.end());
            outputLength = cvwire::kBufferRecordSize;
            break;
        }
        }
        std::ostringstream text;
        text << "request 0x" << std::hex << code << " on " << control.link;
        last_ = text.str();
        const bool cardThere = !control.orphaned;
        auto pending = cvkernel::SubmitDeviceControl(control.file, code, input, std::vector<UCHAR>(outputLength, 0));
        control.requests.push_back(pending);
        // A request to a card that is there is answered; to one that has gone, refused. Never silently nothing.
        const cvkernel::RequestResult& result = pending->wait();
        if (cardThere && result.status != STATUS_SUCCESS) Fail("refused on a started card: " + std::to_string(result.status));
        if (!cardThere && result.status != STATUS_DELETE_PENDING) Fail("a card that has gone answered: " + std::to_string(result.status));
        if (!NT_SUCCESS(result.status) && result.information != 0) Fail("a refused request returned bytes");
        ++(NT_SUCCESS(result.status) ? coverage_.requests : coverage_.refusedRequests);
        if (meter && NT_SUCCESS(result.status)) {
            if (result.information != cvwire::kMeterBlockSize) return Fail("a meter block came back short");
            const cvwire::MeterBlock answer = *cvwire::MeterBlock::FromBytes(result.output);
            if (answer.result() != 1) return Fail("a meter request answered " + std::to_string(answer.result()));
            control.meterBlock = result.output;
            ++coverage_.meterRequests;
        }
    }

    void CloseControl() {
        if (controls_.empty()) return OpenControl();
        const auto at = static_cast<std::size_t>(Pick(static_cast<int>(controls_.size())));
        last_ = "close " + controls_[at].link;
        CloseControlAt(at);
    }
    void CloseControlAt(std::size_t at) {
        Control& control = controls_[at];
        const PFILE_OBJECT file = control.file;
        const NTSTATUS status = cvkernel::CloseFile(file);
        if (!NT_SUCCESS(status)) Fail("close failed: " + std::to_string(status));
        for (const auto& request : control.requests) {
            if (!request->done()) Fail("a request still pending after its file closed");
        }
        // Whatever meters the file subscribed went back at its cleanup (the pointer is only compared).
        for (corvelmk::CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
            if (card->context != nullptr && corvelmk::testing::OwnsMeterSlots(*card->context, file)) {
                Fail("a closed file still owns meter slots");
            }
        }
        controls_.erase(controls_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // A low-latency client comes (open, info block, a unit of every channel, buffers, start), or one that is
    // there stops, starts again, answers a buffer or goes; requests end with a protocol status whatever the
    // cards do meanwhile.
    void AsioStep() {
        if (asio_.empty() || (asio_.size() < 2 && Pick(3) == 0)) return OpenAsioClient();
        AsioClient& client = asio_[static_cast<std::size_t>(Pick(static_cast<int>(asio_.size())))];
        switch (Pick(4)) {
        case 0:
            last_ = "asio stop";
            AsioCall(client, cvwire::asio::kStop, {}, 0);
            client.running = false;
            break;
        case 1:
            last_ = "asio start";
            for (int i = 0; i < 4; ++i) client.reads.push_back(cvkernel::SubmitRead(client.file, 56));
            client.running = AsioCall(client, cvwire::asio::kStart, {}, 0) == STATUS_SUCCESS;
            break;
        case 2:
            last_ = "asio output ready";
            AsioCall(client, cvwire::asio::kOutputReady, {}, 0);
            break;
        default: CloseAsioAt(static_cast<std::size_t>(&client - asio_.data())); break;
        }
    }

    NTSTATUS AsioCall(AsioClient& client, std::uint32_t command, std::vector<UCHAR> params, ULONG outputLength,
                      std::vector<UCHAR>* output = nullptr) {
        std::vector<UCHAR> input(8 + params.size());
        for (int i = 0; i < 8; ++i) input[i] = static_cast<UCHAR>(client.handle >> (8 * i));
        std::copy(params.begin(), params.end(), input.begin() + 8);
        const cvkernel::RequestResult result =
            cvkernel::DeviceControl(client.file, cvwire::AsioCode(command), input, outputLength);
        static const std::uint32_t known[] = {0x0, 0xC00000AF, 0xC0000008, 0xC0000087, 0xC00000A3, 0xC0000004,
                                              0xC0000043, 0xC00000C0, 0xC000000D, 0xC0000108, 0xC0000002, 0xC00000D9,
                                              0xC0000018, 0xC000014C, 0xC000010E, 0xC000009A, 0xC0000001};
        if (std::find(std::begin(known), std::end(known), static_cast<std::uint32_t>(result.status)) == std::end(known)) {
            Fail("Asio command " + std::to_string(command) + " ended in status " + std::to_string(result.status));
        }
        if (output != nullptr) *output = result.output;
        return result.status;
    }

    static std::vector<UCHAR> Words(std::initializer_list<std::uint32_t> words) {
        std::vector<UCHAR> bytes;
        for (const std::uint32_t word : words) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<UCHAR>(word >> (8 * i)));
        }
        return bytes;
    }

    void OpenAsioClient() {
        last_ = "asio client";
        AsioClient client;
        const ULONG process = 5000u + static_cast<ULONG>(asioOpened_++);
        if (cvkernel::OpenFile("\\DosDevices\\corvelmkAsio000", cvkernel::Requestor{process, UserMode}, &client.file) !=
            STATUS_SUCCESS) {
            return Fail("the Asio device did not open");
        }
        std::vector<UCHAR> out;
        if (AsioCall(client, cvwire::asio::kOpen, {}, 8, &out) != STATUS_SUCCESS) return Fail("no Asio client record");
        for (int i = 7; i >= 0; --i) client.handle = client.handle << 8 | out[static_cast<std::size_t>(i)];
        asio_.push_back(client);
        AsioClient& kept = asio_.back();
        if (AsioCall(kept, cvwire::asio::kMapSharedInfo, Words({0}), 8, &out) != STATUS_SUCCESS) return;  // no card
        std::uint64_t info = 0;
        for (int i = 7; i >= 0; --i) info = info << 8 | out[static_cast<std::size_t>(i)];
        UCHAR header[8] = {};
        if (MmCopyFromProcess(process, info, header, sizeof header) != STATUS_SUCCESS) return Fail("unreadable info block");
        const std::uint32_t entries = static_cast<std::uint32_t>(header[0] + header[4]);
        std::vector<std::uint32_t> handles;
        for (std::uint32_t i = 0; i < entries; ++i) {
            UCHAR handle[4] = {};
            const std::uint64_t at = info + cvwire::asio::shared_info::BlockSize(i, 0) + cvwire::asio::shared_info::kEntryHandle;
            if (MmCopyFromProcess(process, at, handle, sizeof handle) != STATUS_SUCCESS) return Fail("unreadable entry");
            // Now and then a client takes only some of the channels.
            if (Pick(4) != 0) handles.push_back(static_cast<std::uint32_t>(handle[0] | handle[1] << 8 | handle[2] << 16 | handle[3] << 24));
        }
        if (handles.empty()) return;
        std::vector<UCHAR> unit(8, 0);
        for (int i = 0; i < 8; ++i) unit[static_cast<std::size_t>(i)] = static_cast<UCHAR>(info >> (8 * i));
        const std::vector<UCHAR> rest = Words({7, 12, 128, 0, 0, static_cast<std::uint32_t>(handles.size())});
        unit.insert(unit.end(), rest.begin(), rest.end());
        for (const std::uint32_t handle : handles) {
            const std::vector<UCHAR> word = Words({handle});
            unit.insert(unit.end(), word.begin(), word.end());
        }
        if (AsioCall(kept, cvwire::asio::kCreateUnit, unit, 0) != STATUS_SUCCESS) return;  // channels a stream holds
        const std::uint32_t size = Pick(2) == 0 ? 128 : 256;
        if (AsioCall(kept, cvwire::asio::kCreateBuffers, Words({2, size}), 48) != STATUS_SUCCESS) return;
        for (int i = 0; i < 4; ++i) kept.reads.push_back(cvkernel::SubmitRead(kept.file, 56));
        kept.running = AsioCall(kept, cvwire::asio::kStart, {}, 0) == STATUS_SUCCESS;
        if (kept.running) ++coverage_.asioStarts;
    }

    void CloseAsioAt(std::size_t at) {
        AsioClient& client = asio_[at];
        last_ = "asio close";
        if (!NT_SUCCESS(cvkernel::CloseFile(client.file))) Fail("closing an Asio file failed");
        for (const auto& read : client.reads) {
            if (!read->done()) return Fail("an Asio read still pending after its file closed");
            const NTSTATUS status = read->result().status;
            if (status == STATUS_SUCCESS) ++coverage_.asioNotified;
            if (status != STATUS_SUCCESS && status != STATUS_CANCELLED) {
                return Fail("an Asio read ended in status " + std::to_string(status));
            }
        }
        asio_.erase(asio_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void Advance() {
        const int ms = 1 + Pick(20);
        last_ = "advance " + std::to_string(ms) + " ms";
        for (int i = 0; i < ms; ++i) machine_->Kernel().advanceBy(1000 * cvclock::kMicrosecond);
    }

    void CheckConsistent() {
        for (corvelmk::CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
            if (card->context == nullptr) continue;
            const std::string fault = corvelmk::testing::MeterBookkeepingFault(*card->context);
            if (!fault.empty()) return Fail("card " + std::to_string(card->cardNumber) + ": " + fault);
        }
        auto linked = [&](const std::string& link) {
            return !link.empty() && machine_->Kernel().io().linkTarget(link).has_value();
        };
        for (int slot = 0; slot < cvhost::kMaxSlots; ++slot) {
            PDEVICE_OBJECT pdo = g_driver->pnpDevices[slot];
            if (pdo == nullptr) continue;
            if (machine_->PdoIn(slot) != pdo) return Fail("slot " + std::to_string(slot) + ": the driver holds another board than the machine");
            if (g_driver->interfaceLinks[slot].Buffer == nullptr) return Fail("slot " + std::to_string(slot) + " has no interface link");
        }
        LONG previous = -1;
        for (corvelmk::CardInstance* card = g_driver->cardList; card != nullptr; card = card->next) {
            const LONG n = card->cardNumber;
            if (n <= previous) return Fail("the card list is out of order at card " + std::to_string(n));
            previous = n;
            if (n < 0 || n >= cvhost::kMaxSlots || g_driver->pnpDevices[n] == nullptr) {
                return Fail("card " + std::to_string(n) + " is listed without its slot");
            }
            if (card->context != nullptr && !linked(ControlLink(n))) {
                return Fail("card " + std::to_string(n) + " has no control link '" + ControlLink(n) + "'");
            }
        }
        std::string error;
        const std::vector<cvhost::SlotReport> reports = machine_->Status(error);
        if (!error.empty()) return Fail("status: " + error);
        for (const int slot : StartedSlots()) {
            const auto it = std::find_if(reports.begin(), reports.end(), [&](const cvhost::SlotReport& r) {
                return r.slot == slot && r.HasReport();
            });
            if (it == reports.end()) return Fail("started slot " + std::to_string(slot) + " has no report");
            if (it->initMsg != "CreateNewCardInstance: Ok." || it->cardId != slot) {
                return Fail("slot " + std::to_string(slot) + " reports " + it->initMsg.value_or("nothing") + " for card " +
                            std::to_string(it->cardId.value_or(-1)));
            }
        }
    }

    void End() {
        last_ = "end";
        for (Stream& stream : streams_) {
            if (stream.client->Progress().state == StreamState::Failed) {
                Fail("a stream failed on its own: " + stream.client->Progress().error);
            }
            stream.client->Close("end");
        }
        streams_.clear();
        wavePins_.clear();
        while (!controls_.empty()) CloseControlAt(controls_.size() - 1);
        while (!asio_.empty() && failure_.empty()) CloseAsioAt(asio_.size() - 1);
        const cvhost::StopReport report = machine_->Stop();
        if (report.outstanding != 0) Fail("the stop left " + std::to_string(report.outstanding) + ":\n" + report.text);
        if (!machine_->Kernel().pool().outstanding().empty()) Fail("pool blocks left:\n" + machine_->Kernel().pool().report());
    }

    std::mt19937 random_;
    Coverage& coverage_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
    int maxBoards_ = 2;
    std::vector<Stream> streams_;
    std::vector<Control> controls_;
    std::vector<WavePin> wavePins_;
    std::vector<AsioClient> asio_;
    int asioOpened_ = 0;
    std::string last_ = "load";
    std::string failure_;
};

unsigned EnvNumber(const char* name, unsigned otherwise) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return otherwise;
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

// The seeds are dealt round to kShards tests (seed n to shard (n - 1) % kShards), which ctest runs side by side.
class PnpChaosTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PnpChaosTest, EverySeedEndsCleanAndConsistent) {
    const unsigned shard = GetParam();
    std::vector<unsigned> seeds;
    if (std::getenv("CORVELMK_CHAOS_SEED") != nullptr) {
        const unsigned seed = EnvNumber("CORVELMK_CHAOS_SEED", 1);
        if (seed == 0 || (seed - 1) % kShards != shard) GTEST_SKIP() << "seed " << seed << " is another shard's";
        seeds.push_back(seed);
    } else {
        const unsigned count = EnvNumber("CORVELMK_CHAOS_SEEDS", kDefaultSeeds);
        for (unsigned seed = shard + 1; seed <= count; seed += kShards) seeds.push_back(seed);
    }
    Coverage coverage;
    for (const unsigned seed : seeds) {
        cvtest::TempDir dir;
        std::string failure;
        {
            Chaos chaos(dir.path(), seed, coverage);
            failure = chaos.Run();
        }
        if (!failure.empty()) {
            ADD_FAILURE() << "seed " << seed << ": " << failure << "\nreplay: CORVELMK_CHAOS_SEED=" << seed << " "
                          << ::testing::internal::GetArgvs()[0] << " --gtest_filter='*/" << shard << "'";
            return;
        }
    }
    std::printf("%zu seeds: %d plugs, %d failed starts, unplugs %d removed %d stopped %d surprise, %d refused; "
                "%d streams, %d refused for the clock; %d clock lines; %d requests answered (%d meter blocks), "
                "%d refused, %d inside their dispatch as their card went or stayed; %d wave pins, %d refused, "
                "%d positions asked of pins whose card had gone, %d missed-block reads, %d closed when their card's "
                "removal asked; "
                "%d low-latency starts, %d buffer switches told\n",
                seeds.size(), coverage.plugs, coverage.failedStarts, coverage.unplugs[0], coverage.unplugs[1],
                coverage.unplugs[2], coverage.refusedUnplugs, coverage.streams, coverage.clockRefusals,
                coverage.clockLines, coverage.requests, coverage.meterRequests, coverage.refusedRequests,
                coverage.heldRequests,
                coverage.wavePins, coverage.refusedWavePins, coverage.orphanedPinRequests, coverage.missedBlockReads,
                coverage.pinsClosedOnNotice, coverage.asioStarts,
                coverage.asioNotified);
    if (seeds.size() >= kSeedsThatReachEverything) {
        // Every kind of step happens within that many seeds.
        EXPECT_GT(coverage.failedStarts, 0);
        for (const int gone : coverage.unplugs) EXPECT_GT(gone, 0);
        EXPECT_GT(coverage.refusedUnplugs, 0);
        EXPECT_GT(coverage.streams, 0);
        EXPECT_GT(coverage.clockLines, 0);
        EXPECT_GT(coverage.requests, 0);
        EXPECT_GT(coverage.meterRequests, 0);
        EXPECT_GT(coverage.refusedRequests, 0);
        EXPECT_GT(coverage.wavePins, 0);
        EXPECT_GT(coverage.refusedWavePins, 0);
        EXPECT_GT(coverage.orphanedPinRequests, 0);
        EXPECT_GT(coverage.missedBlockReads, 0);
        EXPECT_GT(coverage.pinsClosedOnNotice, 0);
        EXPECT_GT(coverage.heldRequests, 0);
        EXPECT_GT(coverage.asioStarts, 0);
        EXPECT_GT(coverage.asioNotified, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, PnpChaosTest, ::testing::Range(0u, kShards));

}  // namespace
}  // namespace cvstream
