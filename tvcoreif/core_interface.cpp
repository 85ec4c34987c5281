/*
 * Runs the process's core interface. A CoreInterface owns a card source and keeps the cards of the
 * last look in present_. Each look compares the source's list with present_ by CardFacts key: it
 * builds a record and opens a channel for each new card, retires each vanished one, and tells the
 * callback of both. Looks run under lookMutex_, either on a calling thread (LookNow, Register) or
 * on the thread Register starts, which polls until stopping_ is set under stopMutex_. The C entry
 * points reach one process-wide instance, created by tcif_Init or InitWith and destroyed by
 * tcif_Done.
 */
#include "tvcoreif/core_interface.h"

#include "os/prefix/prefix.h"
#include "os/prefix/prefix_location.h"
#include "shared/config_block.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tcif {

namespace {

// The card's clock mode from its configuration block; 0 when the block cannot be read.
std::int32_t ReadClockMode(DeviceChannel* channel) {
    // A card without a channel (no device path, or a failed open) reads as clock mode 0.
    if (channel == nullptr) return 0;
    std::vector<std::uint8_t> block(cvwire::kConfigBlockSize, 0);
    std::uint32_t bytes = 0, status = 0;
    // The reply must cover the four bytes at the clock mode's offset. A failed or short read gives
    // 0 rather than a partial value.
    if (!channel->Control(cvwire::kIoctlConfigurationRead, {}, block, bytes, status) ||
        bytes < cvwire::cfg::kClockMode.offset + 4) {
        return 0;
    }
    return cvwire::ReadI32(block, cvwire::cfg::kClockMode.offset).value_or(0);
}

}  // namespace

CoreInterface::CoreInterface(Options options) : options_(std::move(options)) {}

