/*
 * Binds to the core hardware interface through a table of four function pointers and keeps the
 * list of accepted cards. The core's callback only queues work: each added, removed or changed
 * event becomes a PendingCall that MainThreadCalls runs later on the constructing thread, where a
 * trampoline calls back into this object. Added records are filtered by AcceptsHardware before
 * they are queued. Cards are owned by `owned_`, while `allCards_` and the name-sorted
 * `readyCards_` hold raw pointers into it. Unbind undoes Bind and empties all three lists.
 * CheckCardStates reports cards whose start failed and runs the firmware upload loop through the
 * host.
 */
#include "panel/core/cards/card_discovery.h"

#include "panel/core/cards/core_texts.h"
#include "panel/core/client/driver_client.h"
#include "tvcoreif/core_interface.h"

#include <algorithm>
#include <cctype>

namespace cvpanel {

namespace {

// Trims spaces only, then upper-cases byte by byte; for example "  ab c " becomes "AB C", and a
// string of only spaces becomes empty.
std::string TrimmedUpper(std::string text) {
    const std::size_t first = text.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The trampolines run on the main thread. `target` is the CardDiscovery pointer that Callback
// packed into the call.
void AddOnMainThread(void* target, tcif::HardwareRecord* record, void*) {
    static_cast<CardDiscovery*>(target)->OnTcifAddHW(record);
}
void RemoveOnMainThread(void* target, tcif::HardwareRecord* record, void*) {
    static_cast<CardDiscovery*>(target)->RemoveCard(record);
}
// Event 4: the lookup runs and its result is dropped; the event data is stale by then and never read.
void LookUpOnMainThread(void* target, tcif::HardwareRecord* record, void*) {
    static_cast<CardDiscovery*>(target)->CardOf(record);
}

}  // namespace

CoreInterfaceCalls CoreInterfaceCalls::Library() {
    return {&tcif_Init, &tcif_Done, &tcif_RegisterCallback, &tcif_UnregisterCallback};
}

CardDiscovery::CardDiscovery(DiscoveryHost& host, std::function<void(PendingCall*)> post, CoreInterfaceCalls core)
    : host_(host), calls_(std::move(post)), core_(core) {}

CardDiscovery::~CardDiscovery() { Unbind(); }

// `context` is the `this` that Bind registered. The filter for added records runs on the core's
// calling thread, while removed and changed records are queued unfiltered; RemoveCard ignores any
// record it does not know. Other event codes are dropped.
void CardDiscovery::Callback(void* context, tcif::HardwareRecord* record, std::int32_t event, tcif::EventData) {
    auto* self = static_cast<CardDiscovery*>(context);
    switch (event) {
    case tcif::kEventAdded:
        if (record != nullptr && self->AcceptsHardware(*record)) {
            self->calls_.RunOnMainThread({&AddOnMainThread, self, record, nullptr});
        }
        break;
    case tcif::kEventRemoved:
        self->calls_.RunOnMainThread({&RemoveOnMainThread, self, record, nullptr});
        break;
    case tcif::kEventChanged:
        self->calls_.RunOnMainThread({&LookUpOnMainThread, self, record, nullptr});
        break;
    default:
        break;
    }
}

// Bind sets `bound_` as soon as init succeeds, so a later version or registration failure still
// gets done() from Unbind or the destructor. `registered_` is set only once registration succeeds.
// `allCards_` is read right after registering, so only cards already added by then count.
bool CardDiscovery::Bind() {
    std::uint32_t version = 0;
    const std::int32_t init = core_.init(&version);
    if (init != tcif::kSuccess) {
        host_.ShowErrorBox(InitFailedMessage(init));
        QuitRequested = true;
        return false;
    }
    bound_ = true;
    if (version != tcif::kVersion) {
        host_.ShowErrorBox(InvalidVersionMessage(version));
        QuitRequested = true;
        return false;
    }
    const std::int32_t registered = core_.registerCallback(&Callback, this, 0);
    if (registered != tcif::kSuccess) {
        host_.ShowErrorBox(RegisterFailedMessage(registered));
        QuitRequested = true;
        return false;
    }
    registered_ = true;
    if (allCards_.empty()) {
        QuitRequested = true;  // no card: the program ends without a message
        return false;
    }
    return true;
}

// The callback is unregistered before the interface is ended. Resetting the flags makes a second
// call, such as the destructor's after an explicit Unbind, leave the core untouched. The
// raw-pointer lists are cleared before `owned_` frees the cards.
void CardDiscovery::Unbind() {
    if (registered_) core_.unregisterCallback(&Callback, this);
    registered_ = false;
    if (bound_) core_.done();
    bound_ = false;
    readyCards_.clear();
    allCards_.clear();
    owned_.clear();
}

bool CardDiscovery::AcceptsHardware(const tcif::HardwareRecord& record) const {
    // A record with a device info block is one of the family's devices, known by its product id (a card whose
    // start failed has the block but no open handle); one without is known only by name.
    if (record.Info != nullptr) {
        return std::find(ProductIds.begin(), ProductIds.end(), record.ProductId) != ProductIds.end();
    }
    // Without a device info block, a record is accepted when any product name, trimmed and
    // upper-cased, occurs anywhere in its trimmed, upper-cased name.
    const std::string name = TrimmedUpper(tcif::NameOf(record));
    return std::any_of(ProductNames.begin(), ProductNames.end(), [&](const std::string& product) {
        return name.find(TrimmedUpper(product)) != std::string::npos;
    });
}

// The config block is read only when the device handle is valid. If that read fails, an error box
// is shown and the card is freed without entering any list. Cards not in the ready state go only
// into `allCards_`.
void CardDiscovery::OnTcifAddHW(tcif::HardwareRecord* record) {
    auto card = std::make_unique<TCardInst>(record);
    if (tcif::IsValidHandle(tcif::DeviceHandleOf(*record)) && !ReadConfigBlock(*record, card->ConfigBlock)) {
        host_.ShowErrorBox(ConfigReadFailedMessage(*record));
        return;
    }
    TCardInst* added = card.get();
    owned_.push_back(std::move(card));
    allCards_.push_back(added);
    if (record->HardwareState != tcif::kStateReady) return;
    readyCards_.push_back(added);
    // The sort is stable, so cards with equal names keep their arrival order. The host is told
    // only when the ready list changes.
    std::stable_sort(readyCards_.begin(), readyCards_.end(), [](const TCardInst* a, const TCardInst* b) {
        return tcif::NameOf(*a->Hardware) < tcif::NameOf(*b->Hardware);
    });
    host_.ReadyCardsChanged();
}

// A ready card's tool windows are closed while the card is still listed. The card is then removed
// from both lists, and its owner is freed last.
void CardDiscovery::RemoveCard(tcif::HardwareRecord* record) {
    TCardInst* card = CardOf(record);
    if (card == nullptr) return;
    if (card->Hardware->HardwareState == tcif::kStateReady) {
        host_.CloseToolWindowsOf(*card);
        std::erase(readyCards_, card);
        host_.ReadyCardsChanged();
    }
    std::erase(allCards_, card);
    std::erase_if(owned_, [&](const std::unique_ptr<TCardInst>& c) { return c.get() == card; });
}

TCardInst* CardDiscovery::CardOf(const tcif::HardwareRecord* record) const {
    const auto it = std::find_if(allCards_.begin(), allCards_.end(),
                                 [&](const TCardInst* card) { return card->Hardware == record; });
    return it != allCards_.end() ? *it : nullptr;
}

// Host calls such as message boxes and Wait may run events that re-enter this method; the flag
// turns those calls away. The Clear guard resets it on every exit, exceptions included.
void CardDiscovery::CheckCardStates() {
    if (stateCheckBusy_) return;
    stateCheckBusy_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{stateCheckBusy_};

    for (TCardInst* card : allCards_) {
        const tcif::HardwareRecord& hw = *card->Hardware;
        if (hw.HardwareState != tcif::kStateInitFailed) continue;
        // StateMinor 0 or 1 gets the generic initialisation message. Other values go to
        // InitErrorMessage with a 1-based card number, which may return no box.
        if (hw.StateMinor != 0 && hw.StateMinor != 1) {
            if (const auto box = InitErrorMessage(hw.CardIndex + 1, hw.StateMinor)) {
                host_.ShowInitErrorBox(box->text, box->caption);
            }
        } else {
            host_.ShowErrorBox(InitializationFailedMessage(hw));
        }
    }

    // Trace: one mismatched card, the user answers Yes, and the upload succeeds. The card is
    // marked replaced, so the next pass finds none, sets `asked` false and ends the loop. While
    // `asked` stays true, mismatched cards found in later passes are uploaded without another
    // question. Answering No calls Exit and ends the loop, and so does a failed upload.
    bool asked = false, failed = false, uploaded = false;
    do {
        std::vector<TCardInst*> mismatched;
        for (TCardInst* card : allCards_) {
            if (card->Hardware->HardwareState == tcif::kStateFirmwareMismatch) mismatched.push_back(card);
        }
        bool declined = false;
        if (mismatched.empty()) {
            asked = false;
        } else if (!asked) {
            asked = host_.AskFirmwareUpload(kFirmwareQuestion);
            declined = !asked;
        }
        if (asked) {
            if (host_.UploadFirmware(mismatched) == DiscoveryHost::UploadResult::Failed) {
                failed = true;
                host_.Exit();
            } else {
                uploaded = true;
                for (TCardInst* card : mismatched) card->Hardware->HardwareState = tcif::kStateFirmwareReplaced;
            }
            host_.DiscardSettingsDialog();
        }
        if (declined) host_.Exit();
        host_.Wait(100);
    } while (asked && !failed);

    // The restart is offered only after at least one upload succeeded.
    if (uploaded && host_.AskRestart(kRestartQuestion)) host_.RestartWindows();
}

}  // namespace cvpanel
