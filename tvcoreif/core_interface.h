// The core interface: the four functions through which the control panel learns of the family's cards. It looks
// at the running machine of the process's prefix from a thread of its own, builds a hardware record for every
// card it finds (opening the card's control device), and reports each arrival (event 1) and removal (event 2)
// through the registered callback, from that thread. Records and their device handles stay valid until
// tcif_Done: a removed card's handle only stops working, since a client may still hold it.
#pragma once

#include "tvcoreif/card_scan.h"
#include "tvcoreif/hardware_record.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tcif {

class CoreInterface {
public:
    using Opener = std::function<std::unique_ptr<DeviceChannel>(const std::string& devicePath, std::string& error)>;
    using Log = std::function<void(const std::string& message)>;

    struct Options {
        std::unique_ptr<CardSource> source;
        Opener open;
        // How often the library's thread looks again.
        std::chrono::milliseconds pollInterval{250};
        // Where trouble is told (each different message once in a row).
        Log log;
    };

    explicit CoreInterface(Options options);
    // Stops the thread and frees every record and handle.
    ~CoreInterface();
    CoreInterface(const CoreInterface&) = delete;
    CoreInterface& operator=(const CoreInterface&) = delete;

    // Reports every card present now on the calling thread, then starts the library's thread. A null callback
    // gives kInvalidParameter, a second registration kCallbackAlreadyRegistered.
    std::int32_t Register(Callback callback, void* context);
    // Stops the thread; reports nothing more. kInvalidParameter for a callback that is not the registered one.
    std::int32_t Unregister(Callback callback, void* context);

    // One look on the calling thread, as the library's thread makes them (tests use it to settle at once).
    void LookNow();
    // Records reported and not removed, in arrival order.
    std::vector<HardwareRecord*> Present() const;

private:
    struct Card {
        CardFacts facts;
        std::unique_ptr<HardwareRecord> record;
        std::unique_ptr<DeviceInfo> info;
        std::unique_ptr<DeviceChannel> channel;
    };

    void Look();                 // lookMutex_ held
    Card Build(const CardFacts& facts);
    void Tell(const std::string& message);
    void Run();

    Options options_;
    mutable std::mutex lookMutex_;  // one look at a time; guards the card lists and the callback
    std::vector<Card> present_;
    std::vector<Card> retired_;     // removed, kept until the end
    Callback callback_ = nullptr;
    void* context_ = nullptr;
    std::string lastTrouble_;

    std::mutex stopMutex_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread thread_;
};

// Initialises the process's core interface over `options` instead of the prefix's machine (for tests and tools
// that bring their own source); the same results as tcif_Init.
std::int32_t InitWith(CoreInterface::Options options, std::uint32_t* version);

}  // namespace tcif

extern "C" {
// Binds to the machine of the process's prefix (--prefix is not known here: CORVELMK_PREFIX or the default).
// 0 and the library's version in *version; kInvalidParameter for a null pointer, kCommonError when the prefix
// cannot be opened (the reason goes to standard error).
std::int32_t tcif_Init(std::uint32_t* version);
std::int32_t tcif_Done();
std::int32_t tcif_RegisterCallback(tcif::Callback callback, void* context, std::int32_t reserved);
std::int32_t tcif_UnregisterCallback(tcif::Callback callback, void* context);
}
