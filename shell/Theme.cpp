#include "shell/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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

namespace {

// Once the window manager has put its frame around a window, its size is known.
bool Framed(const QWidget* window)
{
    return window->windowHandle() != nullptr && !window->windowHandle()->frameMargins().isNull();
}

// Centres its window again at the first move after the window manager has
// framed it, then goes.
class TFrameCentring final : public QObject {
public:
    explicit TFrameCentring(QWidget* window) : QObject(window), FWindow(window)
    {
        setObjectName("FrameCentring");
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == FWindow && (event->type() == QEvent::Move || event->type() == QEvent::Show) &&
            Framed(FWindow)) {
            FWindow->removeEventFilter(this);
            CentreOnScreen(FWindow);
            deleteLater();
        }
        return false;
    }

private:
    QWidget* FWindow;
};

}  // namespace

void CentreByFrame(QWidget* window)
{
    CentreOnScreen(window);
    if (!Framed(window) && window->findChild<TFrameCentring*>("FrameCentring", Qt::FindDirectChildrenOnly) == nullptr)
        new TFrameCentring(window);
}
