#include "form/Artwork.h"

#include "form/ArtworkRaster.h"
#include "platform/Error.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace {

using namespace Raster;

// The icon keeps to the old sixteen-colour palette: greys plus one accent.
constexpr TColour kBlack = Rgb(0, 0, 0);
constexpr TColour kDarkGrey = Rgb(128, 128, 128);
constexpr TColour kSilver = Rgb(192, 192, 192);
constexpr TColour kWhite = Rgb(255, 255, 255);
constexpr TColour kAqua = Rgb(0, 255, 255);

constexpr double kPi = std::numbers::pi;

TPoint Polar(TPoint centre, double radius, double angle)
{
    return {centre.X + radius * std::cos(angle), centre.Y + radius * std::sin(angle)};
}

// tipShare and rootShare: how much of the pitch a tooth takes at its tip and
// at its root; a narrower tip makes the teeth read as teeth, not blocks.
std::vector<TPoint> GearOutline(TPoint centre, int teeth, double rootRadius, double tipRadius, double tipShare,
                                double rootShare)
{
    const double pitch = 2 * kPi / teeth;
    const double rootHalf = pitch * rootShare / 2;
    const double tipHalf = pitch * tipShare / 2;
    std::vector<TPoint> outline;
    for (int i = 0; i < teeth; ++i) {
        const double angle = i * pitch - kPi / 2;
        outline.insert(outline.end(), {Polar(centre, rootRadius, angle - rootHalf), Polar(centre, tipRadius, angle - tipHalf),
                                       Polar(centre, tipRadius, angle + tipHalf),
                                       Polar(centre, rootRadius, angle + rootHalf)});
    }
    return outline;
}

// A shape's pixels as a grid of depths: 0 outside, otherwise the number of
// steps left, right, up or down to the nearest pixel outside it (the image's
// border counting as outside).
class TDepthMap {
public:
    TDepthMap(int size, const TShape& shape) : FSize(size), FDepth(static_cast<std::size_t>(size) * size)
    {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                FDepth[Index(x, y)] = shape.Contains({x + 0.5, y + 0.5}) ? 1 : 0;
    }

    int operator()(int x, int y) const { return x < 0 || y < 0 || x >= FSize || y >= FSize ? 0 : FDepth[Index(x, y)]; }

    // Clears pixels that hang on to the shape by one side only: where a
    // slanted edge meets a tooth's tip they show up as stray dots.
    void TrimSpurs()
    {
        const std::vector<int> source = FDepth;
        auto covered = [&](int x, int y) { return x >= 0 && y >= 0 && x < FSize && y < FSize && source[Index(x, y)] != 0; };
        for (int y = 0; y < FSize; ++y)
            for (int x = 0; x < FSize; ++x)
                if (covered(x, y) && covered(x - 1, y) + covered(x + 1, y) + covered(x, y - 1) + covered(x, y + 1) < 2)
                    FDepth[Index(x, y)] = 0;
    }

    // Turns coverage into depth: one sweep from the top left, one back.
    void Measure()
    {
        const int far = 2 * FSize;
        for (int& d : FDepth)
            d = d ? far : 0;
        for (int y = 0; y < FSize; ++y)
            for (int x = 0; x < FSize; ++x)
                if (int& d = FDepth[Index(x, y)])
                    d = std::min({d, (*this)(x - 1, y) + 1, (*this)(x, y - 1) + 1});
        for (int y = FSize - 1; y >= 0; --y)
            for (int x = FSize - 1; x >= 0; --x)
                if (int& d = FDepth[Index(x, y)])
                    d = std::min({d, (*this)(x + 1, y) + 1, (*this)(x, y + 1) + 1});
    }

private:
    std::size_t Index(int x, int y) const { return static_cast<std::size_t>(y) * FSize + x; }
    int FSize;
    std::vector<int> FDepth;
};

