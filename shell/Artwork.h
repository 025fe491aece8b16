#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn when asked rather than shipped as files. Both
// need a QGuiApplication and are called from the main thread.

// A grey gear wheel around an optical disc, in 32 × 32 and 16 × 16.
QIcon ProgramIcon();

// Optical discs on a blue gradient, 162 × 276 without alpha, for the side panel.
QPixmap DecorativePicture();
