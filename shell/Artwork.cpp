#include "shell/Artwork.h"

#include <QConicalGradient>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

#include <cmath>
#include <numbers>

namespace {

// The icon keeps to the old sixteen-colour palette: greys plus one accent,
// every pixel fully on or off, so it looks hand-pixelled at 32 and 16.
const QColor kBlack(0, 0, 0);
const QColor kDarkGrey(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kWhite(255, 255, 255);
const QColor kAqua(0, 255, 255);

QPointF Polar(QPointF centre, qreal radius, qreal angle)
{
    return centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
}

// tipShare and rootShare: how much of the pitch a tooth takes at its tip and
// at its root; a narrower tip makes the teeth read as teeth, not blocks.
QPolygonF GearOutline(QPointF centre, int teeth, qreal rootRadius, qreal tipRadius, qreal tipShare, qreal rootShare)
{
    const qreal pitch = 2 * std::numbers::pi / teeth;
    const qreal rootHalf = pitch * rootShare / 2;
    const qreal tipHalf = pitch * tipShare / 2;
    QPolygonF polygon;
    for (int i = 0; i < teeth; ++i) {
        const qreal angle = i * pitch - std::numbers::pi / 2;
        polygon << Polar(centre, rootRadius, angle - rootHalf) << Polar(centre, tipRadius, angle - tipHalf)
                << Polar(centre, tipRadius, angle + tipHalf) << Polar(centre, rootRadius, angle + rootHalf);
    }
    return polygon;
}

bool Covered(const QImage& mask, int x, int y)
{
    return x >= 0 && y >= 0 && x < mask.width() && y < mask.height() && qAlpha(mask.pixel(x, y)) != 0;
}

// Clears pixels that hang on to the shape by one side only: where a slanted
// edge meets a tooth's tip they show up as stray dots.
void TrimSpurs(QImage& mask)
{
    const QImage source = mask.copy();
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) {
            const int sides = Covered(source, x - 1, y) + Covered(source, x + 1, y) + Covered(source, x, y - 1)
                              + Covered(source, x, y + 1);
            if (Covered(source, x, y) && sides < 2)
                mask.setPixelColor(x, y, Qt::transparent);
        }
    }
}

// Paints the shape in mask the way raised parts of old icons were drawn: a
// black edge, white just inside it towards the top left, dark grey towards the
// bottom right. Painting the bevel from a mask keeps it one pixel wide
// whatever the shape.
void PaintRaised(QImage& image, const QImage& mask, const QColor& face, bool bevel)
{
    auto edge = [&](int x, int y) {
        return Covered(mask, x, y) && !(Covered(mask, x - 1, y) && Covered(mask, x + 1, y)
                                        && Covered(mask, x, y - 1) && Covered(mask, x, y + 1));
    };
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) {
            if (!Covered(mask, x, y))
                continue;
            QColor colour = face;
            if (edge(x, y))
                colour = kBlack;
            else if (bevel && (edge(x - 1, y) || edge(x, y - 1)))
                colour = kWhite;
            else if (bevel && (edge(x + 1, y) || edge(x, y + 1)))
                colour = kDarkGrey;
            image.setPixelColor(x, y, colour);
        }
    }
}

// The icon at one size. The 16-pixel version is drawn for its size, not
// shrunk: fewer, bolder teeth and no bevel, which would leave no face.
QImage IconImage(int size)
{
    const bool large = size >= 32;
    const QPointF centre(size / 2.0, size / 2.0);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);

    QImage gearMask(size, size, QImage::Format_ARGB32);
    gearMask.fill(Qt::transparent);
    {
        QPainter painter(&gearMask);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kBlack);
        if (large)
            painter.drawPolygon(GearOutline(centre, 10, 12.3, 15.95, 0.44, 0.6));
        else
            painter.drawPolygon(GearOutline(centre, 8, 6.2, 8.0, 0.36, 0.5));
    }
    TrimSpurs(gearMask);
    PaintRaised(image, gearMask, kSilver, large);

    // Circles are set pixel by pixel around the centre: small aliased
    // ellipses come out square-ish and lopsided.
    auto disc = [&](qreal radius, const QColor& colour, qreal fromDegrees = 0, qreal spanDegrees = 360) {
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QPointF d = QPointF(x + 0.5, y + 0.5) - centre;
                if (std::hypot(d.x(), d.y()) > radius)
                    continue;
                // Counter-clockwise from three o'clock, as QPainter counts.
                const qreal angle = std::fmod(std::atan2(-d.y(), d.x()) * 180 / std::numbers::pi - fromDegrees + 720, 360);
                if (angle < spanDegrees)
                    image.setPixelColor(x, y, colour);
            }
        }
    };

    // The disc, ringed in black so it stands off the silver wheel: white where
    // it catches the light, silver where it does not, the accent between them
    // standing for the colours an optical disc throws.
    const qreal discRadius = large ? 8.6 : 3.6;
    disc(discRadius + 1.0, kBlack);
    disc(discRadius, kWhite);
    for (qreal spoke : {120.0, 300.0}) {
        disc(discRadius, kAqua, spoke + 25, 22);
        disc(discRadius, kSilver, spoke + 58, 95);
    }
    // The hub's clear ring, and the hole with the wheel's axle behind it.
    if (large) {
        disc(4.2, kSilver);
        disc(2.0, kBlack);
        disc(1.0, kDarkGrey);
    } else {
        disc(1.5, kBlack);
    }
    return image;
}