// Paints the shape the way raised parts of old icons were drawn: a black edge
// `line` pixels wide, white just inside it towards the top left, dark grey
// towards the bottom right. Working from depths keeps the bevel as wide as the
// edge whatever the shape.
void PaintRaised(TCanvas& canvas, const TDepthMap& depth, int line, bool bevel)
{
    auto edge = [&](int x, int y) { return depth(x, y) > 0 && depth(x, y) <= line; };
    auto edgeWithin = [&](int x, int y, int dx, int dy) {
        for (int k = 1; k <= line; ++k)
            if (edge(x + k * dx, y + k * dy))
                return true;
        return false;
    };
    for (int y = 0; y < canvas.Height(); ++y) {
        for (int x = 0; x < canvas.Width(); ++x) {
            if (depth(x, y) == 0)
                continue;
            TColour colour = kSilver;
            if (edge(x, y))
                colour = kBlack;
            else if (bevel && (edgeWithin(x, y, -1, 0) || edgeWithin(x, y, 0, -1)))
                colour = kWhite;
            else if (bevel && (edgeWithin(x, y, 1, 0) || edgeWithin(x, y, 0, 1)))
                colour = kDarkGrey;
            canvas.Set(x, y, colour);
        }
    }
}

// A circle round `centre`, or the sector of it from `fromDegrees`
// counter-clockwise from three o'clock over `spanDegrees`.
TShape Sector(TPoint centre, double radius, double fromDegrees = 0, double spanDegrees = 360)
{
    auto contains = [=](TPoint p) {
        const double dx = p.X - centre.X, dy = p.Y - centre.Y;
        if (std::hypot(dx, dy) > radius)
            return false;
        const double angle = std::fmod(std::atan2(-dy, dx) * 180 / kPi - fromDegrees + 720, 360);
        return angle < spanDegrees;
    };
    const TPixelBox box{static_cast<int>(std::floor(centre.X - radius - 1)),
                        static_cast<int>(std::floor(centre.Y - radius - 1)),
                        static_cast<int>(std::ceil(centre.X + radius + 1)),
                        static_cast<int>(std::ceil(centre.Y + radius + 1))};
    return {contains, box};
}

// Where a disc lies in the picture and how it is seen.
struct TDiscPose {
    TPoint Centre;
    double Radius;
    double Turn;    // degrees: direction of the disc's long axis on screen
    double Squash;  // short axis over long axis: how far it is tilted away
    double Sheen;   // degrees, on the disc: where the reflected light falls
};

constexpr int kSamples = 4;  // per side of a pixel, for the picture's coverage

// The disc's own plane: origin at its centre, the disc a circle of
// pose.Radius; the tilt is a squash across the long axis.
TAffine DiscFrame(const TDiscPose& pose, TPoint offset = {})
{
    return TAffine{}
        .Translated(pose.Centre.X + offset.X, pose.Centre.Y + offset.Y)
        .Rotated(pose.Turn)
        .Scaled(1, pose.Squash);
}

void DrawDiscShadow(TCanvas& canvas, const TDiscPose& pose)
{
    const double r = pose.Radius;
    // A few widening, faint layers stand in for a blur.
    for (int layer = 0; layer < 4; ++layer) {
        const TAffine frame = DiscFrame(pose, {3.0 + layer, 5.0 + layer});
        canvas.Fill(Ring(frame, r + layer, r * 0.15 - layer), Solid(Rgb(0, 8, 40, 34)), kSamples);
    }
}

