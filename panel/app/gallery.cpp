#include "panel/app/gallery.h"

#include <QImageWriter>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace cvpanel {

std::unique_ptr<QWidget> BuildGallery() {
    auto gallery = std::make_unique<QWidget>();
    gallery->setWindowTitle("Corvel MK controls");
    auto* layout = new QVBoxLayout(gallery.get());
    layout->addWidget(new QLabel("Corvel MK controls", gallery.get()));
    return gallery;
}

bool SaveGalleryPicture(const QString& path, QString& error) {
    const auto gallery = BuildGallery();
    gallery->adjustSize();
    const QPixmap picture = gallery->grab();
    QImageWriter writer(path, "png");
    if (!writer.write(picture.toImage())) {
        error = writer.errorString();
        return false;
    }
    return true;
}

}  // namespace cvpanel
