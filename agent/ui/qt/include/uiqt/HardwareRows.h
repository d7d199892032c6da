// The camera's hardware rows on Qt's widgets: a row (label, automatic
// switch, slider) that draws a ui::LVToggleSliderViewController's controls,
// and the rows view that holds the rows of one ui::HardwareParametersView
// and goes into the settings window below the adjustments.
//
// Owner: HardwareRowsHost, kept by the agent's display; the rows view it
// hands to the window is the window's child but is deleted by the host when
// the next one replaces it. Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/HardwareParametersView.h"

class QLabel;
class QToolButton;

namespace uiqt {

class OurTransparentSlider;

// One row, 212 by 30: the width leaves 24 points on each side in the window.
class ToggleSliderRow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 212;
    static constexpr int kHeight = 30;

    explicit ToggleSliderRow(QWidget* parent = nullptr);

    QLabel* label() const { return mLabel; }
    QToolButton* toggleSwitch() const { return mSwitch; }
    OurTransparentSlider* slider() const { return mSlider; }
    // "on" (locked) or "off" (automatic).
    const std::string& switchImage() const { return mImage; }
    void setSwitchImage(const std::string& name);

signals:
    void sliderMoved();
    void switchFlipped();

private:
    QLabel* mLabel;
    QToolButton* mSwitch;
    OurTransparentSlider* mSlider;
    std::string mImage;
};

// Makes the rows of the view being built and hands each finished rows view
// to the window.
class HardwareRowsHost {
public:
    // place: puts the rows view into the window (null: none) and lays the
    // window out again.
    explicit HardwareRowsHost(std::function<void(QWidget* rows)> place);
    ~HardwareRowsHost();
    HardwareRowsHost(const HardwareRowsHost&) = delete;
    HardwareRowsHost& operator=(const HardwareRowsHost&) = delete;

    // A new row in the rows view being built.
    std::unique_ptr<ui::ToggleSliderRowView> makeRow();
    // The view is built: its rows view, sized to its minimum, replaces the
    // window's; null takes the window's away.
    void showRows(ui::HardwareParametersView* view);
    // The rows view in the window, or null.
    QWidget* current() const { return mCurrent; }

private:
    std::function<void(QWidget*)> mPlace;
    QPointer<QWidget> mBuilding;
    QPointer<QWidget> mCurrent;
};

}  // namespace uiqt
