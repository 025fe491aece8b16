/*
 * Checks the program's drawn artwork from two sides. The ArtworkFiles tests take the encoded ICO,
 * BMP and PNG bytes apart with small readers defined here, independent of the writers, and compare
 * the headers, sizes and pixels they find with the drawn image. The ArtworkTest cases skip the
 * encoding and sample pixels of the drawn images at chosen points. One test compares the files
 * stored in the source tree with those drawn now, and it needs the environment variable
 * UPK_RESOURCES to find them.
 */
#include "form/Artwork.h"
#include "form/ArtworkFiles.h"
#include "platform/Error.h"
#include "platform/WholeFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <string>

namespace {

// Low byte first: the bytes 0x34 0x12 read as 0x1234. at() throws when the file is too short, so a
// truncated file fails the test instead of reading past its end.
std::uint32_t Le16(const TBytes& b, std::size_t at)
{
    return b.at(at) | b.at(at + 1) << 8;
}

// Le16 returns an unsigned value, so the shift by 16 stays unsigned even when the top byte is 0x80
// or more.
std::uint32_t Le32(const TBytes& b, std::size_t at)
{
    return Le16(b, at) | Le16(b, at + 2) << 16;
}

// High byte first, as PNG and zlib store numbers. Only the first byte needs the cast: shifted by
// 24 as an int it could reach the sign bit, while the others stay below 2^24.
std::uint32_t Be32(const TBytes& b, std::size_t at)
{
    return std::uint32_t{b.at(at)} << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}

// Bit by bit, unlike the writer's table.
std::uint32_t BitwiseCrc32(const std::uint8_t* data, std::size_t size)
{
    // CRC-32 starts from all ones and is inverted at the end; both are needed to match the value a
    // PNG chunk carries.
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The result refers into the given vector. Callers that pass a temporary list must copy what they
// need in the same statement, as the tests do with .Bytes, because the list is gone after it.
const TArtworkFile& FileNamed(const std::vector<TArtworkFile>& files, const std::string& path)
{
    const auto found = std::find_if(files.begin(), files.end(), [&](const TArtworkFile& f) { return f.Path == path; });
    if (found == files.end())
        throw std::runtime_error("no artwork file " + path);
    return *found;
}

// 3 × 2, every pixel different, one clear: rows that need padding in a
// bitmap and whose order and colour order show.
TRgbaImage SmallImage()
{
    // Each channel has its own range: pixel (1, 1) is 14, 104, 204, 255. A swapped channel or row
    // therefore shows up as a wrong number.
    TRgbaImage image{3, 2, {}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.Bytes.insert(image.Bytes.end(), {std::uint8_t(10 + x + 3 * y), std::uint8_t(100 + x + 3 * y),
                                                   std::uint8_t(200 + x + 3 * y), std::uint8_t(x == 0 && y == 0 ? 0 : 255)});
    return image;
}

TEST(ArtworkFilesTest, TheTreeHoldsWhatTheDrawingMakesNow)
{
    const char* resources = std::getenv("UPK_RESOURCES");
    // This must stop the test when the variable is missing: the path below is built from the
    // pointer, and a string cannot be made from null.
    ASSERT_NE(resources, nullptr) << "UPK_RESOURCES names the tree's resources/ folder (ctest sets it)";
    const std::vector<TArtworkFile> files = ArtworkFiles();

    std::vector<std::string> paths;
    for (const TArtworkFile& file : files)
        paths.push_back(file.Path);
    // The order of the list is compared too, not just its contents.
    EXPECT_EQ(paths, (std::vector<std::string>{"software-update.ico", "picture.bmp",
                                               "icons/hicolor/16x16/apps/software-update.png",
                                               "icons/hicolor/32x32/apps/software-update.png",
                                               "icons/hicolor/48x48/apps/software-update.png",
                                               "icons/hicolor/64x64/apps/software-update.png",
                                               "icons/hicolor/128x128/apps/software-update.png",
                                               "icons/hicolor/256x256/apps/software-update.png"}));

    for (const TArtworkFile& file : files) {
        SCOPED_TRACE(file.Path);
        TBytes stored;
        // A file that cannot be read counts as a failure but does not end the loop, so one run
        // names each stale or absent file.
        try {
            stored = ReadWholeFile(std::string(resources) + "/" + file.Path);
        } catch (const EError& error) {
            ADD_FAILURE() << error.Message() << " (scripts/make-artwork.sh writes it)";
            continue;
        }
        // With both ends given, mismatch stops at the shorter file. A stored file that is only the
        // beginning of the drawn one would then show no difference, which is why the sizes are
        // compared as well.
        const auto difference = std::mismatch(stored.begin(), stored.end(), file.Bytes.begin(), file.Bytes.end());
        EXPECT_TRUE(stored.size() == file.Bytes.size() && difference.first == stored.end())
            << "stored " << stored.size() << " bytes, drawn " << file.Bytes.size() << ", first difference at byte "
            << (difference.first - stored.begin()) << ": the drawing changed, run scripts/make-artwork.sh";
    }
}

TEST(ArtworkFilesTest, IconFileListsEachSizeWithItsColoursAndMask)
{
    const TBytes ico = FileNamed(ArtworkFiles(), "software-update.ico").Bytes;
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(Le16(ico, 0), 0u);
    EXPECT_EQ(Le16(ico, 2), 1u);  // an icon
    ASSERT_EQ(Le16(ico, 4), std::size(kIcoSizes));

    // Six bytes of header and sixteen for each directory entry come before the first image. The
    // value then moves along with each image, so a gap or an overlap between two of them fails.
    std::uint32_t expectedOffset = 6 + 16 * std::size(kIcoSizes);
    for (std::size_t i = 0; i < std::size(kIcoSizes); ++i) {
        const int s = kIcoSizes[i];
        SCOPED_TRACE(s);
        const std::size_t entry = 6 + 16 * i;
        EXPECT_EQ(ico.at(entry), s);
        EXPECT_EQ(ico.at(entry + 1), s);
        EXPECT_EQ(Le16(ico, entry + 4), 1u);   // planes
        EXPECT_EQ(Le16(ico, entry + 6), 32u);  // bits per pixel
        // The mask has one bit a pixel, and its rows are padded to 32 bits: 16 pixels take 4
        // bytes, 48 pixels take 8.
        const std::uint32_t maskRow = (s + 31) / 32 * 4;
        const std::uint32_t bytes = Le32(ico, entry + 8);
        // Header, colours and mask together: for 16 pixels 40 + 1024 + 64 = 1128 bytes.
        EXPECT_EQ(bytes, 40 + s * s * 4 + maskRow * s);
        const std::uint32_t at = Le32(ico, entry + 12);
        EXPECT_EQ(at, expectedOffset);
        expectedOffset = at + bytes;

        EXPECT_EQ(Le32(ico, at), 40u);
        EXPECT_EQ(Le32(ico, at + 4), static_cast<std::uint32_t>(s));
        EXPECT_EQ(Le32(ico, at + 8), static_cast<std::uint32_t>(2 * s));  // colours and mask
        EXPECT_EQ(Le16(ico, at + 14), 32u);
        EXPECT_EQ(Le32(ico, at + 16), 0u);  // uncompressed

        // Rows from the bottom: the top-left corner is clear, the hub opaque
        // and the same colour as drawn.
        const TRgbaImage drawn = DrawProgramIcon(s);
        const std::size_t colours = at + 40;
        const std::size_t mask = colours + s * s * 4;
        // Turns a position counted from the top left into the stored bit. Rows run upwards and the
        // leftmost pixel is the highest bit, so x = 10 is bit 5 of the row's second byte. A set
        // bit means clear.
        auto maskBit = [&](int x, int y) { return ico.at(mask + (s - 1 - y) * maskRow + x / 8) >> (7 - x % 8) & 1; };
        EXPECT_EQ(maskBit(0, 0), 1);
        EXPECT_EQ(ico.at(colours + ((s - 1) * s) * 4 + 3), 0);
        const int c = s / 2;
        EXPECT_EQ(maskBit(c, c - s / 4), 0);
        const std::size_t hub = colours + ((s - 1 - c) * s + c) * 4;
        const std::uint8_t* pixel = drawn.At(c, c);
        // The icon stores blue, green, red, alpha while the drawing holds red, green, blue, alpha,
        // hence the swapped indices.
        EXPECT_EQ((std::vector<int>{ico.at(hub), ico.at(hub + 1), ico.at(hub + 2), ico.at(hub + 3)}),
                  (std::vector<int>{pixel[2], pixel[1], pixel[0], pixel[3]}));
    }
    // After the loop the offset is the end of the last image, so nothing may follow it.
    EXPECT_EQ(ico.size(), expectedOffset);
}

TEST(ArtworkFilesTest, IconWriterWritesTheLargestSizeAsZeroAndRefusesWhatNoIconHolds)
{
    const TRgbaImage large = DrawProgramIcon(256);
    const TBytes ico = IcoFile({&large, 1});
    EXPECT_EQ(ico.at(6), 0);  // 256 has no room in a byte
    EXPECT_EQ(ico.at(7), 0);
    // At 256 pixels a mask row is 32 bytes: 40 + 262144 + 8192 = 270376.
    EXPECT_EQ(Le32(ico, 6 + 8), 40u + 256 * 256 * 4 + 32 * 256);

    // Both images carry as many bytes as their dimensions ask for, so the refusal can only be
    // about the shape or the size.
    const TRgbaImage oblong{4, 2, TBytes(4 * 2 * 4)};
    const TRgbaImage tooLarge{257, 257, TBytes(257 * 257 * 4)};
    for (const TRgbaImage& wrong : {oblong, tooLarge}) {
        SCOPED_TRACE(wrong.Width);
        EXPECT_THROW(IcoFile({&wrong, 1}), EError);
    }
    EXPECT_THROW(IcoFile({}), EError);
}

TEST(ArtworkFilesTest, BitmapIsTwentyFourBitsFromTheBottomWithPaddedRows)
{
    const TBytes bmp = BmpFile(SmallImage());
    ASSERT_EQ(bmp.size(), 54u + 2 * 12);  // 9 bytes a row, padded to 12
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(Le32(bmp, 2), bmp.size());
    EXPECT_EQ(Le32(bmp, 10), 54u);
    EXPECT_EQ(Le32(bmp, 14), 40u);
    EXPECT_EQ(Le32(bmp, 18), 3u);
    EXPECT_EQ(Le32(bmp, 22), 2u);  // positive: bottom-up
    EXPECT_EQ(Le16(bmp, 26), 1u);
    EXPECT_EQ(Le16(bmp, 28), 24u);
    EXPECT_EQ(Le32(bmp, 30), 0u);
    EXPECT_EQ(Le32(bmp, 34), 24u);
    const TBytes rows(bmp.begin() + 54, bmp.end());
    // Blue comes first in each pixel, and alpha is dropped: the clear pixel at the top left is
    // still written with its colour, 200, 100, 10.
    EXPECT_EQ(rows, (TBytes{203, 103, 13, 204, 104, 14, 205, 105, 15, 0, 0, 0,  // the image's bottom row first
                            200, 100, 10, 201, 101, 11, 202, 102, 12, 0, 0, 0}));

    const TBytes picture = FileNamed(ArtworkFiles(), "picture.bmp").Bytes;
    EXPECT_EQ(Le32(picture, 18), static_cast<std::uint32_t>(kPictureWidth));
    EXPECT_EQ(Le32(picture, 22), static_cast<std::uint32_t>(kPictureHeight));
    EXPECT_EQ(Le16(picture, 28), 24u);
    // 488 is the padded row, which ties the picture to a width of 162: 162 × 3 = 486, rounded up
    // to a multiple of four.
    EXPECT_EQ(picture.size(), 54u + 488 * kPictureHeight);
}

// The pixel rows of a PNG whose image data is stored deflate blocks; checks
// the signature, the header, every chunk's CRC and the zlib framing on the way.
TBytes PngRows(const TBytes& png, int width, int height)
{
    const TBytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
    std::vector<std::string> chunks;
    TBytes zlib;
    // A chunk has 12 bytes besides its data: length, type and CRC. The 13-byte header chunk at 8
    // thus puts the next one at 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = Be32(png, at);
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        chunks.push_back(type);
        // The CRC covers the type and the data but not the length field.
        EXPECT_EQ(Be32(png, at + 8 + length), BitwiseCrc32(&png[at + 4], length + 4)) << type;
        const TBytes data(png.begin() + at + 8, png.begin() + at + 8 + length);
        if (type == "IHDR") {
            // After the two big-endian dimensions come 8 bits a channel, colour type 6 (RGBA), and
            // the standard compression, filter and no interlacing.
            EXPECT_EQ(data, (TBytes{0, 0, std::uint8_t(width >> 8), std::uint8_t(width), 0, 0, std::uint8_t(height >> 8),
                                    std::uint8_t(height), 8, 6, 0, 0, 0}));
        }
        if (type == "IDAT")
            zlib.insert(zlib.end(), data.begin(), data.end());
        at += 12 + length;
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Two header bytes and a four-byte checksum are the least a zlib stream can hold. The empty
    // result then fails the caller's comparison.
    if (zlib.size() < 6)
        return {};
    // zlib chooses its second byte so that the pair, read as one number, divides by 31: 0x7801 is
    // 30721 = 31 × 991.
    EXPECT_EQ((zlib[0] << 8 | zlib[1]) % 31, 0);
    EXPECT_EQ(zlib[0] & 0x0F, 8);  // deflate
    TBytes rows;
    std::size_t at = 2;
    for (bool last = false; !last && at + 5 <= zlib.size();) {
        EXPECT_EQ(zlib[at] & 0x06, 0) << "stored blocks only";
        last = zlib[at] & 1;
        const std::uint32_t length = Le16(zlib, at + 1);
        // A stored block gives its length twice, the second time with all bits inverted: 5 is
        // followed by 0xFFFA.
        EXPECT_EQ(Le16(zlib, at + 3), ~length & 0xFFFF);
        // The end is clamped, so a wrong length shows up as missing rows and not as a read beyond
        // the data.
        rows.insert(rows.end(), zlib.begin() + at + 5, zlib.begin() + std::min(zlib.size(), at + 5 + length));
        at += 5 + length;
    }
    // Adler-32 over the unpacked bytes: a sums the bytes starting from 1, b sums the values of a,
    // both modulo 65521.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : rows) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(at + 4, zlib.size());
    EXPECT_EQ(Be32(zlib, at), b << 16 | a);
    return rows;
}

TEST(ArtworkFilesTest, PngHoldsTheImageRowByRow)
{
    const TRgbaImage small = SmallImage();
    // 256 rows of 1025 bytes make 262400, and a stored block holds at most 65535, so at least five
    // blocks are needed.
    const TRgbaImage large = DrawProgramIcon(256);  // more than one stored block
    for (const TRgbaImage* image : {&small, &large}) {
        SCOPED_TRACE(image->Width);
        TBytes expected;
        for (int y = 0; y < image->Height; ++y) {
            expected.push_back(0);  // no filter
            expected.insert(expected.end(), image->At(0, y), image->At(0, y) + image->Width * 4);
        }
        EXPECT_EQ(PngRows(PngFile(*image), image->Width, image->Height), expected);
    }
    const TBytes theme = FileNamed(ArtworkFiles(), "icons/hicolor/48x48/apps/software-update.png").Bytes;
    EXPECT_EQ(PngRows(theme, 48, 48).size(), 48u * (1 + 48 * 4));
}

// The channels are ints so that the failure messages print them as numbers; a std::uint8_t would
// be streamed as a character.
struct TRgba {
    int R, G, B, A;
};

TRgba PixelAt(const TRgbaImage& image, int x, int y)
{
    const std::uint8_t* p = image.At(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// Where a point at `share` of the size from the centre, `degrees`
// counter-clockwise from three o'clock, falls.
TRgba IconPixel(const TRgbaImage& icon, double share, double degrees)
{
    const double angle = degrees * std::numbers::pi / 180;
    const double c = icon.Width / 2.0, r = share * icon.Width;
    // The sine is subtracted because rows count downwards. For a 32-pixel icon, share 0.45 at 90
    // degrees gives column 16 and row 1.
    return PixelAt(icon, static_cast<int>(c + r * std::cos(angle)), static_cast<int>(c - r * std::sin(angle)));
}

TEST(ArtworkTest, IconIsAToothedWheelAroundADiscAtEverySize)
{
    for (int size : kThemeIconSizes) {
        SCOPED_TRACE(size);
        const TRgbaImage icon = DrawProgramIcon(size);
        ASSERT_EQ(icon.Width, size);
        ASSERT_EQ(icon.Height, size);
        ASSERT_EQ(icon.Bytes.size(), static_cast<std::size_t>(size * size * 4));

        const int last = size - 1;
        for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}})
            EXPECT_EQ(PixelAt(icon, x, y).A, 0) << x << "," << y;
        // A tooth straight up, a gap beside it: a wheel, not a round blob.
        const double halfPitch = size < 32 ? 22.5 : 18;
        // The gap is looked for half a tooth pitch away from the upright tooth: 22.5 degrees suits
        // eight evenly spaced teeth, 18 degrees suits ten.
        EXPECT_EQ(IconPixel(icon, 0.45, 90).A, 255);
        EXPECT_EQ(IconPixel(icon, 0.45, 90 + halfPitch).A, 0);
        // The wheel's face on each side, and the disc's accent.
        for (double degrees : {0, 90, 180, 270})
            EXPECT_EQ(IconPixel(icon, 0.32, degrees).A, 255) << degrees;
        const TRgba accent = IconPixel(icon, 0.2, 156);
        EXPECT_TRUE(accent.R < 60 && accent.G > 200 && accent.B > 200) << accent.R << " " << accent.G << " " << accent.B;

        // Up to 48 pixels: pixel art in the sixteen-colour palette; larger ones
        // soften their edges.
        bool onlyPalette = true, softened = false;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const TRgba p = PixelAt(icon, x, y);
                softened = softened || (p.A != 0 && p.A != 255);
                const bool grey = p.R == p.G && p.G == p.B && (p.R == 0 || p.R == 128 || p.R == 192 || p.R == 255);
                const bool aqua = p.R == 0 && p.G == 255 && p.B == 255;
                // A fully clear pixel passes whatever colour it carries; any other must be fully
                // opaque and a palette colour.
                onlyPalette = onlyPalette && (p.A == 0 || (p.A == 255 && (grey || aqua)));
            }
        // Both checks work in both directions: a larger icon that stayed within the palette or had
        // only hard edges would fail too.
        EXPECT_EQ(onlyPalette, size <= 48);
        EXPECT_EQ(softened, size > 48);
    }
}

TEST(ArtworkTest, IconRefusesSizesItCannotDraw)
{
    // One step beyond each limit must be refused, and the message must name the refused size.
    for (int size : {kMinIconSize - 1, kMaxIconSize + 1}) {
        try {
            DrawProgramIcon(size);
            ADD_FAILURE() << size << " was drawn";
        } catch (const EError& error) {
            EXPECT_NE(error.Message().find(std::to_string(size)), std::string::npos) << error.Message();
        }
    }
}

TEST(ArtworkTest, PictureIsOpaqueDiscsOnASkyThatLightensDownwards)
{
    const TRgbaImage picture = DrawDecorativePicture();
    ASSERT_EQ(picture.Width, kPictureWidth);
    ASSERT_EQ(picture.Height, kPictureHeight);
    ASSERT_EQ(picture.Bytes.size(), static_cast<std::size_t>(kPictureWidth * kPictureHeight * 4));
    // Starts at the first alpha byte and steps one pixel at a time. ASSERT ends the test at the
    // first bad pixel instead of reporting thousands.
    for (std::size_t i = 3; i < picture.Bytes.size(); i += 4)
        ASSERT_EQ(picture.Bytes[i], 255) << "pixel " << i / 4;

    // Plain sky in the corners, blue above all and lighter at the bottom.
    for (int x : {2, kPictureWidth - 3}) {
        SCOPED_TRACE(x);
        const TRgba top = PixelAt(picture, x, 2), bottom = PixelAt(picture, x, kPictureHeight - 3);
        for (TRgba sky : {top, bottom})
            EXPECT_TRUE(sky.B > sky.G && sky.G > sky.R && sky.R < 70) << sky.R << " " << sky.G << " " << sky.B;
        EXPECT_LT(top.B + 60, bottom.B);
        EXPECT_LT(top.G + 60, bottom.G);
    }
    // Silver on the discs' faces, along each one's long axis; the hole shows the sky.
    for (auto [x, y] : {std::pair{72, 76}, {134, 161}, {88, 190}, {137, 231}}) {
        // These points are fixed pixel positions, so they have to move along when a disc is moved
        // in the drawing.
        const TRgba face = PixelAt(picture, x, y);
        EXPECT_TRUE(face.R > 120 && face.G > 120 && face.B > 120) << x << "," << y << ": " << face.R << " " << face.G << " " << face.B;
    }
    // The big disc lies tilted: as far out across its long axis there is sky.
    const TRgba across = PixelAt(picture, 78, 246);
    EXPECT_TRUE(across.R < 70 && across.B > across.G) << across.R << " " << across.G << " " << across.B;
    const TRgba hole = PixelAt(picture, 50, 76);
    EXPECT_TRUE(hole.B > hole.R + 40) << hole.R << " " << hole.G << " " << hole.B;
}

} // namespace
