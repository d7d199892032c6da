// The hint beside the tray item: a small floating window showing the
// "message" picture, which points at the item, the first few times the
// settings window goes into the tray.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/WindowParts.h"

class QPropertyAnimation;

namespace uiqt {

// ui::HintWindowView on a frameless, translucent tool window that stays on
// top and never takes the keyboard focus. It starts fully transparent;
// fadeTo animates its opacity over a short time. Where it rests and how it
// bobs is the status menu's logic (setOrigin); a click (mouse release) is
// reported to the click callback, which fades it and gives the focus back
// to the client application. Owned by the status menu's owner.
class PointyArrowWindow : public ui::HintWindowView {
public:
    // The size when the picture is missing.
    static constexpr int kDefaultWidth = 108;
    static constexpr int kDefaultHeight = 39;
    // The length of a fade.
    static constexpr int kFadeMs = 250;

    PointyArrowWindow();
    ~PointyArrowWindow() override;

    double width() const override;
    double height() const override;
    void setOrigin(ui::Point topLeft) override;
    void orderFront() override;
    void fadeTo(double alpha) override;
    void hide() override;

    // Runs inside the widget's own event handler: it must not drop this
    // window (the status menu closes it later, from its timer).
    void setClickCallback(std::function<void()> callback);
    // Whether a fade is under way.
    bool isFading() const;
    QWidget& widget();
    const QWidget& widget() const;

private:
    class HintWidget;
    std::unique_ptr<HintWidget> mWidget;
    QPointer<QPropertyAnimation> mFade;  // a child of the widget
};

}  // namespace uiqt
