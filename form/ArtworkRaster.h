#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// A small software rasteriser for the program's artwork: shapes tested point by
// point, their coverage found by supersampling, painted with flat colours or
// gradients and blended source-over. Device coordinates are pixels with y
// downwards; pixel (x, y) covers [x, x+1) × [y, y+1).
// Threading contract: plain values; a canvas is used by one thread at a time.
// In a namespace of its own: names as plain as TShape are taken elsewhere in
// the program (the window's shape control).

namespace Raster {

struct TPoint {
    double X = 0;
    double Y = 0;
};

// Straight (not premultiplied) colour, each part 0..1.
struct TColour {
    double R = 0;
    double G = 0;
    double B = 0;
    double A = 0;
};

// From 0..255 values, as colours are usually written down.
constexpr TColour Rgb(int r, int g, int b, int a = 255)
{
    return {r / 255.0, g / 255.0, b / 255.0, a / 255.0};
}

// x' = A·x + C·y + E, y' = B·x + D·y + F. Composed the way a painter's
// transform is: Translate then Rotate then Scale applies the scale first to a
// point.
struct TAffine {
    double A = 1, B = 0, C = 0, D = 1, E = 0, F = 0;

    TPoint Map(TPoint p) const { return {A * p.X + C * p.Y + E, B * p.X + D * p.Y + F}; }
    TAffine Translated(double dx, double dy) const;
    TAffine Rotated(double degrees) const;  // clockwise on screen, y being down
    TAffine Scaled(double sx, double sy) const;
    TAffine Inverted() const;
};

// Where a shape may cover pixels, in whole pixels (clipped to the canvas when filled).
struct TPixelBox {
    int Left = 0;
    int Top = 0;
    int Right = 0;   // one past the last column
    int Bottom = 0;  // one past the last row
};

// A region of the plane: whether a device point lies in it, and a box around it.
struct TShape {
    std::function<bool(TPoint)> Contains;
    TPixelBox Bounds;
};

// A polygon in device coordinates, filled by the odd-even rule.
TShape Polygon(std::vector<TPoint> points);
// The points of `frame`'s plane between two circles round its origin: under a
// squashing frame an elliptic ring. inner <= 0 gives a full disc.
TShape Ring(const TAffine& frame, double outer, double inner = 0);
// A line one device pixel wide along the circle of `radius` round the frame's
// origin, whatever the frame squashes (a cosmetic pen).
TShape CircleLine(const TAffine& frame, double radius);

// The colour at a device point.
using TPaint = std::function<TColour(TPoint)>;

// Gradient stops: positions 0..1 in ascending order; before the first and
// after the last the end colours continue.
using TStops = std::vector<std::pair<double, TColour>>;
TColour ColourAt(const TStops& stops, double position);

TPaint Solid(TColour colour);
// Along the line from `from` to `to` in the frame's plane.
TPaint LinearGradient(const TAffine& frame, TPoint from, TPoint to, TStops stops);
// Outwards from `centre` to `radius` in the frame's plane.
TPaint RadialGradient(const TAffine& frame, TPoint centre, double radius, TStops stops);
// Round the frame's origin, counter-clockwise as seen on screen (against the
// plane's y), starting at `startDegrees` from its x axis and wrapping at 1.
TPaint ConicalGradient(const TAffine& frame, double startDegrees, TStops stops);

// Premultiplied colour per pixel, rows from the top.
class TCanvas {
public:
    TCanvas(int width, int height);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }

    // Blends `paint` over the pixels `shape` covers, each weighted by the share
    // of samples × samples points inside it. samples 1 tests the pixel's centre
    // alone: every pixel wholly painted or left alone.
    void Fill(const TShape& shape, const TPaint& paint, int samples);
    // Replaces one pixel.
    void Set(int x, int y, TColour colour);
    // Straight 8-bit RGBA, rows from the top.
    std::vector<std::uint8_t> Rgba() const;

private:
    struct TPremultiplied {
        double R = 0, G = 0, B = 0, A = 0;
    };
    int FWidth;
    int FHeight;
    std::vector<TPremultiplied> FPixels;
};

} // namespace Raster
