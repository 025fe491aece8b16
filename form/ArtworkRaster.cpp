/*
 * Paints geometric shapes into a pixel canvas by testing sample points. A shape is a function
 * telling whether a device point lies inside, with a pixel box that limits the search; a paint is
 * a function giving the colour at a device point. Makers that take a frame invert it once and keep
 * the inverse, so each point is mapped back to a plane where circles are round. TCanvas::Fill
 * brings shape and paint together and blends in premultiplied colour, and Rgba turns the result
 * into straight bytes at the end.
 */
#include "form/ArtworkRaster.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Raster {

namespace {

constexpr double kDegree = std::numbers::pi / 180;

TPixelBox BoxAround(std::initializer_list<TPoint> points, double margin)
{
    // The first point seeds all four sides, so the list must not be empty. Rounding goes outwards:
    // x from 2.3 to 5.6 with margin 1 gives Left 1 and Right 7.
    double left = points.begin()->X, right = left, top = points.begin()->Y, bottom = top;
    for (TPoint p : points) {
        left = std::min(left, p.X);
        right = std::max(right, p.X);
        top = std::min(top, p.Y);
        bottom = std::max(bottom, p.Y);
    }
    return {static_cast<int>(std::floor(left - margin)), static_cast<int>(std::floor(top - margin)),
            static_cast<int>(std::ceil(right + margin)), static_cast<int>(std::ceil(bottom + margin))};
}

// The box of the square of half-side `reach` round the frame's origin.
TPixelBox FrameBox(const TAffine& frame, double reach, double margin)
{
    // A frame turns the square into a parallelogram, so its four mapped corners bound everything
    // inside it, the squashed circle included.
    return BoxAround({frame.Map({-reach, -reach}), frame.Map({reach, -reach}), frame.Map({-reach, reach}),
                      frame.Map({reach, reach})},
                     margin);
}

double Clamp01(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

std::uint8_t Byte(double share)
{
    // Clamping comes first because rounding errors can push a share slightly outside 0..1, which
    // would wrap in a byte. A share of 0.5 gives 128.
    return static_cast<std::uint8_t>(std::lround(Clamp01(share) * 255));
}

} // namespace

TAffine TAffine::Translated(double dx, double dy) const
{
    TAffine t = *this;
    // The step is measured in the frame's own units: after Scaled(2, 2), a translation by (3, 0)
    // moves the origin 6 device pixels.
    t.E += A * dx + C * dy;
    t.F += B * dx + D * dy;
    return t;
}

TAffine TAffine::Rotated(double degrees) const
{
    const double c = std::cos(degrees * kDegree);
    const double s = std::sin(degrees * kDegree);
    TAffine t = *this;
    // E and F stay, so the turn is about the frame's own origin. From the identity, 90 degrees
    // sends (1, 0) to (0, 1), which is down the screen.
    t.A = A * c + C * s;
    t.B = B * c + D * s;
    t.C = -A * s + C * c;
    t.D = -B * s + D * c;
    return t;
}

TAffine TAffine::Scaled(double sx, double sy) const
{
    TAffine t = *this;
    t.A *= sx;
    t.B *= sx;
    t.C *= sy;
    t.D *= sy;
    return t;
}

TAffine TAffine::Inverted() const
{
    // The determinant is a divisor, so the frame must not flatten the plane: a scale of 0 on
    // either axis has no inverse.
    const double det = A * D - B * C;
    TAffine t;
    t.A = D / det;
    t.B = -B / det;
    t.C = -C / det;
    t.D = A / det;
    // Uses the inverted parts just computed, so that the frame's device origin maps back to (0,
    // 0).
    t.E = -(t.A * E + t.C * F);
    t.F = -(t.B * E + t.D * F);
    return t;
}

TShape Polygon(std::vector<TPoint> points)
{
    // Without points the box stays empty and Fill tests no pixel.
    TPixelBox box{0, 0, 0, 0};
    if (!points.empty()) {
        box = BoxAround({points.front()}, 1);
        for (TPoint p : points) {
            const TPixelBox one = BoxAround({p}, 1);
            box = {std::min(box.Left, one.Left), std::min(box.Top, one.Top), std::max(box.Right, one.Right),
                   std::max(box.Bottom, one.Bottom)};
        }
    }
    auto contains = [points = std::move(points)](TPoint p) {
        bool inside = false;
        // `j` trails `i` and starts at the last point, which closes the outline. With no points
        // the wrapped index is never used.
        for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
            const TPoint a = points[i], b = points[j];
            // Counts the edges crossed to the right of the point. The same strict comparison at
            // both ends counts a shared corner once and leaves out level edges, whose division
            // would be by zero.
            if ((a.Y > p.Y) != (b.Y > p.Y) && p.X < a.X + (p.Y - a.Y) * (b.X - a.X) / (b.Y - a.Y))
                inside = !inside;
        }
        return inside;
    };
    return {contains, box};
}

TShape Ring(const TAffine& frame, double outer, double inner)
{
    const TAffine toPlane = frame.Inverted();
    auto contains = [toPlane, outer, inner](TPoint p) {
        const TPoint q = toPlane.Map(p);
        const double r = std::hypot(q.X, q.Y);
        // The outer edge belongs to the ring and the inner one does not, so two rings meeting at a
        // radius neither overlap nor leave a gap.
        return r <= outer && r > inner;
    };
    return {contains, FrameBox(frame, outer, 1)};
}

