// corvelmknt. `--gallery FILE.png` renders the own controls into a picture and exits (works on the offscreen
// platform); without arguments the gallery is shown as a window.
#include "panel/app/gallery.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("corvelmknt");
    QCommandLineParser parser;
    parser.setApplicationDescription("Corvel MK control panel");
    parser.addHelpOption();
    const QCommandLineOption galleryOption("gallery", "Render every control into FILE.png and exit.", "FILE.png");
    parser.addOption(galleryOption);
    parser.process(app);

    if (parser.isSet(galleryOption)) {
        QString error;
        if (!cvpanel::SaveGalleryPicture(parser.value(galleryOption), error)) {
            QTextStream(stderr) << "corvelmknt: cannot write " << parser.value(galleryOption) << ": " << error
                                << "\n";
            return 1;
        }
        return 0;
    }
    const auto gallery = cvpanel::BuildGallery();
    gallery->show();
    return QApplication::exec();
}
