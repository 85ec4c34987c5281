// `corvelmk desktop window open|list|answer|message`: the prefix's desktop from the command line. `window open` keeps a
// top-level window open until it is asked to close (WM_CLOSE) or the command is stopped; it stands in for the
// control panel's main window until the panel joins the desktop.
#include "os/desktop/message_box.h"
#include "os/desktop/windows.h"
#include "tools/commands.h"
#include "tools/system_attach.h"

#include <csignal>
#include <cstdio>

namespace cvtools {

namespace {

// Set by the handler and polled by windowOpen's loop; sig_atomic_t is the only type a handler may
// write this way.
volatile std::sig_atomic_t stopSignal = 0;

// Records which signal arrived so that windowOpen can turn it into its exit code.
void onStop(int signal) {
    stopSignal = signal;
}

std::string handleText(cvdesktop::Hwnd hwnd) {
    // 24 bytes hold "0x", up to sixteen hex digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(hwnd));
    return text;
}

int windowOpen(CommandContext& context, const std::string& title, const std::string& className, bool refuseClose) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    // The handlers go in after the attach succeeds and before the window exists, so a stop at any
    // later point still destroys the window.
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    const cvdesktop::Hwnd hwnd = cvdesktop::CreateWindow(className, title);
    if (hwnd == 0) {
        return context.fail("cannot create the window");
    }
    // Said once the window exists: whoever waits for this line can find it.
    context.out() << "window " << handleText(hwnd) << " open" << std::endl;
    // The 200 ms wait on each GetMessage lets the loop notice stopSignal without a message
    // arriving.
    while (!stopSignal) {
        const std::optional<cvdesktop::Message> message = cvdesktop::GetMessage(std::chrono::milliseconds(200));
        if (!message) {
            continue;
        }
        // With --refuse-close, a WM_CLOSE falls through and is only reported, so the window stays
        // open.
        if (message->message == cvdesktop::WM_CLOSE && !refuseClose) {
            cvdesktop::DestroyWindow(hwnd);  // its queue goes with it
            context.out() << "closed" << std::endl;
            return kExitOk;
        }
        // Prints the message code in hex, then wParam and lParam in decimal; std::dec restores the
        // stream for later output.
        context.out() << (message->message == cvdesktop::WM_CLOSE ? "refused WM_CLOSE" : "message")
                      << " 0x" << std::hex << message->message << std::dec << " " << message->wParam << " "
                      << message->lParam << std::endl;
        // Called for each message that was reported; the close that ends the loop returns before
        // reaching this line.
        cvdesktop::finishMessage(*message);
    }
    cvdesktop::DestroyWindow(hwnd);
    // Follows the shell convention of 128 plus the signal number, so Ctrl-C (SIGINT, 2) exits with
    // 130.
    return 128 + stopSignal;
}

int windowList(CommandContext& context) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    // One line per window: handle, process id, then class and title quoted after escaping, so
    // quotes or control characters cannot break the line.
    for (const cvdesktop::WindowInfo& window : cvdesktop::EnumWindows()) {
        context.out() << handleText(window.hwnd) << " " << window.pid << " \""
                      << cvdesktop::escapedForLog(window.className) << "\" \""
                      << cvdesktop::escapedForLog(window.title) << "\"\n";
    }
    return kExitOk;
}

// The defaults match the ones the --caption and --buttons help text promises.
struct MessageOptions {
    std::string text;
    std::string caption = "Corvel MK";
    std::string buttons = "ok";
};

// A message box as a program of the prefix shows one: answered on screen or by the recorded answer.
int message(CommandContext& context, const MessageOptions& options) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    // Any other buttons text falls back to MB_OK; the CLI check already limits it to the four
    // listed forms.
    const std::uint32_t type = options.buttons == "ok/cancel"       ? cvdesktop::MB_OKCANCEL
                               : options.buttons == "yes/no"        ? cvdesktop::MB_YESNO
                               : options.buttons == "yes/no/cancel" ? cvdesktop::MB_YESNOCANCEL
                                                                    : cvdesktop::MB_OK;
    const int pressed = cvdesktop::MessageBox(0, options.text, options.caption, type);
    switch (pressed) {
    case cvdesktop::IDOK: context.out() << "ok\n"; return kExitOk;
    case cvdesktop::IDCANCEL: context.out() << "cancel\n"; return kExitOk;
    case cvdesktop::IDYES: context.out() << "yes\n"; return kExitOk;
    case cvdesktop::IDNO: context.out() << "no\n"; return kExitOk;
    // Any result other than the four buttons, including a failure to show or record, is an error.
    default: return context.fail("the message box could not be shown or recorded");
    }
}

int answer(CommandContext& context, const std::string& policy) {
    if (!AttachSystem(context)) {
        return kExitFailed;
    }
    if (!cvdesktop::setAnswerPolicy(policy)) {
        return context.fail("cannot record the answer");
    }
    // "ask" is reported as a mode rather than an answer.
    if (policy == "ask") {
        context.out() << "message boxes are asked: on screen when a display is there, else the cautious button\n";
    } else {
        context.out() << "message boxes are answered: " << policy << "\n";
    }
    return kExitOk;
}

}  // namespace

void addDesktopCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("desktop", "The prefix's desktop: windows and message boxes");
    // A bare "desktop", with no subcommand, is an argument error.
    group->require_subcommand(1);

    CLI::App* window = group->add_subcommand("window", "Top-level windows");
    window->require_subcommand(1);
    CLI::App* open = window->add_subcommand("open", "Keep a window open until it is asked to close");
    // The options live in shared_ptrs so the storage CLI11 writes into outlives this function; the
    // callbacks keep their own copies of the pointers.
    auto title = std::make_shared<std::string>();
    auto className = std::make_shared<std::string>("TfrmMain");
    auto refuse = std::make_shared<bool>(false);
    open->add_option("TITLE", *title, "The window's title")->required();
    open->add_option("--class", *className, "The window's class name (default TfrmMain)");
    open->add_flag("--refuse-close", *refuse, "Stay open when asked to close");
    // Parsing only stores the work in context.action; it runs later, after the whole command line
    // has been accepted.
    open->callback([&context, title, className, refuse] {
        context.action = [&context, title, className, refuse] {
            return windowOpen(context, *title, *className, *refuse);
        };
    });

    CLI::App* list = group->add_subcommand("list", "The open windows: handle, process, class and title");
    list->callback([&context] { context.action = [&context] { return windowList(context); }; });

    CLI::App* answerCommand = group->add_subcommand("answer", "What a person would click in every message box");
    auto policy = std::make_shared<std::string>();
    answerCommand->add_option("ANSWER", *policy, "yes, no, ok or cancel; ask: a person answers on screen")
        ->required()
        ->check(CLI::IsMember({"yes", "no", "ok", "cancel", "ask"}));
    answerCommand->callback([&context, policy] { context.action = [&context, policy] { return answer(context, *policy); }; });

    CLI::App* messageCommand = group->add_subcommand("message", "Show a message box and print the answer");
    auto box = std::make_shared<MessageOptions>();
    messageCommand->add_option("TEXT", box->text, "The box's text")->required();
    messageCommand->add_option("--caption", box->caption, "The box's caption (default \"Corvel MK\")");
    messageCommand->add_option("--buttons", box->buttons, "ok, ok/cancel, yes/no or yes/no/cancel (default ok)")
        ->check(CLI::IsMember({"ok", "ok/cancel", "yes/no", "yes/no/cancel"}));
    messageCommand->callback([&context, box] { context.action = [&context, box] { return message(context, *box); }; });
}

}  // namespace cvtools