TShape CircleLine(const TAffine& frame, double radius)
{
    const TAffine toPlane = frame.Inverted();
    auto contains = [toPlane, radius](TPoint p) {
        const TPoint q = toPlane.Map(p);
        const double r = std::hypot(q.X, q.Y);
        // The centre has no outward direction, and dividing by r would fail there.
        if (r == 0)
            return false;
        // How fast the distance from the centre grows per device pixel across
        // the line: the device distance to it is the plane's over that.
        const double ux = q.X / r, uy = q.Y / r;
        // Under a frame scaled by 2 the inverse has parts of 0.5, so the growth is 0.5 and points
        // within 0.25 plane units count, half a device pixel to each side.
        const double gx = ux * toPlane.A + uy * toPlane.B;
        const double gy = ux * toPlane.C + uy * toPlane.D;
        return std::abs(r - radius) <= 0.5 * std::hypot(gx, gy);
    };
    return {contains, FrameBox(frame, radius, 2)};
}

TColour ColourAt(const TStops& stops, double position)
{
    if (stops.empty())
        return {};
    if (position <= stops.front().first)
        return stops.front().second;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        const auto& [to, high] = stops[i];
        if (position <= to) {
            // Two stops at one position make a hard edge: up to that position the first one's
            // colour ends the blend, and beyond it the second one's begins the next.
            const auto& [from, low] = stops[i - 1];
            // Between premultiplied colours, so a fade to clear keeps its hue.
            const double t = to > from ? (position - from) / (to - from) : 1;
            const double a = low.A + (high.A - low.A) * t;
            if (a <= 0)
                return {};
            // Halfway from opaque red to clear black, a is 0.5 and red is (1 - 0.5) / 0.5 = 1, so
            // only the alpha fades.
            auto mix = [&](double l, double h) { return (l * low.A + (h * high.A - l * low.A) * t) / a; };
            return {mix(low.R, high.R), mix(low.G, high.G), mix(low.B, high.B), a};
        }
    }
    return stops.back().second;
}

TPaint Solid(TColour colour)
{
    return [colour](TPoint) { return colour; };
}

TPaint LinearGradient(const TAffine& frame, TPoint from, TPoint to, TStops stops)
{
    const TAffine toPlane = frame.Inverted();
    const double dx = to.X - from.X, dy = to.Y - from.Y;
    // The position is the point's projection on the line: from (0, 0) to (10, 0), the point (4, 7)
    // gives 40 / 100 = 0.4. The two ends must differ, as this is the divisor.
    const double length2 = dx * dx + dy * dy;
    return [=, stops = std::move(stops)](TPoint p) {
        const TPoint q = toPlane.Map(p);
        return ColourAt(stops, Clamp01(((q.X - from.X) * dx + (q.Y - from.Y) * dy) / length2));
    };
}

TPaint RadialGradient(const TAffine& frame, TPoint centre, double radius, TStops stops)
{
    const TAffine toPlane = frame.Inverted();
    return [=, stops = std::move(stops)](TPoint p) {
        const TPoint q = toPlane.Map(p);
        return ColourAt(stops, Clamp01(std::hypot(q.X - centre.X, q.Y - centre.Y) / radius));
    };
}

TPaint ConicalGradient(const TAffine& frame, double startDegrees, TStops stops)
{
    const TAffine toPlane = frame.Inverted();
    return [=, stops = std::move(stops)](TPoint p) {
        const TPoint q = toPlane.Map(p);
        // Negating y makes angles grow counter-clockwise on screen. Straight down with a start of
        // 90 gives -90 - 90 = -180; adding 720 makes it positive for fmod, which leaves 180,
        // position 0.5.
        const double degrees = std::atan2(-q.Y, q.X) / kDegree - startDegrees;
        return ColourAt(stops, std::fmod(degrees + 720, 360) / 360);
    };
}

TCanvas::TCanvas(int width, int height)
    : FWidth(width), FHeight(height), FPixels(static_cast<std::size_t>(width) * height)
{
}

void TCanvas::Fill(const TShape& shape, const TPaint& paint, int samples)
{
    // A box wholly off the canvas ends with left >= right or top >= bottom, and the loops do not
    // run.
    const int left = std::max(shape.Bounds.Left, 0), right = std::min(shape.Bounds.Right, FWidth);
    const int top = std::max(shape.Bounds.Top, 0), bottom = std::min(shape.Bounds.Bottom, FHeight);
    const double step = 1.0 / samples;
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            int inside = 0;
            // Samples sit at the centres of equal cells: 0.25 and 0.75 for two a side, 0.5 for
            // one.
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx)
                    inside += shape.Contains({x + (sx + 0.5) * step, y + (sy + 0.5) * step});
            if (inside == 0)
                continue;
            // One colour from the pixel's centre serves the whole pixel, so supersampling smooths
            // the shape's edge, not the paint.
            const TColour colour = paint({x + 0.5, y + 0.5});
            const double a = colour.A * inside / (samples * samples);
            TPremultiplied& d = FPixels[static_cast<std::size_t>(y) * FWidth + x];
            d.R = colour.R * a + d.R * (1 - a);
            d.G = colour.G * a + d.G * (1 - a);
            d.B = colour.B * a + d.B * (1 - a);
            d.A = a + d.A * (1 - a);
        }
    }
}

void TCanvas::Set(int x, int y, TColour colour)
{
    // Nothing is clipped or blended here, unlike in Fill: x and y must lie on the canvas.
    FPixels[static_cast<std::size_t>(y) * FWidth + x] = {colour.R * colour.A, colour.G * colour.A,
                                                         colour.B * colour.A, colour.A};
}

std::vector<std::uint8_t> TCanvas::Rgba() const
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(FPixels.size() * 4);
    for (const TPremultiplied& p : FPixels) {
        // A clear pixel divides by 1 instead of 0 and comes out as four zero bytes.
        const double a = p.A > 0 ? p.A : 1;
        bytes.insert(bytes.end(), {Byte(p.R / a), Byte(p.G / a), Byte(p.B / a), Byte(p.A)});
    }
    return bytes;
}

} // namespace Raster
