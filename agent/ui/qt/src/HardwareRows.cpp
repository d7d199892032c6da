// The hardware rows' widgets and the rows view they sit in.
#include "uiqt/HardwareRows.h"

#include <QLabel>
#include <QToolButton>
#include <utility>

#include "uiqt/ShellViews.h"

namespace uiqt {

namespace {

// The switch reads as its state: the automatic mode, or the locked one
// (highlighted, as the slider it frees).
constexpr const char* kAutomaticStyle =
    "QToolButton { color: #e9ebf0; background: rgba(255,255,255,24); border: 1px solid rgba(255,255,255,46);"
    " border-radius: 5px; font-size: 10px; padding: 0; }";
constexpr const char* kLockedStyle =
    "QToolButton { color: #1b1d22; background: rgba(233,235,240,220); border: 1px solid rgba(255,255,255,120);"
    " border-radius: 5px; font-size: 10px; padding: 0; }";

// Draws one row's controls for the row controller.
class RowAdapter final : public ui::ToggleSliderRowView {
public:
    explicit RowAdapter(ToggleSliderRow* row) : mRow(row) {}

    void setLabel(const std::string& text) override {
        if (mRow) mRow->label()->setText(QString::fromStdString(text));
    }
    // An absent row reads as an empty label; the other getters likewise fall back to false or 0.
    std::string label() const override { return mRow ? mRow->label()->text().toStdString() : std::string(); }
    void setSliderHidden(bool hidden) override {
        if (mRow) mRow->slider()->setVisible(!hidden);
    }
    void setSliderEnabled(bool enabled) override {
        if (mRow) mRow->slider()->setEnabled(enabled);
    }
    bool sliderEnabled() const override { return mRow && mRow->slider()->isEnabled(); }
    void setSliderValue(float value) override {
        if (mRow) mRow->slider()->setRealValue(double(value));
    }
    float sliderValue() const override { return mRow ? float(mRow->slider()->realValue()) : 0.0f; }
    void setSwitchState(int state) override {
        if (!mRow) return;
        // setChecked emits toggled. Blocking it keeps a state set by the controller from looking
        // like a change made by hand.
        const QSignalBlocker quiet(mRow->toggleSwitch());
        // Only 1 checks the switch: any other state, such as -1, unchecks it and reads back as 0.
        mRow->toggleSwitch()->setChecked(state == 1);
    }
    int switchState() const override { return mRow && mRow->toggleSwitch()->isChecked() ? 1 : 0; }
    void setSwitchImage(const std::string& name) override {
        if (mRow) mRow->setSwitchImage(name);
    }
    ui::Rect bounds() const override {
        return {0, 0, double(ToggleSliderRow::kWidth), double(ToggleSliderRow::kHeight)};
    }
    void setOrigin(ui::Point origin) override {
        if (mRow) mRow->move(int(origin.x), int(origin.y));
    }
    void setActions(std::function<void(bool)> slider, std::function<void()> lockButton) override {
        if (!mRow) return;
        // The row is the context of both connections, so they end with it. Each call adds
        // connections and replaces none: calling this twice on one row would run both sets of
        // actions.
        QObject::connect(mRow, &ToggleSliderRow::sliderMoved, mRow, [slider = std::move(slider)] { slider(false); });
        QObject::connect(mRow, &ToggleSliderRow::switchFlipped, mRow, std::move(lockButton));
    }

private:
    // Guarded, because the row belongs to its rows widget, which the host can delete while this
    // adapter is still held. The setters then do nothing.
    QPointer<ToggleSliderRow> mRow;
};

}  // namespace

ToggleSliderRow::ToggleSliderRow(QWidget* parent) : QWidget(parent) {
    resize(kWidth, kHeight);
    mLabel = new QLabel(this);
    mLabel->setGeometry(0, 7, 84, 18);
    mLabel->setStyleSheet(QStringLiteral("QLabel { color: #e9ebf0; font-size: 11px; }"));
    mSwitch = new QToolButton(this);
    mSwitch->setCheckable(true);
    // In a new row, checked goes with the "Auto" look set at the end of this constructor and with
    // the disabled slider.
    mSwitch->setChecked(true);
    mSwitch->setFocusPolicy(Qt::NoFocus);
    mSwitch->setGeometry(86, 6, 44, 20);
    mSlider = new OurTransparentSlider(Qt::Horizontal, this);
    mSlider->setFocusPolicy(Qt::NoFocus);
    mSlider->setRealRange(0.0, 1.0);
    // Label 0 to 84, switch 86 to 130, slider from 134 to the row's right edge: the three do not
    // overlap.
    mSlider->setGeometry(134, 4, kWidth - 134, 24);
    // The row starts automatic: the slider is the camera's until locked.
    mSlider->setEnabled(false);
    connect(mSlider, &OurTransparentSlider::action, this, [this] { emit sliderMoved(); });
    // clicked comes from the user's clicks, not from setChecked, so a state set in code reports no
    // flip.
    connect(mSwitch, &QToolButton::clicked, this, [this] { emit switchFlipped(); });
    setSwitchImage("off");
}

// "on" gives the highlighted "Manual" look and any other name gives "Auto". The name is kept, but
// no picture is loaded for it.
void ToggleSliderRow::setSwitchImage(const std::string& name) {
    mImage = name;
    const bool locked = name == "on";
    mSwitch->setText(locked ? QStringLiteral("Manual") : QStringLiteral("Auto"));
    mSwitch->setStyleSheet(QString::fromLatin1(locked ? kLockedStyle : kAutomaticStyle));
}

HardwareRowsHost::HardwareRowsHost(std::function<void(QWidget*)> place) : mPlace(std::move(place)) {}

HardwareRowsHost::~HardwareRowsHost() {
    delete mBuilding.data();
    delete mCurrent.data();
}

std::unique_ptr<ui::ToggleSliderRowView> HardwareRowsHost::makeRow() {
    // The first row of a set creates the parentless widget that collects it, and later rows join
    // it. That widget owns the rows; the returned adapter only points at one.
    if (!mBuilding) mBuilding = new QWidget;
    return std::make_unique<RowAdapter>(new ToggleSliderRow(mBuilding));
}

void HardwareRowsHost::showRows(ui::HardwareParametersView* view) {
    // The old rows are kept aside until the new ones are placed, so the place callback can let go
    // of them while they still exist.
    QPointer<QWidget> old = mCurrent;
    mCurrent = nullptr;
    if (view && mBuilding) {
        const ui::Rect size = view->minimumSize();
        mBuilding->resize(int(size.width), int(size.height));
        // The settings window's paneGeometry() prefers the minimum height to the current one, so
        // the rows' needed height has to be set here.
        mBuilding->setMinimumHeight(int(size.height));
        mCurrent = mBuilding;
        // Cleared, so that the next makeRow starts a fresh set and does not add to the rows on
        // show.
        mBuilding = nullptr;
    } else {
        // With no view, rows already made are dropped and the callback below receives null.
        delete mBuilding.data();
    }
    if (mPlace) mPlace(mCurrent);
    delete old.data();
}

}  // namespace uiqt
