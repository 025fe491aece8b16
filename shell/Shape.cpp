#include "shell/Shape.h"

#include <QPainter>

TShape::TShape(QWidget* parent) : QWidget(parent)
{
}

void TShape::SetBrushColour(const QColor& colour)
{
    if (colour == FBrush)
        return;
    FBrush = colour;
    update();
}

void TShape::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(FBrush);
    const int side = std::min(width(), height());
    painter.drawEllipse(QRect((width() - side) / 2, (height() - side) / 2, side, side));
}
