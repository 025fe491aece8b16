#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures for the Qt window, as drawn by form/Artwork.h. Both
// need a QGuiApplication and are called from the main thread.

// A grey gear wheel around an optical disc, in 16 × 16, 32 × 32 and 48 × 48.
QIcon ProgramIcon();

// Optical discs on a blue gradient, 162 × 276 without alpha, for the side panel.
QPixmap DecorativePicture();
