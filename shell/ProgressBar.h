#pragma once

#include <QProgressBar>

// A progress bar drawn inside a border of the window's background, as wide as
// the form gives it.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressBar(QWidget* parent = nullptr, int borderWidth = 0);

    int BorderWidth() const { return FBorderWidth; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int FBorderWidth;
};