// Where a disc lies in the picture and how it is seen.
struct TDiscPose {
    QPointF Centre;
    qreal Radius;
    qreal Turn;    // degrees: direction of the disc's long axis on screen
    qreal Squash;  // short axis over long axis: how far it is tilted away
    qreal Sheen;   // degrees, on the disc: where the reflected light falls
};

QPainterPath Annulus(qreal outer, qreal inner)
{
    QPainterPath path;  // the default odd-even fill leaves the inner circle open
    path.addEllipse(QPointF(0, 0), outer, outer);
    path.addEllipse(QPointF(0, 0), inner, inner);
    return path;
}

// Puts the painter in the disc's own frame: origin at its centre, the disc a
// circle of pose.Radius. The tilt is a squash across the long axis.
void EnterDisc(QPainter& painter, const TDiscPose& pose, QPointF offset = {})
{
    painter.translate(pose.Centre + offset);
    painter.rotate(pose.Turn);
    painter.scale(1, pose.Squash);
}

void DrawDiscShadow(QPainter& painter, const TDiscPose& pose)
{
    const qreal r = pose.Radius;
    // A few widening, faint layers stand in for a blur.
    for (int layer = 0; layer < 4; ++layer) {
        painter.save();
        EnterDisc(painter, pose, QPointF(3 + layer, 5 + layer));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 8, 40, 34));
        painter.drawPath(Annulus(r + layer, r * 0.15 - layer));
        painter.restore();
    }
}

void DrawDisc(QPainter& painter, const TDiscPose& pose)
{
    const qreal r = pose.Radius;
    const qreal dataInner = r * 0.36;
    const qreal clearInner = r * 0.25;
    const qreal hole = r * 0.15;
    painter.save();
    EnterDisc(painter, pose);
    painter.setPen(Qt::NoPen);

    // Light diffracted by the tracks: two opposite bright spokes fringed with
    // colour, silver in between.
    QConicalGradient sheen(0, 0, pose.Sheen);
    const QColor silver(196, 202, 214);
    const QColor dim(150, 158, 176);
    const QColor stops[] = {
        QColor(255, 255, 255), QColor(180, 236, 255), QColor(214, 190, 255), QColor(255, 196, 222),
        QColor(255, 238, 176), QColor(206, 246, 200),
    };
    for (qreal base : {0.0, 0.5}) {
        sheen.setColorAt(base, QColor(250, 252, 255));
        for (int i = 0; i < 6; ++i)
            sheen.setColorAt(base + 0.025 + i * 0.022, stops[i]);
        sheen.setColorAt(base + 0.2, silver);
        sheen.setColorAt(base + 0.34, dim);
        sheen.setColorAt(base + 0.47, silver);
    }
    sheen.setColorAt(1.0, QColor(250, 252, 255));
    painter.setBrush(sheen);
    painter.drawPath(Annulus(r, dataInner));

    // Daylight from the top left over the whole face.
    QLinearGradient light(-r, -r, r, r);
    light.setColorAt(0, QColor(255, 255, 255, 90));
    light.setColorAt(0.5, QColor(255, 255, 255, 0));
    light.setColorAt(1, QColor(0, 10, 50, 70));
    painter.setBrush(light);
    painter.drawPath(Annulus(r, dataInner));

    // Track bands and the rim. Width 0 keeps the lines one pixel however
    // far the frame is squashed.
    QPen line(QColor(), 0);
    painter.setBrush(Qt::NoBrush);
    for (qreal f : {0.47, 0.6, 0.74, 0.88}) {
        line.setColor(QColor(40, 50, 80, 36));
        painter.setPen(line);
        painter.drawEllipse(QPointF(0, 0), r * f, r * f);
        line.setColor(QColor(255, 255, 255, 50));
        painter.setPen(line);
        painter.drawEllipse(QPointF(0, 0), r * f - 1, r * f - 1);
    }
    line.setColor(QColor(70, 80, 108));
    painter.setPen(line);
    painter.drawEllipse(QPointF(0, 0), r, r);
    line.setColor(QColor(255, 255, 255, 140));
    painter.setPen(line);
    painter.drawEllipse(QPointF(0, 0), r - 1.5, r - 1.5);

    // The clear plastic near the hub lets the background through, tinted.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(220, 232, 255, 70));
    painter.drawPath(Annulus(dataInner, clearInner));
    painter.setBrush(QColor(232, 238, 250, 150));
    painter.drawPath(Annulus(clearInner, hole));
    line.setColor(QColor(255, 255, 255, 170));
    painter.setPen(line);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(0, 0), dataInner, dataInner);
    line.setColor(QColor(60, 70, 100, 150));
    painter.setPen(line);
    painter.drawEllipse(QPointF(0, 0), hole, hole);
    painter.restore();
}

