/*
 * Checks the icon and the picture that the window shows, working on the rendered pixels. Some
 * tests look at properties that must hold however the art is drawn: sizes, opacity, hard edges and
 * a blue ground. Another compares the Qt images byte for byte with what the shared drawing
 * functions return, so a change to that drawing reaches both sides, while a slip in the conversion
 * to Qt shows up.
 */
#include "shell/Artwork.h"

#include "form/Artwork.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>

#include <cstring>

namespace {

TEST(ArtworkTest, IconIsDrawnAtEachSizeOpaqueInsideAndClearInTheCorners)
{
    const QIcon icon = ProgramIcon();
    for (int size : {48, 32, 16}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        // The ratio of 1.0 keeps one image pixel to one icon pixel, whatever the screen's scaling.
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));

        const int last = size - 1;
        for (QPoint corner : {QPoint(0, 0), QPoint(last, 0), QPoint(0, last), QPoint(last, last)})
            EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();

        // The hub and a point on the wheel between the disc and the teeth, on
        // each side.
        const int c = size / 2;
        // Scales with the icon: 16, 11 and 5 for sizes 48, 32 and 16. With an even size the centre
        // lies between pixels c - 1 and c, so the mirror of c - k is c + k - 1; at 48 these are 8
        // and 39.
        const int k = size * 11 / 32;
        for (QPoint inside : {QPoint(c, c), QPoint(c, c - k), QPoint(c, c + k - 1), QPoint(c - k, c),
                              QPoint(c + k - 1, c)})
            EXPECT_EQ(qAlpha(image.pixel(inside)), 255) << inside.x() << "," << inside.y();

        // Pixel art: a softened edge would blur it at the size it is shown.
        bool onlyWholePixels = true;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                onlyWholePixels = onlyWholePixels && (qAlpha(image.pixel(x, y)) == 0 || qAlpha(image.pixel(x, y)) == 255);
        EXPECT_TRUE(onlyWholePixels);
    }
}

TEST(ArtworkTest, PictureIsOpaqueAtItsSizeOnABlueGround)
{
    const QPixmap picture = DecorativePicture();
    ASSERT_EQ(picture.size(), QSize(162, 276));
    EXPECT_FALSE(picture.hasAlphaChannel());

    const QImage image = picture.toImage();
    // Each point lies two pixels in from the edges, as 159 = 161 - 2 and 273 = 275 - 2.
    for (QPoint corner : {QPoint(2, 2), QPoint(159, 2), QPoint(2, 273), QPoint(159, 273)}) {
        SCOPED_TRACE(testing::Message() << corner.x() << "," << corner.y());
        const QColor colour = image.pixelColor(corner);
        EXPECT_GT(colour.blue(), colour.red());
        EXPECT_GT(colour.blue(), colour.green());
    }
}

// The window shows what the Windows resources and the desktop icons hold:
// the shared drawing, its colours in their places.
TEST(ArtworkTest, WindowShowsTheSharedDrawing)
{
    // This format fixes the byte order in memory as red, green, blue, alpha, which the memcmp
    // below relies on.
    const QImage picture = DecorativePicture().toImage().convertToFormat(QImage::Format_RGBA8888);
    const TRgbaImage drawn = DrawDecorativePicture();
    ASSERT_EQ(picture.size(), QSize(drawn.Width, drawn.Height));
    for (int y = 0; y < drawn.Height; ++y)
        ASSERT_EQ(std::memcmp(picture.constScanLine(y), drawn.At(0, y), drawn.Width * 4), 0) << "row " << y;

    const QImage icon = ProgramIcon().pixmap(QSize(32, 32), 1.0).toImage().convertToFormat(QImage::Format_RGBA8888);
    const TRgbaImage drawnIcon = DrawProgramIcon(32);
    ASSERT_EQ(icon.size(), QSize(32, 32));
    for (int y = 0; y < 32; ++y)
        ASSERT_EQ(std::memcmp(icon.constScanLine(y), drawnIcon.At(0, y), 32 * 4), 0) << "row " << y;
}

TEST(ArtworkTest, PictureIsTheSameEveryTime)
{
    EXPECT_EQ(DecorativePicture().toImage(), DecorativePicture().toImage());
}

} // namespace
