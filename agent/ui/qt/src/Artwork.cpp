/*
 * Loads the interface's PNG pictures by name from one process-wide folder, as pixmaps or as icons
 * for both resolutions. Each lookup builds its path from the folder set at that moment, so
 * setArtworkDirectory has to run first. A missing picture comes back null.
 */
#include "uiqt/Artwork.h"

#include <QFileInfo>
#include <set>

#include "shared/KestromLogger.h"

namespace uiqt {

namespace {

std::string& directory() {
    static std::string folder;
    return folder;
}

QString fileFor(const std::string& name, const char* suffix) {
    return QString::fromStdString(directory() + "/" + name + suffix + ".png");
}

}  // namespace

void setArtworkDirectory(const std::string& folder) { directory() = folder; }
const std::string& artworkDirectory() { return directory(); }

QPixmap artwork(const std::string& name, double devicePixelRatio) {
    if (devicePixelRatio >= 1.5) {
        const QString twice = fileFor(name, "@2x");
        if (QFileInfo::exists(twice)) {
            QPixmap pixmap(twice);
            pixmap.setDevicePixelRatio(2.0);
            if (!pixmap.isNull()) return pixmap;
        }
    }
    QPixmap pixmap(fileFor(name, ""));
    if (pixmap.isNull()) {
        static std::set<std::string> reported;
        // insert reports true only for a new name, so a missing picture is logged once, not at
        // each repaint.
        if (reported.insert(name).second)
            KestromErrorLog("missing picture %@ in %@", name, directory());
    }
    return pixmap;
}

QIcon artworkIcon(const std::string& name) {
    QIcon icon;
    const QPixmap once = artwork(name, 1.0);
    if (!once.isNull()) icon.addPixmap(once);
    const QPixmap twice = artwork(name, 2.0);
    // Without an @2x file the second lookup returns the plain picture again, at ratio 1.0, which
    // must not be added twice.
    if (!twice.isNull() && twice.devicePixelRatio() > 1.0) icon.addPixmap(twice);
    return icon;
}

}  // namespace uiqt