// Where a point of the disc, at a share of its radius and an angle counted as
// the sheen is, lands on screen.
QPointF OnDisc(const TDiscPose& pose, qreal share, qreal degrees)
{
    const qreal angle = degrees * std::numbers::pi / 180;
    QTransform frame;
    frame.translate(pose.Centre.x(), pose.Centre.y());
    frame.rotate(pose.Turn);
    frame.scale(1, pose.Squash);
    // The conical gradient counts counter-clockwise on screen, against y.
    return frame.map(QPointF(share * pose.Radius * std::cos(angle), -share * pose.Radius * std::sin(angle)));
}

// A four-pointed glint where the light is strongest.
void DrawGlint(QPainter& painter, QPointF at, qreal size)
{
    painter.save();
    painter.translate(at);
    QRadialGradient glow(QPointF(0, 0), size * 0.45);
    glow.setColorAt(0, QColor(255, 255, 255, 230));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(0, 0), size * 0.45, size * 0.45);
    for (int turn = 0; turn < 2; ++turn) {
        QLinearGradient ray(-size, 0, size, 0);
        ray.setColorAt(0, QColor(255, 255, 255, 0));
        ray.setColorAt(0.5, QColor(255, 255, 255, 240));
        ray.setColorAt(1, QColor(255, 255, 255, 0));
        painter.setBrush(ray);
        QPolygonF spike;
        spike << QPointF(-size, 0) << QPointF(0, -0.9) << QPointF(size, 0) << QPointF(0, 0.9);
        painter.drawPolygon(spike);
        painter.rotate(90);
    }
    painter.restore();
}

} // namespace

QIcon ProgramIcon()
{
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(IconImage(32)));
    icon.addPixmap(QPixmap::fromImage(IconImage(16)));
    return icon;
}

QPixmap DecorativePicture()
{
    constexpr int kWidth = 162;
    constexpr int kHeight = 276;
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(6, 20, 78));
    sky.setColorAt(0.55, QColor(18, 62, 160));
    sky.setColorAt(1, QColor(46, 122, 220));
    painter.fillRect(image.rect(), sky);
    QRadialGradient glow(QPointF(kWidth * 0.55, kHeight * 0.45), kWidth * 0.9);
    glow.setColorAt(0, QColor(110, 170, 255, 70));
    glow.setColorAt(1, QColor(110, 170, 255, 0));
    painter.fillRect(image.rect(), glow);

    // Back to front; none of them reaches a corner, which stays plain sky.
    const TDiscPose discs[] = {
        {{60, 202}, 60, -22, 0.52, 60},
        {{104, 140}, 46, 35, 0.78, 20},
        {{50, 76}, 32, 8, 0.92, 110},
        {{118, 242}, 34, -30, 0.46, 150},
    };
    for (const TDiscPose& pose : discs) {
        DrawDiscShadow(painter, pose);
        DrawDisc(painter, pose);
    }
    // On the rims, where the bright spokes meet the sky and can be seen.
    DrawGlint(painter, OnDisc(discs[2], 0.97, discs[2].Sheen), 14);
    DrawGlint(painter, OnDisc(discs[1], 0.97, discs[1].Sheen + 180), 10);
    painter.end();
    return QPixmap::fromImage(image);
}
