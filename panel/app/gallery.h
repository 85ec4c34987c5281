// The gallery: every own control in its main states side by side, as one window or one picture, so a person
// can look at the controls without the rest of the panel.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>

namespace cvpanel {

std::unique_ptr<QWidget> BuildGallery();
// Renders the gallery into a PNG file; false (and `error` says why) when it cannot be written.
bool SaveGalleryPicture(const QString& path, QString& error);

}  // namespace cvpanel
