#pragma once

class QWidget;
class QColor;

// The look every window of the program shares: the button-face background and
// the small sans-serif font.
void ApplyFormLook(QWidget* window);
// The system's button-face colour.
QColor ButtonFaceColour();
// Gives a control the button-face colour (or another) as its background.
void SetControlColour(QWidget* control, const QColor& colour);
// Moves a top-level window to the middle of its screen.
void CentreOnScreen(QWidget* window);
// Moves a top-level window so that its frame, not only its client area, sits
// in the middle of its screen; again once the window manager has framed it.
void CentreByFrame(QWidget* window);
