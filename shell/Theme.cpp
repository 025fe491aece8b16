#include "shell/Theme.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

QColor ButtonFaceColour()
{
    return QApplication::palette().color(QPalette::Button);
}

void ApplyFormLook(QWidget* window)
{
    QFont font = QApplication::font();
    font.setFamily("Sans Serif");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    window->setFont(font);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, ButtonFaceColour());
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

void SetControlColour(QWidget* control, const QColor& colour)
{
    QPalette palette = control->palette();
    // Lists and edits paint their field with Base, combo boxes their face with Button.
    palette.setColor(QPalette::Base, colour);
    palette.setColor(QPalette::Button, colour);
    control->setPalette(palette);
    control->setAutoFillBackground(true);
}

void CentreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = window->frameGeometry().size().expandedTo(window->size());
    window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}
