// Stands in for the settings dialog, the about box and the firmware uploader until they are built: each is one
// message box saying so; the uploader loads no firmware and reports failure.
#pragma once

#include "os/desktop/windows.h"

namespace cvpanel {

void ShowSettingsDialogStandin(cvdesktop::Hwnd owner);
void ShowAboutBoxStandin(cvdesktop::Hwnd owner);
// False: no firmware was loaded.
bool UploadFirmwareStandin(cvdesktop::Hwnd owner);

}  // namespace cvpanel
