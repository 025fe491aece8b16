#pragma once

#include <cstdint>
#include <vector>

// The program's pictures, drawn in software so that every front-end and every
// file made from them (the Windows resources, the desktop theme's icons) comes
// from this one drawing.
// Threading contract: plain functions, safe from any thread.

// An image in straight 8-bit RGBA, rows from the top, no padding.
struct TRgbaImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Bytes;  // Width × Height × 4

    const std::uint8_t* At(int x, int y) const { return &Bytes[(static_cast<std::size_t>(y) * Width + x) * 4]; }
};

constexpr int kMinIconSize = 8;
constexpr int kMaxIconSize = 1024;

// A grey gear wheel around an optical disc, `size` × `size`, on a clear ground.
// Up to 48 pixels in the crisp look of a sixteen-colour icon (every pixel wholly
// opaque or clear, one-pixel black edges and bevel); below 32 drawn for its
// size with fewer, bolder teeth and no bevel; from 64 with smoothed edges.
// Raises EError for a size outside kMinIconSize..kMaxIconSize.
TRgbaImage DrawProgramIcon(int size);

constexpr int kPictureWidth = 162;
constexpr int kPictureHeight = 276;

// Optical discs on a blue gradient, kPictureWidth × kPictureHeight, every
// pixel opaque.
TRgbaImage DrawDecorativePicture();
