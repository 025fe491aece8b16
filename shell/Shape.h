#pragma once

#include <QColor>
#include <QWidget>

// A filled circle without an outline, as large as fits the control and centred in it.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent = nullptr);

    QColor BrushColour() const { return FBrush; }
    void SetBrushColour(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor FBrush = QColor(0x00, 0x80, 0x00);
};
