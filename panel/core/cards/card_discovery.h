// The main form's window-free half: binding to the core interface, the card lists, the handling of arrivals and
// removals on the main thread, and the card state check with its messages. What needs windows (message boxes,
// menus, tool windows, the firmware uploader, exiting) is asked of the host, which the main form implements and
// tests replace.
#pragma once

#include "panel/core/cards/pending_calls.h"
#include "panel/core/cards/t_card_inst.h"
#include "tvcoreif/hardware_record.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvpanel {

// The four functions of the core interface (the library's by default).
struct CoreInterfaceCalls {
    std::int32_t (*init)(std::uint32_t* version);
    std::int32_t (*done)();
    std::int32_t (*registerCallback)(tcif::Callback callback, void* context, std::int32_t reserved);
    std::int32_t (*unregisterCallback)(tcif::Callback callback, void* context);
    static CoreInterfaceCalls Library();
};

class DiscoveryHost {
public:
    virtual ~DiscoveryHost() = default;
    // A message box with the text, the application title + " Error" as caption and an error icon.
    virtual void ShowErrorBox(const std::string& text) = 0;
    // A driver initialisation error box: error icon, in front, no owner window.
    virtual void ShowInitErrorBox(const std::string& text, const std::string& caption) = 0;
    // Yes/No boxes; true for Yes. The firmware question is titled "Error" with an error icon, the restart
    // question is an information box.
    virtual bool AskFirmwareUpload(const std::string& text) = 0;
    virtual bool AskRestart(const std::string& text) = 0;
    enum class UploadResult { Failed, Succeeded };
    // Uploads firmware into the cards (the confirmation before the first, no restart question after the last).
    virtual UploadResult UploadFirmware(const std::vector<TCardInst*>& cards) = 0;
    virtual void DiscardSettingsDialog() = 0;
    virtual void RestartWindows() = 0;
    // The program's exit (closing every tool window, then QuitRequested).
    virtual void Exit() = 0;
    virtual void Wait(std::uint32_t milliseconds) = 0;
    // ReadyCards changed: every tool window gets its new card list, the popup menu its card entries.
    virtual void ReadyCardsChanged() = 0;
    // Closes every open tool window of the card (each close followed by processing pending messages).
    virtual void CloseToolWindowsOf(TCardInst& card) = 0;
};

class CardDiscovery {
public:
    // The thread that constructs this is the main thread; `post` reaches it (see MainThreadCalls).
    CardDiscovery(DiscoveryHost& host, std::function<void(PendingCall*)> post,
                  CoreInterfaceCalls core = CoreInterfaceCalls::Library());
    ~CardDiscovery();

    // Start steps 4.3 to 4.7: initialise the core interface, check its version, register the callback (the cards
    // present arrive through it), and set QuitRequested on a failure or when no card was accepted. True when the
    // program goes on (at least one card).
    bool Bind();
    // Unregisters the callback and ends the core interface; the card lists are emptied (no call still queued runs).
    void Unbind();

    // The callback's work on the main thread.
    void OnMainThreadCall(PendingCall* call) { calls_.OnMainThreadCall(call); }
    bool AcceptsHardware(const tcif::HardwareRecord& record) const;
    void OnTcifAddHW(tcif::HardwareRecord* record);
    void RemoveCard(tcif::HardwareRecord* record);
    TCardInst* CardOf(const tcif::HardwareRecord* record) const;
    void CheckCardStates();

    const std::vector<TCardInst*>& AllCards() const { return allCards_; }
    const std::vector<TCardInst*>& ReadyCards() const { return readyCards_; }
    std::vector<std::uint32_t> ProductIds{tcif::kProductCorvelMk, tcif::kProductCorvelMkLx};
    std::vector<std::string> ProductNames;
    bool QuitRequested = false;

private:
    static void Callback(void* context, tcif::HardwareRecord* record, std::int32_t event, tcif::EventData data);

    DiscoveryHost& host_;
    MainThreadCalls calls_;
    CoreInterfaceCalls core_;
    bool bound_ = false;
    bool registered_ = false;
    bool stateCheckBusy_ = false;
    std::vector<std::unique_ptr<TCardInst>> owned_;
    std::vector<TCardInst*> allCards_;
    std::vector<TCardInst*> readyCards_;
};

}  // namespace cvpanel
