// The current effect's parameters panel on Qt: the toolkit-free panel
// (ui::CompositionParametersView) built on Qt widgets inside one panel
// widget, which the settings window places below the effects pane. Sliders
// and number fields widen with the panel.
//
// The row widgets: a slider (OurTransparentSlider), a number field (a line
// edit with a validator, numbers in the C locale), a check box, a colour well
// (a button showing its colour that opens the shared colour dialog), an image
// well (a framed label that takes dropped image files and pasted pictures),
// the "Remove Image" button, a hidden text field, and for the media patch the
// media controls' holding view (MediaControls.h), taken into the panel while
// it shows and given back when it goes (a placeholder well without one).
//
// Owner: the agent controller (as its parameters-panel link); the panel
// widget lives as long as the panel (the window only borrows it). Thread
// rules: main thread (the GUI thread) only.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "graph/Image.h"
#include "ui/CompositionParametersView.h"

namespace uiqt {

// The widget the rows live in: as wide as its container makes it, as tall
// as the panel's minimum height.
class ParametersPanelWidget : public QWidget {
    Q_OBJECT
public:
    explicit ParametersPanelWidget(QWidget* parent = nullptr);
    // The width the rows were laid out for; wider, the widening rows grow
    // by the difference.
    void setLayoutWidth(int width);
    // Places a row widget that widens with the panel at its frame for the
    // layout width.
    void placeWidening(QWidget* widget, QRect frame);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyWidening();

    int mLayoutWidth = 0;
    std::vector<std::pair<QPointer<QWidget>, QRect>> mWidening;
};

// The image well: a framed picture that takes a dropped image file or a
// pasted picture (the user's change runs the action).
class ImageWell : public QLabel {
    Q_OBJECT
public:
    explicit ImageWell(QWidget* parent = nullptr);
    const QImage& image() const { return mImage; }
    void setImage(const QImage& image);
    // A picture the user gave (drop or paste): shown, then the action runs.
    void takeImage(const QImage& image);

signals:
    void changed();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage mImage;
};

// Pictures between the graph and Qt: 8-bit BGRA premultiplied both ways.
QImage qImageFromImage(const graph::Image& image);
graph::Image imageFromQImage(const QImage& image);

class MediaControlsWidget;

// The media row: the process's one holding view of the media controls, and
// what runs when a panel shows it (the recent-media menu is rebuilt). Empty
// holder: a placeholder well.
struct MediaRowSource {
    std::function<MediaControlsWidget*()> holder;
    std::function<void()> shown;
};

// Qt's row widgets for the toolkit-free panel, made inside a panel widget.
class QtParameterViews final : public ui::ParameterViews {
public:
    explicit QtParameterViews(ParametersPanelWidget* panel, MediaRowSource media = {})
        : mPanel(panel), mMedia(std::move(media)) {}
    std::unique_ptr<ui::ParameterControl> makeLabel(const std::string& text, ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeCheckBox(ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeSlider(ui::Rect frame, double minimum, double maximum) override;
    std::unique_ptr<ui::ParameterControl> makeNumberField(ui::Rect frame, std::optional<double> minimum,
                                                          std::optional<double> maximum) override;
    std::unique_ptr<ui::ParameterControl> makeHiddenTextField(ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeColorWell(ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeImageWell(ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeRemoveImageButton(ui::Rect frame) override;
    std::unique_ptr<ui::ParameterControl> makeMediaWell() override;
    void setPanelFrame(ui::Rect frame) override;
    void removeFromSuperview() override;

private:
    QPointer<ParametersPanelWidget> mPanel;
    MediaRowSource mMedia;
};

// The colour well: a button filled with its colour; a click opens the shared
// colour dialog on it, whose choices become the well's colour.
class ColorWell : public QPushButton {
    Q_OBJECT
public:
    explicit ColorWell(QWidget* parent = nullptr);
    QColor color() const { return mColor; }
    void setColor(const QColor& color);
    // A colour the user chose: shown, then the action runs.
    void chooseColor(const QColor& color);

signals:
    void changed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor mColor{Qt::black};
};

// The colour wells' shared colour dialog is ordered out (the settings window
// does this when it hides); nothing when no colour well was ever made.
void maybeHideColorPanel();

class QtParametersPanel final : public controller::ParametersPanel {
public:
    // show: hands the panel widget to the window (null: none yet); media:
    // the media row's holding view.
    QtParametersPanel(controller::ParametersPanelSpec spec, const std::function<void(QWidget*)>& show,
                      MediaRowSource media = {});
    ~QtParametersPanel() override;

    ParametersPanelWidget* widget() const { return mWidget; }
    ui::CompositionParametersView& view() { return *mView; }

    controller::Size minimumSize() const override { return mView->minimumSize(); }
    const std::string& compositionID() const override { return mView->compositionID(); }
    void setCompositionID(const std::string& path) override { mView->setCompositionID(path); }
    void setParameters(const foundation::Value& stored) override { mView->setParameters(stored); }
    foundation::Value parameters(bool storedForms) const override { return mView->parameters(storedForms); }
    void remove() override { mView->remove(); }

private:
    QPointer<ParametersPanelWidget> mWidget;  // owned; null once Qt deleted it with a parent
    std::unique_ptr<QtParameterViews> mViews;
    std::unique_ptr<ui::CompositionParametersView> mView;
};

}  // namespace uiqt
