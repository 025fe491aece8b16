#include "shell/Artwork.h"

#include "form/Artwork.h"
#include "form/ArtworkFiles.h"

#include <QImage>

namespace {

// A deep copy: the QImage outlives the buffer it was made over.
QImage ToQImage(const TRgbaImage& image)
{
    return QImage(image.Bytes.data(), image.Width, image.Height, image.Width * 4, QImage::Format_RGBA8888).copy();
}

} // namespace

QIcon ProgramIcon()
{
    QIcon icon;  // the sizes of the Windows icon
    for (int size : kIcoSizes)
        icon.addPixmap(QPixmap::fromImage(ToQImage(DrawProgramIcon(size))));
    return icon;
}

QPixmap DecorativePicture()
{
    return QPixmap::fromImage(ToQImage(DrawDecorativePicture()).convertToFormat(QImage::Format_RGB32));
}
