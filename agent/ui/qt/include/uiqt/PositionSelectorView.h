// The pan, tilt and zoom navigator's Qt view: it gives the navigator's
// model (ui::PositionSelector) its size, the mouse in the model's
// bottom-left coordinates and its paints, and shows the model's drawing
// picture (the zoom thumbnail with the box), letterboxed when the model
// says so. Main thread; the model outlives the view.
#pragma once

#include <QWidget>

namespace ui {
class PositionSelector;
}

namespace uiqt {

class PositionSelectorView final : public QWidget {
public:
    // Fills parent (the settings window's navigator area).
    PositionSelectorView(ui::PositionSelector& model, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ui::PositionSelector& mModel;
};

}  // namespace uiqt
