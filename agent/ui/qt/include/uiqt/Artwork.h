// The window's and the tray item's pictures, by name ("fx", "menubar_lumivo",
// "message", ...), from the agent's resources folder: "<name>.png", and
// "<name>@2x.png" for screens of twice the density.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <string>

namespace uiqt {

// The folder the pictures are read from; set once at start-up (the bundle's
// resources, or the sources' agent/resources in tests).
void setArtworkDirectory(const std::string& directory);
const std::string& artworkDirectory();

// The picture at the density asked for (1 or 2 times): the @2x file, with its
// device pixel ratio set, when asked for 1.5 or more and it exists. A null
// pixmap (and a log line, once per name) when the file is missing.
QPixmap artwork(const std::string& name, double devicePixelRatio = 1.0);
// Both densities in one icon.
QIcon artworkIcon(const std::string& name);

}  // namespace uiqt
