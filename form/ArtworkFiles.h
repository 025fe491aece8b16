#pragma once

#include "form/Artwork.h"
#include "platform/Types.h"

#include <span>
#include <string>
#include <vector>

// The program's pictures as files for the systems' own tools: a Windows icon
// and bitmap for the Win32 resources, PNG icons for the desktop theme.
// Threading contract: plain functions, safe from any thread.

// A Windows icon holding each image, in the order given: 32-bit BGRA bitmap
// entries with their AND mask (clear where alpha is 0). Raises EError for an
// empty list or an image that is not square of 1 to 256 pixels.
TBytes IcoFile(std::span<const TRgbaImage> images);

// A 24-bit uncompressed bottom-up Windows bitmap. Alpha is dropped: give it an
// opaque image.
TBytes BmpFile(const TRgbaImage& image);

// An 8-bit RGBA PNG. The pixels go in stored (uncompressed) deflate blocks:
// the files are small and the writer stays a few lines.
TBytes PngFile(const TRgbaImage& image);

// One file of the tree's resources/ folder.
struct TArtworkFile {
    std::string Path;  // relative to resources/, with "/"
    TBytes Bytes;
};

// Icon sizes in software-update.ico, and in the desktop theme.
inline constexpr int kIcoSizes[] = {16, 32, 48};
inline constexpr int kThemeIconSizes[] = {16, 32, 48, 64, 128, 256};

// Every file made from the artwork: software-update.ico, picture.bmp and
// icons/hicolor/<n>x<n>/apps/software-update.png.
std::vector<TArtworkFile> ArtworkFiles();