CoreInterface::~CoreInterface() {
    {
        // stopping_ is set under stopMutex_ so Run's wait predicate cannot miss it between
        // checking and sleeping.
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Only present cards are disconnected here. Retired cards were disconnected when they were
    // removed, and every record and channel is freed with the vectors afterwards.
    for (Card& card : present_) {
        if (card.channel) card.channel->Disconnect();
    }
}

void CoreInterface::Tell(const std::string& message) {
    // Repeats of the last message are swallowed. Telling an empty message resets that memory, so
    // the same trouble after a good look is told again.
    if (message == lastTrouble_) return;
    lastTrouble_ = message;
    if (!message.empty() && options_.log) options_.log(message);
}

CoreInterface::Card CoreInterface::Build(const CardFacts& facts) {
    Card card;
    card.facts = facts;
    card.info = std::make_unique<DeviceInfo>();
    card.info->slot = facts.slot;
    card.record = std::make_unique<HardwareRecord>();
    HardwareRecord& record = *card.record;
    record.Info = card.info.get();
    // The index is the card id when the report had one, else the slot, and the name counts from
    // one. Card id 0 with display name "Corvel MK" becomes "Corvel MK #1".
    record.CardIndex = facts.cardId >= 0 ? facts.cardId : facts.slot;
    SetName(record, facts.displayName + " #" + std::to_string(record.CardIndex + 1));
    record.ProductId = facts.productId;
    record.HardwareState = HardwareStateOf(facts);
    record.StateMajor = facts.initMajor;
    record.StateMinor = facts.initMinor;
    SetStateText(record, facts.initMsg);
    record.Stage = static_cast<std::int32_t>(facts.initStage);
    // A card without a device path, or an interface without an opener, keeps a null channel and an
    // empty device path. A failed open is told, but the card is still built and reported.
    if (!facts.devicePath.empty() && options_.open) {
        std::string error;
        card.channel = options_.open(facts.devicePath, error);
        if (!card.channel) {
            Tell("card " + std::to_string(record.CardIndex + 1) + ": cannot open " + facts.devicePath + ": " + error);
        } else {
            // snprintf cuts a path longer than the info block's buffer and always ends it with a
            // terminator.
            std::snprintf(card.info->devicePath, sizeof card.info->devicePath, "%s", facts.devicePath.c_str());
        }
    }
    // The handle in the info block is the channel pointer itself, and it is null when nothing was
    // opened.
    card.info->DeviceHandle = card.channel.get();
    record.ClockMode = ReadClockMode(card.channel.get());
    return card;
}

void CoreInterface::Look() {
    if (!options_.source) return;
    std::string error;
    std::optional<std::vector<CardFacts>> found = options_.source->Scan(error);
    // A failed scan leaves present_ untouched, so a machine that cannot be asked never makes its
    // cards look removed.
    if (!found) {
        Tell(error);
        return;
    }
    // Clearing the last trouble lets the same failure be told again if it comes back.
    Tell({});
    // A board that has not reported yet is still starting: it is looked at again next time.
    std::erase_if(*found, [](const CardFacts& facts) { return !facts.hasReport; });
    auto listed = [&](const std::string& key) {
        return std::any_of(found->begin(), found->end(), [&](const CardFacts& f) { return f.key == key; });
    };
    // Removals are handled before arrivals. A board whose key changed is therefore reported
    // removed and then added again with a new record.
    for (auto it = present_.begin(); it != present_.end();) {
        if (listed(it->facts.key)) {
            ++it;
            continue;
        }
        // Disconnecting before the callback makes requests still in flight on this card fail at
        // once.
        if (it->channel) it->channel->Disconnect();
        if (callback_ != nullptr) callback_(context_, it->record.get(), kEventRemoved, EventData{});
        // The moved Card keeps its unique_ptrs, so the record and handle the client was given stay
        // at the same addresses until destruction.
        retired_.push_back(std::move(*it));
        it = present_.erase(it);
    }
    for (const CardFacts& facts : *found) {
        const bool known = std::any_of(present_.begin(), present_.end(),
                                       [&](const Card& card) { return card.facts.key == facts.key; });
        if (known) continue;
        present_.push_back(Build(facts));
        if (callback_ != nullptr) callback_(context_, present_.back().record.get(), kEventAdded, EventData{});
    }
}

void CoreInterface::LookNow() {
    std::lock_guard lock(lookMutex_);
    Look();
}

std::vector<HardwareRecord*> CoreInterface::Present() const {
    std::lock_guard lock(lookMutex_);
    std::vector<HardwareRecord*> records;
    for (const Card& card : present_) records.push_back(card.record.get());
    return records;
}

void CoreInterface::Run() {
    std::unique_lock stop(stopMutex_);
    // With a predicate, wait_for returns true once stopping_ is set, which ends the loop. It
    // returns false after each pollInterval, which runs a look.
    while (!stopChanged_.wait_for(stop, options_.pollInterval, [&] { return stopping_; })) {
        // The stop mutex is released during a look so Unregister and the destructor can set
        // stopping_ without waiting for the look to finish.
        stop.unlock();
        LookNow();
        stop.lock();
    }
}

std::int32_t CoreInterface::Register(Callback callback, void* context) {
    if (callback == nullptr) return kInvalidParameter;
    {
        std::lock_guard lock(lookMutex_);
        if (callback_ != nullptr) return kCallbackAlreadyRegistered;
        callback_ = callback;
        context_ = context;
        // Cards already known (looked at before) are reported first, then whatever the look finds.
        for (Card& card : present_) callback_(context_, card.record.get(), kEventAdded, EventData{});
        // Holding lookMutex_ across both steps keeps a concurrent LookNow from slipping its events
        // between the replayed arrivals and this look.
        Look();
    }
    {
        // stopping_ may still be true from an earlier Unregister. It is cleared before the thread
        // starts so Run does not exit at once.
        std::lock_guard stop(stopMutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    return kSuccess;
}

std::int32_t CoreInterface::Unregister(Callback callback, void* context) {
    {
        std::lock_guard lock(lookMutex_);
        // Both the callback and its context must match the registered pair.
        if (callback_ == nullptr || callback != callback_ || context != context_) return kInvalidParameter;
    }
    {
        std::lock_guard stop(stopMutex_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
    // The join happens without lookMutex_ held, because a look in progress on that thread needs
    // the mutex to finish.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(lookMutex_);
    callback_ = nullptr;
    context_ = nullptr;
    return kSuccess;
}

namespace {

// The process's one core interface, and the prefix its machine lives in.
struct ProcessInterface {
    // The mutex guards only the two pointers; calls into the core are made outside it.
    std::mutex mutex;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<CoreInterface> core;
};

ProcessInterface& Process() {
    static ProcessInterface process;
    return process;
}

void LogToStderr(const std::string& message) { std::cerr << "tvcoreif: " << message << std::endl; }

}  // namespace

std::int32_t InitWith(CoreInterface::Options options, std::uint32_t* version) {
    if (version == nullptr) return kInvalidParameter;
    ProcessInterface& process = Process();
    std::lock_guard lock(process.mutex);
    // Only the first call creates the core. Later calls keep it and discard their options, but
    // still report the version.
    if (!process.core) process.core = std::make_unique<CoreInterface>(std::move(options));
    *version = kVersion;
    return kSuccess;
}

}  // namespace tcif

extern "C" {

std::int32_t tcif_Init(std::uint32_t* version) {
    using namespace tcif;
    if (version == nullptr) return kInvalidParameter;
    ProcessInterface& process = Process();
    {
        std::lock_guard lock(process.mutex);
        // When a core already exists, the version is returned without resolving or opening the
        // prefix again.
        if (process.core) {
            *version = kVersion;
            return kSuccess;
        }
        std::string error;
        std::optional<std::filesystem::path> root =
            cvprefix::resolvePrefixPath(std::nullopt, cvprefix::processEnvironment(), error);
        // A failed resolve leaves root empty, and the unset prefix then reports the resolver's
        // error.
        if (root) process.prefix = cvprefix::Prefix::open(*root, error);
        if (!process.prefix) {
            LogToStderr("cannot open the prefix: " + error);
            return kCommonError;
        }
    }
    CoreInterface::Options options;
    // The source borrows the prefix's registry, so the prefix must outlive the core.
    options.source = std::make_unique<MachineCardSource>(process.prefix->runtimeDir(), process.prefix->registry());
    const std::string runtime = process.prefix->runtimeDir().string();
    // The runtime folder is captured by value as a string, so the opener does not refer to the
    // prefix object.
    options.open = [runtime](const std::string& path, std::string& error) { return OpenSocketChannel(runtime, path, error); };
    options.log = LogToStderr;
    return InitWith(std::move(options), version);
}

std::int32_t tcif_Done() {
    tcif::ProcessInterface& process = tcif::Process();
    std::lock_guard lock(process.mutex);
    // The core is destroyed first, which stops its thread, because its source still refers to the
    // prefix's registry.
    process.core.reset();
    process.prefix.reset();
    return tcif::kSuccess;
}

std::int32_t tcif_RegisterCallback(tcif::Callback callback, void* context, std::int32_t /*reserved*/) {
    tcif::ProcessInterface& process = tcif::Process();
    tcif::CoreInterface* core = nullptr;
    {
        std::lock_guard lock(process.mutex);
        // Only the pointer is read under the process mutex, and Register runs after the mutex is
        // released. Without an initialised core, the call gives kCommonError.
        core = process.core.get();
    }
    return core != nullptr ? core->Register(callback, context) : tcif::kCommonError;
}

std::int32_t tcif_UnregisterCallback(tcif::Callback callback, void* context) {
    tcif::ProcessInterface& process = tcif::Process();
    tcif::CoreInterface* core = nullptr;
    {
        std::lock_guard lock(process.mutex);
        core = process.core.get();
    }
    return core != nullptr ? core->Unregister(callback, context) : tcif::kCommonError;
}

}  // extern "C"
