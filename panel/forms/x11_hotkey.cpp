/*
 * Grabs a system hotkey on the X server Qt is connected to and turns its key presses into calls of
 * one handler. The constructor installs the object as a Qt native event filter; Register maps a
 * Windows virtual-key code to an X keycode, grabs it on the root window once per lock combination
 * while a temporary error handler watches for BadAccess, and keeps the keycode and X modifier
 * mask. nativeEventFilter compares each key press against these, and Unregister releases the
 * grabs; a zero keycode_ means nothing is registered.
 */
#include "panel/forms/x11_hotkey.h"

#include "panel/core/config/setup_file.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace cvpanel {

namespace {

// Null when there is no QGuiApplication or Qt does not run on xcb, which makes Available false.
Display* XDisplay() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
}

// An X error while grabbing means another client holds the key.
bool g_grabRefused = false;
// Xlib error handlers take no user data, hence the file-wide flag; returning here replaces Xlib's
// default handler, which would end the program, and any other error is ignored.
int NoteError(Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) g_grabRefused = true;
    return 0;
}

// NumLock and CapsLock must not keep the hotkey from working.
constexpr unsigned kLockCombinations[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Unknown bits are dropped; for example kModCtrl alone gives ControlMask, kModAlt gives Mod1Mask.
unsigned XModifiers(std::uint32_t modifiers) {
    unsigned x = 0;
    if (modifiers & kModAlt) x |= Mod1Mask;
    if (modifiers & kModCtrl) x |= ControlMask;
    if (modifiers & kModShift) x |= ShiftMask;
    if (modifiers & kModWin) x |= Mod4Mask;
    return x;
}

}  // namespace

// Relies on the X keysyms for digits, letters, F-keys and keypad digits being consecutive: 77
// (0x4D) gives XK_a + 12, which is XK_m; 0x70 to 0x87 give F1 to F24.
unsigned long KeysymOfVirtualKey(std::uint32_t vk) {
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    default: return 0;
    }
}

X11Hotkey::X11Hotkey(std::function<void()> pressed) : pressed_(std::move(pressed)) {
    if (qGuiApp != nullptr) qGuiApp->installNativeEventFilter(this);
}

X11Hotkey::~X11Hotkey() {
    Unregister();
    if (qGuiApp != nullptr) qGuiApp->removeNativeEventFilter(this);
}

bool X11Hotkey::Available() { return XDisplay() != nullptr; }

bool X11Hotkey::Register(std::uint32_t modifiers, std::uint32_t virtualKey, std::string& error) {
    // Any earlier grab is released first, so a failed Register leaves nothing registered.
    Unregister();
    Display* display = XDisplay();
    if (display == nullptr) {
        error = "there is no X server here, so no system hotkey";
        return false;
    }
    const unsigned long keysym = KeysymOfVirtualKey(virtualKey);
    // An unmapped virtual key (keysym 0) and a keysym with no key on this keyboard both end as
    // keycode 0.
    const unsigned keycode = keysym != 0 ? XKeysymToKeycode(display, keysym) : 0;
    if (keycode == 0) {
        error = "the key " + std::to_string(virtualKey) + " has no key on this keyboard";
        return false;
    }
    const unsigned x = XModifiers(modifiers);
    // Pending requests are flushed first so their errors reach the previous handler, not
    // NoteError.
    XSync(display, False);
    g_grabRefused = false;
    XErrorHandler previous = XSetErrorHandler(&NoteError);
    // One grab per lock combination, so the hotkey still fires with NumLock or CapsLock on.
    for (unsigned lock : kLockCombinations) {
        XGrabKey(display, static_cast<int>(keycode), x | lock, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    }
    // The sync makes the server answer every grab, so a BadAccess reaches NoteError before the
    // previous handler returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    if (g_grabRefused) {
        // Releases whichever of the four grabs did succeed, leaving no partial registration.
        for (unsigned lock : kLockCombinations) XUngrabKey(display, static_cast<int>(keycode), x | lock, DefaultRootWindow(display));
        XSync(display, False);
        error = "Could not register system hotkey. Already registerred by another application?";
        return false;
    }
    keycode_ = keycode;
    modifiers_ = x;
    return true;
}

void X11Hotkey::Unregister() {
    if (keycode_ == 0) return;
    // Without a display only the stored state is cleared.
    if (Display* display = XDisplay()) {
        for (unsigned lock : kLockCombinations) {
            XUngrabKey(display, static_cast<int>(keycode_), modifiers_ | lock, DefaultRootWindow(display));
        }
        XSync(display, False);
    }
    keycode_ = 0;
    modifiers_ = 0;
}

bool X11Hotkey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (keycode_ == 0 || eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // Masking off the top bit also accepts key presses delivered via SendEvent.
    if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
    const unsigned locks = LockMask | Mod2Mask;
    // Lock bits and anything above the low byte are ignored, and the rest must equal the grabbed
    // mask exactly: Ctrl+M with NumLock on has state ControlMask|Mod2Mask, which reduces to
    // ControlMask and matches.
    if (press->detail != keycode_ || (press->state & ~locks & 0xFF) != modifiers_) return false;
    if (pressed_) pressed_();
    // Returning true stops Qt from dispatching the key press any further.
    return true;
}

}  // namespace cvpanel
