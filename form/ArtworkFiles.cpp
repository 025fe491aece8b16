/*
 * Encodes in-memory RGBA pictures as the bytes of Windows icon, Windows bitmap and PNG files,
 * without touching the disk. Small writers append numbers low byte first for the Windows formats
 * and high byte first for PNG. On them stand the info header shared by icon entries and bitmaps,
 * and the chunk and zlib writers behind the PNG. ArtworkFiles draws the pictures, passes each
 * through its encoder and pairs the bytes with a relative path. The one thing kept between calls
 * is the CRC table, filled on first use.
 */
#include "form/ArtworkFiles.h"

#include "platform/Error.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Byte by byte: GCC 12 misreads inserts of short lists into a growing vector
// as overflows (-Warray-bounds, -Wstringop-overflow) when optimising.
void PutLe16(TBytes& out, std::uint32_t value)
{
    // The casts keep eight bits each, so anything above bit 15 of the value is dropped without
    // notice.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(TBytes& out, std::uint32_t value)
{
    PutLe16(out, value & 0xFFFF);
    PutLe16(out, value >> 16);
}

void PutBe32(TBytes& out, std::uint32_t value)
{
    // The shift is signed so that it can fall to -8 and end the loop.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The 40-byte BITMAPINFOHEADER.
void PutInfoHeader(TBytes& out, int width, int height, int bitsPerPixel, std::uint32_t imageBytes)
{
    PutLe32(out, 40);
    PutLe32(out, static_cast<std::uint32_t>(width));
    // A positive height announces rows stored from the bottom up, the order both callers write
    // them in.
    PutLe32(out, static_cast<std::uint32_t>(height));
    PutLe16(out, 1);  // planes
    PutLe16(out, static_cast<std::uint32_t>(bitsPerPixel));
    PutLe32(out, 0);  // BI_RGB
    PutLe32(out, imageBytes);
    PutLe32(out, 3780);  // 96 DPI, in pixels per metre
    PutLe32(out, 3780);
    PutLe32(out, 0);  // colours used
    PutLe32(out, 0);  // colours important
}

// Bitmap rows are padded to whole 32-bit words.
std::uint32_t RowBytes(int width, int bitsPerPixel)
{
    // Adding 31 before the division rounds up to the next word: 17 pixels of 24 bits are 408 bits,
    // 439 / 32 gives 13 words, so 52 bytes hold 51 bytes of pixels.
    return (static_cast<std::uint32_t>(width) * bitsPerPixel + 31) / 32 * 4;
}

// One icon entry's image: the header (twice the height, for the mask), the
// colour rows and the mask rows, both from the bottom.
TBytes IcoImage(const TRgbaImage& image)
{
    const std::uint32_t colourRow = RowBytes(image.Width, 32);
    const std::uint32_t maskRow = RowBytes(image.Width, 1);
    TBytes out;
    // A 16-pixel icon has 64-byte colour rows and 4-byte mask rows, so (64 + 4) × 16 = 1088 bytes
    // follow the header.
    PutInfoHeader(out, image.Width, image.Height * 2, 32, (colourRow + maskRow) * image.Height);
    for (int y = image.Height - 1; y >= 0; --y)
        for (int x = 0; x < image.Width; ++x) {
            const std::uint8_t* p = image.At(x, y);
            // Picks blue, green, red, alpha out of RGBA order. Rows of 32-bit pixels fill whole
            // words, so no padding follows them.
            for (int part : {2, 1, 0, 3})
                out.push_back(p[part]);
        }
    for (int y = image.Height - 1; y >= 0; --y) {
        TBytes row(maskRow, 0);
        // The leftmost pixel is the top bit: a clear pixel at x = 10 sets 0x80 >> 2 = 0x20 in byte
        // 1. The bytes past the last pixel stay 0 as padding.
        for (int x = 0; x < image.Width; ++x)
            if (image.At(x, y)[3] == 0)
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0)
{
    // A function-local static is initialised once even when several threads arrive together, which
    // the header's threading contract relies on.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Complementing on entry and again on return lets an earlier result be passed as `crc` to
    // continue over more data.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The array reference admits just a literal of four letters and its terminator; the terminator is
// not written.
void PutChunk(TBytes& out, const char (&type)[5], const TBytes& data)
{
    PutBe32(out, static_cast<std::uint32_t>(data.size()));
    // Noted after the length has been written, because the CRC covers the type and the data but
    // not the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored deflate blocks.
TBytes ZlibStored(const TBytes& data)
{
    TBytes out{0x78, 0x01};  // deflate, 32 KiB window; the check bits make 0x7801 a multiple of 31
    std::size_t at = 0;
    // Runs at least once, so empty data still yields the final block that a deflate stream must
    // end with.
    do {
        // The length field has 16 bits. A 256-pixel icon has 256 × 1025 = 262400 bytes of rows,
        // which makes four full blocks and a fifth of 260.
        const std::size_t length = std::min<std::size_t>(data.size() - at, 0xFFFF);
        out.push_back(at + length == data.size() ? 1 : 0);  // BFINAL, BTYPE 00
        PutLe16(out, static_cast<std::uint32_t>(length));
        // A stored block repeats its length inverted, and a decoder rejects the block when the two
        // disagree.
        PutLe16(out, static_cast<std::uint32_t>(~length & 0xFFFF));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < data.size());
    std::uint32_t a = 1, b = 0;  // Adler-32
    // Reducing at each byte keeps both sums below 65521, so each fits its 16-bit half of the
    // checksum.
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBe32(out, (b << 16) | a);
    return out;
}

} // namespace

TBytes IcoFile(std::span<const TRgbaImage> images)
{
    // The directory's count field has 16 bits, hence the upper limit.
    if (images.empty() || images.size() > 0xFFFF)
        throw EError("Icon file: needs 1 to 65535 images, given " + std::to_string(images.size()) + ".");
    for (const TRgbaImage& image : images)
        if (image.Width != image.Height || image.Width < 1 || image.Width > 256)
            throw EError("Icon image " + std::to_string(image.Width) + "x" + std::to_string(image.Height)
                         + ": not square of 1 to 256 pixels.");
    TBytes out;
    PutLe16(out, 0);  // reserved
    PutLe16(out, 1);  // an icon, not a cursor
    PutLe16(out, static_cast<std::uint32_t>(images.size()));
    std::vector<TBytes> entries;
    // Image data starts behind the 6-byte header and one 16-byte directory entry per image: at 54
    // for three images. Each entry then moves the offset on by its own size.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const TRgbaImage& image : images) {
        // Encoded while the directory is being written, since the entry needs the size; the bytes
        // wait in `entries` until the directory is complete.
        entries.push_back(IcoImage(image));
        const auto side = static_cast<std::uint8_t>(image.Width & 0xFF);  // 256 is written 0
        for (std::uint8_t byte : {side, side, std::uint8_t{0}, std::uint8_t{0}})  // no palette, reserved
            out.push_back(byte);
        PutLe16(out, 1);   // planes
        PutLe16(out, 32);  // bits per pixel
        PutLe32(out, static_cast<std::uint32_t>(entries.back().size()));
        PutLe32(out, offset);
        offset += static_cast<std::uint32_t>(entries.back().size());
    }
    for (const TBytes& entry : entries)
        out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

TBytes BmpFile(const TRgbaImage& image)
{
    const std::uint32_t row = RowBytes(image.Width, 24);
    const std::uint32_t pixels = row * image.Height;
    TBytes out{'B', 'M'};
    PutLe32(out, 14 + 40 + pixels);
    PutLe32(out, 0);  // reserved
    PutLe32(out, 14 + 40);
    PutInfoHeader(out, image.Width, image.Height, 24, pixels);
    for (int y = image.Height - 1; y >= 0; --y) {
        for (int x = 0; x < image.Width; ++x) {
            const std::uint8_t* p = image.At(x, y);
            for (int part : {2, 1, 0})
                out.push_back(p[part]);
        }
        // Pads the row with zeros to a whole word: 162 pixels take 486 bytes, the row 488, so two
        // are added.
        out.resize(out.size() + row - image.Width * 3, 0);
    }
    return out;
}

TBytes PngFile(const TRgbaImage& image)
{
    TBytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    TBytes header;
    PutBe32(header, static_cast<std::uint32_t>(image.Width));
    PutBe32(header, static_cast<std::uint32_t>(image.Height));
    for (std::uint8_t byte : {8, 6, 0, 0, 0})  // 8 bits, RGBA, deflate, standard filters, no interlace
        header.push_back(byte);
    PutChunk(out, "IHDR", header);
    TBytes rows;
    const std::size_t rowBytes = static_cast<std::size_t>(image.Width) * 4;
    for (int y = 0; y < image.Height; ++y) {
        // Each PNG row begins with a byte naming its filter, so a row takes 4 × width + 1 bytes.
        rows.push_back(0);  // no filter
        rows.insert(rows.end(), image.At(0, y), image.At(0, y) + rowBytes);
    }
    PutChunk(out, "IDAT", ZlibStored(rows));
    PutChunk(out, "IEND", {});
    return out;
}

std::vector<TArtworkFile> ArtworkFiles()
{
    std::vector<TArtworkFile> files;
    std::vector<TRgbaImage> icoImages;
    // Each size is drawn afresh, not scaled, because DrawProgramIcon varies the design with the
    // size.
    for (int size : kIcoSizes)
        icoImages.push_back(DrawProgramIcon(size));
    files.push_back({"software-update.ico", IcoFile(icoImages)});
    files.push_back({"picture.bmp", BmpFile(DrawDecorativePicture())});
    for (int size : kThemeIconSizes) {
        const std::string side = std::to_string(size);
        files.push_back({"icons/hicolor/" + side + "x" + side + "/apps/software-update.png", PngFile(DrawProgramIcon(size))});
    }
    return files;
}
