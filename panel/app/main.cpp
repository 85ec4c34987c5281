// corvelmknt, the control panel. Started without arguments it runs as the product's panel against the machine of
// the prefix (--prefix, else CORVELMK_PREFIX, else the default): one instance, an icon in the notification area
// (or a small window with the same menu where the desktop has none), until the user exits or another program
// closes it; with no display it runs unseen on Qt's offscreen platform. `--gallery FILE.png` renders the own
// controls into a picture and exits; `--screenshots FOLDER` runs the panel, writes pictures of its icon window and
// menu there, and exits.
#include "os/desktop/windows.h"
#include "os/prefix/prefix_location.h"
#include "os/shell/system.h"
#include "panel/app/gallery.h"
#include "panel/core/cards/core_texts.h"
#include "panel/forms/t_frm_main.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>
#include <QTimer>

#include <cstdlib>

namespace {

int Fail(const QString& message, int code = 1) {
    QTextStream(stderr) << "corvelmknt: " << message << "\n";
    return code;
}

// Pictures of the icon's window and its menu, for people who read about the panel.
bool SaveScreenshots(cvpanel::TfrmMain& form, const QString& folder, QString& error) {
    QWidget* window = form.Tray().FallbackWindow();
    if (window != nullptr && !window->grab().save(folder + "/tray_window.png")) {
        error = "cannot write " + folder + "/tray_window.png";
        return false;
    }
    QMenu* menu = form.Popup();
    menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    const bool saved = menu->grab().save(folder + "/tray_menu.png");
    menu->hide();
    if (!saved) error = "cannot write " + folder + "/tray_menu.png";
    return saved;
}

// A panel started where there is no display (by the co-installer on a machine without a desktop) still runs:
// on Qt's offscreen platform its icon's window is unseen, and other programs reach it through the desktop.
void ChoosePlatformWithoutDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int main(int argc, char** argv) {
    ChoosePlatformWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName("corvelmknt");
    QApplication::setApplicationDisplayName(cvpanel::kApplicationTitle);
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    parser.setApplicationDescription("Corvel MK control panel");
    parser.addHelpOption();
    const QCommandLineOption galleryOption("gallery", "Render every control into FILE.png and exit.", "FILE.png");
    const QCommandLineOption prefixOption("prefix", "The prefix whose machine the panel works with.", "DIR");
    const QCommandLineOption screenshotsOption("screenshots", "Write pictures of the icon window and menu into FOLDER, then exit.", "FOLDER");
    parser.addOption(galleryOption);
    parser.addOption(prefixOption);
    parser.addOption(screenshotsOption);
    parser.process(app);

    if (parser.isSet(galleryOption)) {
        QString error;
        if (!cvpanel::SaveGalleryPicture(parser.value(galleryOption), error)) {
            return Fail("cannot write " + parser.value(galleryOption) + ": " + error);
        }
        return 0;
    }

    std::optional<std::filesystem::path> option;
    if (parser.isSet(prefixOption)) option = parser.value(prefixOption).toStdString();
    std::string error;
    cvprefix::PrefixChoiceError why = cvprefix::PrefixChoiceError::None;
    const std::optional<std::filesystem::path> root =
        cvprefix::resolvePrefixPath(option, cvprefix::processEnvironment(), error, &why);
    if (!root) return Fail(QString::fromStdString(error), why == cvprefix::PrefixChoiceError::Empty ? 2 : 1);
    if (!cvshell::attachSystem(*root, error)) return Fail(QString::fromStdString(error));
    // The core interface finds the same prefix.
    ::setenv("CORVELMK_PREFIX", root->c_str(), 1);

    // One instance: a running panel owns the window every other program looks for.
    if (cvdesktop::FindWindow(cvpanel::kMainWindowClass, cvpanel::kMainWindowTitle) != 0) {
        QTextStream(stderr) << "corvelmknt: the control panel runs already\n";
        cvshell::detachSystem();
        return 0;
    }

    int code = 0;
    {
        cvpanel::TfrmMain::Options options;
        options.registry = &cvshell::systemPrefix()->registry();
        options.systemDir = cvshell::systemPrefix()->systemDir();
        cvpanel::TfrmMain form(options);
        form.Create();
        // The pictures are taken once the icon is in place and the message loop runs.
        QTimer screenshots;
        if (parser.isSet(screenshotsOption)) {
            const QString folder = parser.value(screenshotsOption);
            screenshots.setInterval(10);
            QObject::connect(&screenshots, &QTimer::timeout, &form, [&form, &screenshots, folder, &code] {
                if (!form.Tray().Added()) return;
                screenshots.stop();
                QString trouble;
                if (!SaveScreenshots(form, folder, trouble)) code = Fail(trouble);
                form.ExitProgram();
            });
            screenshots.start();
        }
        form.Run();
        if (form.Discovery().AllCards().empty() && !parser.isSet(screenshotsOption)) {
            QTextStream(stderr) << "corvelmknt: no Corvel MK card found (is the machine running? corvelmk machine start)\n";
        }
    }
    cvshell::detachSystem();
    return code;
}
