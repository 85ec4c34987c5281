/*
 * Three message boxes owned by the given desktop window: a notice for settings, the application
 * title with the Qt application version for the about box, and an error notice for the firmware
 * upload, which then returns false.
 */
#include "panel/forms/dialogs_standin.h"

#include "os/desktop/message_box.h"
#include "panel/core/cards/core_texts.h"

#include <QCoreApplication>

#include <string>

namespace cvpanel {

void ShowSettingsDialogStandin(cvdesktop::Hwnd owner) {
    cvdesktop::MessageBox(owner, "Der Einstellungsdialog ist in dieser Version noch nicht enthalten.", "Einstellungen",
                          cvdesktop::MB_OK);
}

void ShowAboutBoxStandin(cvdesktop::Hwnd owner) {
    // The title and version go on two lines; the version is whatever the Qt application was given.
    cvdesktop::MessageBox(owner, std::string(kApplicationTitle) + "\r\n" + QCoreApplication::applicationVersion().toStdString(),
                          "Info", cvdesktop::MB_OK | cvdesktop::MB_ICONINFORMATION);
}

bool UploadFirmwareStandin(cvdesktop::Hwnd owner) {
    cvdesktop::MessageBox(owner, "Der Firmware-Upload ist in dieser Version noch nicht enthalten.",
                          std::string(kApplicationTitle) + " Error", cvdesktop::MB_OK | cvdesktop::MB_ICONERROR);
    // Returning false makes callers treat the upload as failed.
    return false;
}

}  // namespace cvpanel
