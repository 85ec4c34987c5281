// What the form tests share: a prefix of their own attached as the process's system (message boxes answered as
// the test says), a core interface the test drives, and running a form's message loop until its icon is there.
#pragma once

#include "os/desktop/message_box.h"
#include "os/registry/testing/temp_dir.h"
#include "os/shell/system.h"
#include "panel/core/cards/testing/fake_core_interface.h"
#include "panel/forms/t_frm_main.h"

#include <QTimer>

#include <functional>
#include <memory>
#include <string>

namespace cvpanel::testing {

struct FormTestPrefix {
    // False and `error` when the prefix cannot be attached or the answer not recorded.
    bool Attach(const char* answer, std::string& error) {
        dir = std::make_unique<cvtest::TempDir>();
        core = FakeCore{};
        if (!cvshell::attachSystem(dir->path() / "prefix", error)) return false;
        if (!cvdesktop::setAnswerPolicy(answer)) {
            error = "the answer policy cannot be recorded";
            return false;
        }
        return true;
    }
    void Detach() {
        cvshell::detachSystem();
        dir.reset();
    }
    std::unique_ptr<TfrmMain> MakeForm(bool allowTray) {
        TfrmMain::Options options;
        options.core = FakeCalls(core);
        options.registry = &cvshell::systemPrefix()->registry();
        options.systemDir = cvshell::systemPrefix()->systemDir();
        options.allowTray = allowTray;
        return std::make_unique<TfrmMain>(options);
    }

    std::unique_ptr<cvtest::TempDir> dir;
    FakeCore core;
};

// Runs the form's start steps 5-8; once its icon is in place, `look` runs inside the message loop and the
// program exits, whatever `look` found.
inline void RunUntilTheIconIsThere(TfrmMain& form, const std::function<void()>& look) {
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &form, [&] {
        if (!form.Tray().Added()) return;
        poll.stop();
        look();
        form.ExitProgram();
    });
    poll.start();
    form.Run();
}

}  // namespace cvpanel::testing
