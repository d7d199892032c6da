// ClickThroughImageView: a picture of the help app's panel that takes no
// click of its own: a press on it goes to the panel below, which is moved
// by its background, so the panel can be dragged by its pictures.
// Owner: its parent widget. Thread rules: main thread (GUI thread).
#pragma once

#include <QPixmap>
#include <QWidget>

namespace helpqt {

class ClickThroughImageView : public QWidget {
    Q_OBJECT
public:
    explicit ClickThroughImageView(QWidget* parent = nullptr);
    void setImage(const QPixmap& image);
    const QPixmap& image() const { return mImage; }
    // Always: the first click already counts (it passes to the panel).
    bool acceptsFirstMouse() const { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap mImage;
};

}  // namespace helpqt
