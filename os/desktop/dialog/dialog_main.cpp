// corvelmk-dialog BUTTONS ICON CAPTION TEXT: one message box on the screen, as the desktop shows a program's box
// when a display is there. BUTTONS is ok, ok/cancel, yes/no or yes/no/cancel; ICON error, question, warning,
// information or none. The exit code is the button pressed (1 OK, 2 Cancel, 6 Yes, 7 No); closing the box
// answers its cautious button; 0 means the box could not be shown. CORVELMK_DIALOG_CLICK=yes|no|ok|cancel presses
// that button as soon as the box is up, so the box can be tested without a person.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct Choice {
    std::string_view name;
    QMessageBox::StandardButton button;
    int id;
};
constexpr Choice kChoices[] = {
    {"ok", QMessageBox::Ok, 1}, {"cancel", QMessageBox::Cancel, 2}, {"yes", QMessageBox::Yes, 6}, {"no", QMessageBox::No, 7}};

QMessageBox::StandardButtons ButtonsOf(std::string_view text, bool& known) {
    known = true;
    if (text == "ok") return QMessageBox::Ok;
    if (text == "ok/cancel") return QMessageBox::Ok | QMessageBox::Cancel;
    if (text == "yes/no") return QMessageBox::Yes | QMessageBox::No;
    if (text == "yes/no/cancel") return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    known = false;
    return QMessageBox::NoButton;
}

QMessageBox::Icon IconOf(std::string_view text) {
    if (text == "error") return QMessageBox::Critical;
    if (text == "question") return QMessageBox::Question;
    if (text == "warning") return QMessageBox::Warning;
    if (text == "information") return QMessageBox::Information;
    return QMessageBox::NoIcon;
}

// The button a closed box answers: Cancel where there is one, else No, else OK.
QMessageBox::StandardButton CautiousOf(QMessageBox::StandardButtons buttons) {
    if (buttons & QMessageBox::Cancel) return QMessageBox::Cancel;
    if (buttons & QMessageBox::No) return QMessageBox::No;
    return QMessageBox::Ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 0;
    bool known = false;
    const QMessageBox::StandardButtons buttons = ButtonsOf(argv[1], known);
    if (!known) return 0;
    QApplication app(argc, argv);
    QMessageBox box(IconOf(argv[2]), QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]), buttons);
    box.setEscapeButton(CautiousOf(buttons));
    if (const char* click = std::getenv("CORVELMK_DIALOG_CLICK"); click != nullptr) {
        for (const Choice& choice : kChoices) {
            if (choice.name != click) continue;
            if (QAbstractButton* target = box.button(choice.button)) QTimer::singleShot(0, target, &QAbstractButton::click);
        }
    }
    box.exec();
    QAbstractButton* pressed = box.clickedButton();
    const QMessageBox::StandardButton answer = pressed != nullptr ? box.standardButton(pressed) : CautiousOf(buttons);
    for (const Choice& choice : kChoices) {
        if (choice.button == answer) return choice.id;
    }
    return 0;
}
