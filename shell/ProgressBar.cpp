#include "shell/ProgressBar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>

TProgressBar::TProgressBar(QWidget* parent, int borderWidth) : QProgressBar(parent), FBorderWidth(borderWidth)
{
}

void TProgressBar::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.rect = rect().adjusted(FBorderWidth, FBorderWidth, -FBorderWidth, -FBorderWidth);
    painter.drawControl(QStyle::CE_ProgressBar, option);
}