void DrawDisc(TCanvas& canvas, const TDiscPose& pose)
{
    const double r = pose.Radius;
    const double dataInner = r * 0.36;
    const double clearInner = r * 0.25;
    const double hole = r * 0.15;
    const TAffine frame = DiscFrame(pose);

    // Light diffracted by the tracks: two opposite bright spokes fringed with
    // colour, silver in between.
    const TColour silver = Rgb(196, 202, 214);
    const TColour dim = Rgb(150, 158, 176);
    const TColour bright = Rgb(250, 252, 255);
    const TColour fringe[] = {Rgb(255, 255, 255), Rgb(180, 236, 255), Rgb(214, 190, 255),
                              Rgb(255, 196, 222), Rgb(255, 238, 176), Rgb(206, 246, 200)};
    TStops sheen;
    for (double base : {0.0, 0.5}) {
        sheen.emplace_back(base, bright);
        for (int i = 0; i < 6; ++i)
            sheen.emplace_back(base + 0.025 + i * 0.022, fringe[i]);
        sheen.emplace_back(base + 0.2, silver);
        sheen.emplace_back(base + 0.34, dim);
        sheen.emplace_back(base + 0.47, silver);
    }
    sheen.emplace_back(1.0, bright);
    const TShape face = Ring(frame, r, dataInner);
    canvas.Fill(face, ConicalGradient(frame, pose.Sheen, std::move(sheen)), kSamples);

    // Daylight from the top left over the whole face.
    canvas.Fill(face,
                LinearGradient(frame, {-r, -r}, {r, r},
                               {{0, Rgb(255, 255, 255, 90)}, {0.5, Rgb(255, 255, 255, 0)}, {1, Rgb(0, 10, 50, 70)}}),
                kSamples);

    // Track bands and the rim, each line one pixel however far the disc is squashed.
    for (double f : {0.47, 0.6, 0.74, 0.88}) {
        canvas.Fill(CircleLine(frame, r * f), Solid(Rgb(40, 50, 80, 36)), kSamples);
        canvas.Fill(CircleLine(frame, r * f - 1), Solid(Rgb(255, 255, 255, 50)), kSamples);
    }
    canvas.Fill(CircleLine(frame, r), Solid(Rgb(70, 80, 108)), kSamples);
    canvas.Fill(CircleLine(frame, r - 1.5), Solid(Rgb(255, 255, 255, 140)), kSamples);

    // The clear plastic near the hub lets the background through, tinted.
    canvas.Fill(Ring(frame, dataInner, clearInner), Solid(Rgb(220, 232, 255, 70)), kSamples);
    canvas.Fill(Ring(frame, clearInner, hole), Solid(Rgb(232, 238, 250, 150)), kSamples);
    canvas.Fill(CircleLine(frame, dataInner), Solid(Rgb(255, 255, 255, 170)), kSamples);
    canvas.Fill(CircleLine(frame, hole), Solid(Rgb(60, 70, 100, 150)), kSamples);
}

// Where a point of the disc, at a share of its radius and an angle counted as
// the sheen is, lands on screen.
TPoint OnDisc(const TDiscPose& pose, double share, double degrees)
{
    const double angle = degrees * kPi / 180;
    return DiscFrame(pose).Map({share * pose.Radius * std::cos(angle), -share * pose.Radius * std::sin(angle)});
}

// A four-pointed glint where the light is strongest.
void DrawGlint(TCanvas& canvas, TPoint at, double size)
{
    const TAffine frame = TAffine{}.Translated(at.X, at.Y);
    canvas.Fill(Ring(frame, size * 0.45),
                RadialGradient(frame, {0, 0}, size * 0.45, {{0, Rgb(255, 255, 255, 230)}, {1, Rgb(255, 255, 255, 0)}}),
                kSamples);
    for (int turn = 0; turn < 2; ++turn) {
        const TAffine ray = frame.Rotated(90.0 * turn);
        const TShape spike = Polygon({ray.Map({-size, 0}), ray.Map({0, -0.9}), ray.Map({size, 0}), ray.Map({0, 0.9})});
        canvas.Fill(spike,
                    LinearGradient(ray, {-size, 0}, {size, 0},
                                   {{0, Rgb(255, 255, 255, 0)}, {0.5, Rgb(255, 255, 255, 240)}, {1, Rgb(255, 255, 255, 0)}}),
                    kSamples);
    }
}

} // namespace

