// The system hotkey through the X server: the key is grabbed on the root window for every combination of the
// lock modifiers, and a key press of it reaches the handler from Qt's event dispatch. Where the program does not
// run on an X server (offscreen, Wayland) there is no system hotkey; Register then says so.
#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <string>

namespace cvpanel {

class X11Hotkey final : public QAbstractNativeEventFilter {
public:
    explicit X11Hotkey(std::function<void()> pressed);
    ~X11Hotkey() override;
    X11Hotkey(const X11Hotkey&) = delete;
    X11Hotkey& operator=(const X11Hotkey&) = delete;

    // Whether the program runs on an X server at all.
    static bool Available();
    // Grabs `virtualKey` (a Windows virtual-key code) with `modifiers` (the MOD_ bits). False and `error` when
    // there is no X server, the key has no X equivalent, or another program holds the combination.
    bool Register(std::uint32_t modifiers, std::uint32_t virtualKey, std::string& error);
    void Unregister();
    bool Registered() const { return keycode_ != 0; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<void()> pressed_;
    unsigned keycode_ = 0;
    unsigned modifiers_ = 0;
};

// The X keysym of a Windows virtual-key code (letters, digits, function keys and a few others); 0 for none.
unsigned long KeysymOfVirtualKey(std::uint32_t virtualKey);

}  // namespace cvpanel