TRgbaImage DrawProgramIcon(int size)
{
    if (size < kMinIconSize || size > kMaxIconSize)
        throw EError("Icon size " + std::to_string(size) + ": not between " + std::to_string(kMinIconSize) + " and "
                     + std::to_string(kMaxIconSize) + " pixels.");
    // Below 32 pixels the icon is drawn for its size, not shrunk: fewer,
    // bolder teeth and no bevel, which would leave no face.
    const bool large = size >= 32;
    const double unit = large ? size / 32.0 : size / 16.0;
    const int line = std::max(1, size / 32);  // edge, bevel and ring width
    const int samples = size >= 64 ? kSamples : 1;
    const TPoint centre{size / 2.0, size / 2.0};
    TCanvas canvas(size, size);

    const TShape gear = large ? Polygon(GearOutline(centre, 10, 12.3 * unit, 15.95 * unit, 0.44, 0.6))
                              : Polygon(GearOutline(centre, 8, 6.2 * unit, 8.0 * unit, 0.36, 0.5));
    TDepthMap depth(size, gear);
    depth.TrimSpurs();
    depth.Measure();
    PaintRaised(canvas, depth, line, large);
    if (samples > 1) {
        // Softens the outline where the wheel's edge crosses pixels left clear.
        const TShape fringe{[&](TPoint p) {
                                return gear.Contains(p) && depth(static_cast<int>(p.X), static_cast<int>(p.Y)) == 0;
                            },
                            gear.Bounds};
        canvas.Fill(fringe, Solid(kBlack), samples);
    }

    // The disc, ringed in black so it stands off the silver wheel: white where
    // it catches the light, silver where it does not, the accent between them
    // standing for the colours an optical disc throws.
    const double discRadius = (large ? 8.6 : 3.6) * unit;
    canvas.Fill(Sector(centre, discRadius + line), Solid(kBlack), samples);
    canvas.Fill(Sector(centre, discRadius), Solid(kWhite), samples);
    for (double spoke : {120.0, 300.0}) {
        canvas.Fill(Sector(centre, discRadius, spoke + 25, 22), Solid(kAqua), samples);
        canvas.Fill(Sector(centre, discRadius, spoke + 58, 95), Solid(kSilver), samples);
    }
    // The hub's clear ring, and the hole with the wheel's axle behind it.
    if (large) {
        canvas.Fill(Sector(centre, 4.2 * unit), Solid(kSilver), samples);
        canvas.Fill(Sector(centre, 2.0 * unit), Solid(kBlack), samples);
        canvas.Fill(Sector(centre, 1.0 * unit), Solid(kDarkGrey), samples);
    } else {
        canvas.Fill(Sector(centre, 1.5 * unit), Solid(kBlack), samples);
    }
    return {size, size, canvas.Rgba()};
}

TRgbaImage DrawDecorativePicture()
{
    constexpr int w = kPictureWidth;
    constexpr int h = kPictureHeight;
    TCanvas canvas(w, h);
    const TShape everywhere{[](TPoint) { return true; }, {0, 0, w, h}};
    canvas.Fill(everywhere,
                LinearGradient({}, {0, 0}, {0, h},
                               {{0, Rgb(6, 20, 78)}, {0.55, Rgb(18, 62, 160)}, {1, Rgb(46, 122, 220)}}),
                1);
    canvas.Fill(everywhere,
                RadialGradient({}, {w * 0.55, h * 0.45}, w * 0.9,
                               {{0, Rgb(110, 170, 255, 70)}, {1, Rgb(110, 170, 255, 0)}}),
                1);

    // Back to front; none of them reaches a corner, which stays plain sky.
    const TDiscPose discs[] = {
        {{60, 202}, 60, -22, 0.52, 60},
        {{104, 140}, 46, 35, 0.78, 20},
        {{50, 76}, 32, 8, 0.92, 110},
        {{118, 242}, 34, -30, 0.46, 150},
    };
    for (const TDiscPose& pose : discs) {
        DrawDiscShadow(canvas, pose);
        DrawDisc(canvas, pose);
    }
    // On the rims, where the bright spokes meet the sky and can be seen.
    DrawGlint(canvas, OnDisc(discs[2], 0.97, discs[2].Sheen), 14);
    DrawGlint(canvas, OnDisc(discs[1], 0.97, discs[1].Sheen + 180), 10);
    return {w, h, canvas.Rgba()};
}
