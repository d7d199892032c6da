// The parameters panel's Qt widgets and the panel that hosts them.
#include "uiqt/ParametersPanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QColorDialog>
#include <QDoubleValidator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/Format.h"
#include "shared/KestromLogger.h"
#include "uiqt/MediaControls.h"
#include "uiqt/ShellViews.h"

namespace uiqt {

namespace {

// The rows' small system font and the labels' light grey.
constexpr int kSmallFontPixels = 11;
const QColor kLabelColor(200, 200, 200);

// A picture larger than this on a side is not taken into an image well
// (a dropped file or a paste comes from outside).
constexpr int kMaxWellPictureSide = 4096;

// Starts from the application's font, so family and style follow it; only the height is fixed, in
// pixels and not in points.
QFont smallFont() {
    QFont font = QApplication::font();
    font.setPixelSize(kSmallFontPixels);
    return font;
}

// A colour port's value (four numbers 0..1) as a QColor, and back.
QColor qColorFromValue(const foundation::Value& value) {
    // A port may carry parts outside 0..1. They are clamped so that the QColor stays within plain
    // RGB: a red of 1.5 becomes 1.0 and one of -0.2 becomes 0.0.
    const graph::Color c = graph::colorFromValue(value);
    return QColor::fromRgbF(float(std::clamp(c.red, 0.0, 1.0)), float(std::clamp(c.green, 0.0, 1.0)),
                            float(std::clamp(c.blue, 0.0, 1.0)), float(std::clamp(c.alpha, 0.0, 1.0)));
}

// QColor keeps 16 bits a part, so a trip through a well is close but not exact: 0.5 is stored as
// 32768 of 65535 and comes back as about 0.500008.
foundation::Value valueFromQColor(const QColor& color) {
    return graph::colorValue(graph::Color{color.redF(), color.greenF(), color.blueF(), color.alphaF()});
}

// A string value as it is, anything else as its description.
std::string textOf(const foundation::Value& value) {
    // Null is told apart from other values that are not strings, so that it shows as an empty
    // field and not as a description.
    if (const std::string* text = value.getString()) return *text;
    return value.isNull() ? std::string() : value.description();
}

// The shared colour dialog and the well it now serves.
QPointer<QColorDialog> gColorPanel;
// A QPointer, so a well deleted while the dialog is still open reads as null here instead of
// leaving a dangling pointer.
QPointer<ColorWell> gColorPanelWell;
// Set by the first ColorWell made and never reset; until then maybeHideColorPanel has nothing to
// do.
bool gMadeColorWell = false;

// The first picture of a dropped or pasted image file, within the size cap.
std::optional<QImage> readPicture(const QString& path) {
    QImageReader reader(path);
    // The reader gives the dimensions without decoding the picture, so one over the cap is refused
    // before memory is spent on its pixels. One long side is enough: 5000x10 is refused, 4096x4096
    // goes on.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kMaxWellPictureSide || size.height() > kMaxWellPictureSide)) {
        KestromLog("not taking %@ into the image well: %dx%d is over %dx%d", path.toStdString(), size.width(),
                   size.height(), kMaxWellPictureSide, kMaxWellPictureSide);
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        KestromLog("not taking %@ into the image well: %@", path.toStdString(), reader.errorString().toStdString());
        return std::nullopt;
    }
    return image;
}

// ---- The controls as the panel sees them ----

// A widget of a row; the panel owns the control, the control its widget
// (deleted with it, unless Qt already deleted it with the panel widget).
template <class W>
class WidgetControl : public ui::ParameterControl {
public:
    WidgetControl(W* widget, ParametersPanelWidget* panel, bool widens) : mWidget(widget), mPanel(panel), mWidens(widens) {}
    ~WidgetControl() override { delete mWidget.data(); }
    ui::Rect frame() const override { return mFrame; }
    // The frame is kept exactly as the layout gave it, so frame() returns neither the rounded
    // pixels nor the stretched width. A widening control leaves its geometry to the panel, which
    // must know the frame to stretch it again at each resize.
    void setFrame(ui::Rect frame) override {
        mFrame = frame;
        if (!mWidget) return;
        if (mWidens && mPanel)
            mPanel->placeWidening(mWidget, toQRect(frame));
        else
            mWidget->setGeometry(toQRect(frame));
    }
    void setAction(std::function<void()> action) override { mAction = std::move(action); }

protected:
    // The derived controls call this from their widget's signal for a user's change. The action
    // takes no argument, so its receiver has to ask value() for the new state.
    void act() {
        if (mAction) mAction();
    }
    // Qt may delete the widget before the control, and the pointer then turns null. Every use in
    // the derived classes has to test it first.
    QPointer<W> mWidget;

private:
    QPointer<ParametersPanelWidget> mPanel;
    bool mWidens;
    ui::Rect mFrame;
    std::function<void()> mAction;
};

class LabelControl final : public WidgetControl<QLabel> {
public:
    using WidgetControl::WidgetControl;
    graph::PortValue value() const override {
        return mWidget ? foundation::Value(mWidget->text().toStdString()) : foundation::Value();
    }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setText(QString::fromStdString(textOf(value.value())));
    }
};

class CheckBoxControl final : public WidgetControl<QCheckBox> {
public:
    CheckBoxControl(QCheckBox* box, ParametersPanelWidget* panel) : WidgetControl(box, panel, false) {
        // Connected to clicked and not to toggled: setChecked emits toggled too, and a value set
        // by the panel would then come back as a user's action. The lambda's this stays valid
        // because the control deletes the box, and the connection with it, in its own destructor.
        QObject::connect(box, &QCheckBox::clicked, box, [this] { act(); });
    }
    graph::PortValue value() const override { return foundation::Value(mWidget && mWidget->isChecked()); }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setChecked(value.value().toBool());
    }
};

class SliderControl final : public WidgetControl<OurTransparentSlider> {
public:
    SliderControl(OurTransparentSlider* slider, ParametersPanelWidget* panel) : WidgetControl(slider, panel, true) {
        QObject::connect(slider, &OurTransparentSlider::action, slider, [this](double) { act(); });
    }
    graph::PortValue value() const override { return foundation::Value(mWidget ? mWidget->realValue() : 0.0); }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setRealValue(value.value().toReal());
    }
};

// Numbers as text in the C locale whatever the user's locale.
class NumberFieldControl final : public WidgetControl<QLineEdit> {
public:
    NumberFieldControl(QLineEdit* field, ParametersPanelWidget* panel) : WidgetControl(field, panel, true) {
        // Comes on Return or when the field loses focus, and only for text the validator accepts.
        // Typing in between sends nothing, and neither does setText, so setValue does not run the
        // action.
        QObject::connect(field, &QLineEdit::editingFinished, field, [this] { act(); });
    }
    graph::PortValue value() const override {
        if (!mWidget) return {};
        bool ok = false;
        // Text that is no number gives a null value and not zero, so an emptied field can be told
        // from a typed 0. " 0.5 " gives 0.5, "" gives null.
        const double number = QLocale::c().toDouble(mWidget->text().trimmed(), &ok);
        return ok ? foundation::Value(number) : foundation::Value();
    }
    void setValue(const graph::PortValue& value) override {
        if (!mWidget) return;
        const foundation::Value& v = value.value();
        // %g keeps six significant digits: 0.12345678 shows as 0.123457, and value() then reads
        // back that shorter number.
        mWidget->setText(v.isNull() ? QString() : QString::fromStdString(foundation::format("%g", v.toReal())));
    }
};

// The value read back is a string whatever was set: a number put in with setValue shows as its
// description and returns as that text.
class TextFieldControl final : public WidgetControl<QLineEdit> {
public:
    TextFieldControl(QLineEdit* field, ParametersPanelWidget* panel) : WidgetControl(field, panel, false) {
        QObject::connect(field, &QLineEdit::editingFinished, field, [this] { act(); });
    }
    graph::PortValue value() const override {
        return mWidget ? foundation::Value(mWidget->text().toStdString()) : foundation::Value();
    }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setText(QString::fromStdString(textOf(value.value())));
    }
};

class ColorWellControl final : public WidgetControl<ColorWell> {
public:
    ColorWellControl(ColorWell* well, ParametersPanelWidget* panel) : WidgetControl(well, panel, false) {
        // setColor does not emit changed, only chooseColor does, so a colour set through setValue
        // runs no action.
        QObject::connect(well, &ColorWell::changed, well, [this] { act(); });
    }
    graph::PortValue value() const override { return mWidget ? valueFromQColor(mWidget->color()) : foundation::Value(); }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setColor(qColorFromValue(value.value()));
    }
};

class ImageWellControl final : public WidgetControl<ImageWell> {
public:
    ImageWellControl(ImageWell* well, ParametersPanelWidget* panel) : WidgetControl(well, panel, false) {
        QObject::connect(well, &ImageWell::changed, well, [this] { act(); });
    }
    graph::PortValue value() const override {
        // Converts and copies the whole picture at every call, at its full size and not at the
        // size shown in the well.
        return graph::PortValue(mWidget ? imageFromQImage(mWidget->image()) : graph::Image());
    }
    void setValue(const graph::PortValue& value) override {
        if (mWidget) mWidget->setImage(qImageFromImage(value.image()));
    }
};

// The media row: the shared holding view, borrowed while the panel shows it
// and handed back (hidden, without a parent) before the panel widget, which
// would delete its children, goes.
class MediaHolderControl final : public ui::ParameterControl {
public:
    // The frame is taken from the holder's own size, which lets the layout learn how much room the
    // row needs. Changing the parent leaves a widget hidden, so show() has to come after
    // setParent.
    MediaHolderControl(MediaControlsWidget* holder, ParametersPanelWidget* panel) : mHolder(holder), mPanel(panel) {
        mHolder->hide();
        mHolder->setParent(panel);
        mHolder->show();
        mFrame = ui::Rect{0, 0, double(mHolder->width()), double(mHolder->height())};
    }
    ~MediaHolderControl() override {
        // Another panel may have borrowed the holder in the meantime. It is then no longer a child
        // of this panel and must stay where it is, or the new panel would lose its media row.
        if (mHolder && mHolder->parentWidget() == mPanel.data()) {
            mHolder->hide();
            mHolder->setParent(nullptr);
        }
    }
    ui::Rect frame() const override { return mFrame; }
    void setFrame(ui::Rect frame) override {
        mFrame = frame;
        // Only the position is followed, rounded to the nearest pixel; the holder keeps its own
        // width and height whatever the frame says.
        if (mHolder) mHolder->move(int(std::lround(frame.x)), int(std::lround(frame.y)));
    }
    graph::PortValue value() const override { return graph::PortValue(graph::Image()); }
    // The panel clears the well's picture ("Remove Image").
    void setValue(const graph::PortValue& value) override {
        // A value that carries a picture is ignored here; only a null one has an effect.
        if (mHolder && value.image().isNull()) mHolder->well()->view().setImage(nullptr);
    }
    // The action is dropped, so this row never reports a change through the panel, and value()
    // gives a null image.
    void setAction(std::function<void()>) override {}

private:
    QPointer<MediaControlsWidget> mHolder;
    QPointer<ParametersPanelWidget> mPanel;
    ui::Rect mFrame;
};

class ButtonControl final : public WidgetControl<QPushButton> {
public:
    ButtonControl(QPushButton* button, ParametersPanelWidget* panel) : WidgetControl(button, panel, false) {
        QObject::connect(button, &QPushButton::clicked, button, [this] { act(); });
    }
    graph::PortValue value() const override { return {}; }
    void setValue(const graph::PortValue&) override {}
};

}  // namespace

// ---- Pictures ----

QImage qImageFromImage(const graph::Image& image) {
    // A null image and one whose pixels can't be read both end as a null QImage, which
    // ImageWell::setImage shows as an empty well.
    if (image.isNull()) return {};
    foundation::Result<graph::Bitmap> pixels = image.readPixels();
    if (!pixels) return {};
    // Format_ARGB32_Premultiplied is B, G, R, A in memory on this platform.
    QImage out(pixels->width, pixels->height, QImage::Format_ARGB32_Premultiplied);
    // Copied row by row because the two row lengths may differ. With 100 pixels a row and 416
    // bytes from one source row to the next, each copy takes 400 bytes and row 2 starts at byte
    // 832.
    for (int y = 0; y < pixels->height; ++y)
        std::memcpy(out.scanLine(y), pixels->bytes.data() + std::size_t(y) * pixels->bytesPerRow,
                    std::size_t(pixels->width) * 4);
    return out;
}

graph::Image imageFromQImage(const QImage& image) {
    if (image.isNull()) return {};
    // Brings any QImage format to four premultiplied bytes a pixel, the layout that
    // qImageFromImage reads back. The copy drops row padding: 100x50 pixels make 400 bytes a row
    // and 20000 in all.
    const QImage bgra = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    graph::Bitmap bitmap;
    bitmap.width = bgra.width();
    bitmap.height = bgra.height();
    bitmap.bytesPerRow = std::size_t(bgra.width()) * 4;
    bitmap.bytes.resize(bitmap.bytesPerRow * std::size_t(bgra.height()));
    for (int y = 0; y < bgra.height(); ++y)
        std::memcpy(bitmap.bytes.data() + std::size_t(y) * bitmap.bytesPerRow, bgra.constScanLine(y),
                    bitmap.bytesPerRow);
    return graph::Image::fromBitmap(std::move(bitmap));
}

// ---- The panel widget ----

ParametersPanelWidget::ParametersPanelWidget(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

// The width the row frames were laid out for. What the panel has beyond it goes to the widening
// rows, so they must be placed again when it changes.
void ParametersPanelWidget::setLayoutWidth(int width) {
    mLayoutWidth = width;
    applyWidening();
}

// Keeps one entry a widget: a second call for the same widget replaces its frame. The stored frame
// is the layout's and not the stretched one, so widening can be worked out afresh each time.
void ParametersPanelWidget::placeWidening(QWidget* widget, QRect frame) {
    for (auto& [w, f] : mWidening) {
        if (w == widget) {
            f = frame;
            applyWidening();
            return;
        }
    }
    mWidening.emplace_back(widget, frame);
    applyWidening();
}

void ParametersPanelWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyWidening();
}

void ParametersPanelWidget::applyWidening() {
    // Laid out for 300 and now 340 wide, the panel gives each widening row 40 more on its right
    // edge, so a 100 wide field becomes 140. At 280 the extra is 0 and rows keep their laid out
    // width. Starting from the stored frame stops repeated resizes from adding up.
    const int extra = std::max(0, width() - mLayoutWidth);
    for (auto& [widget, frame] : mWidening)
        if (widget) widget->setGeometry(frame.adjusted(0, 0, extra, 0));
}

// ---- The image well ----

ImageWell::ImageWell(QWidget* parent) : QLabel(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(2);
    setAlignment(Qt::AlignCenter);
    setScaledContents(false);
    setAcceptDrops(true);
    // Key events go to the widget with the focus, so Paste works only after a click has given it
    // to the well.
    setFocusPolicy(Qt::ClickFocus);
}

void ImageWell::setImage(const QImage& image) {
    // The full picture is kept apart from the scaled pixmap on show, so scaling for display costs
    // the value no detail.
    mImage = image;
    if (image.isNull()) {
        clear();
        return;
    }
    // The room inside the sunken frame, as it is at this moment; makeImageWell therefore sets the
    // frame before a picture can arrive. An 800x400 picture in a room of 100x100 is shown as
    // 100x50.
    const QSize inside = contentsRect().size();
    setPixmap(QPixmap::fromImage(image.scaled(inside, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// The way in for a picture the user drops or pastes: unlike setImage it emits changed, which runs
// the control's action.
void ImageWell::takeImage(const QImage& image) {
    setImage(image);
    emit changed();
}

void ImageWell::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    // Qt delivers the drop only if the drag was accepted here, so this test has to admit the same
    // data as dropEvent. Of several files just the first counts, and it must be a local one.
    if (mime->hasImage() || (mime->hasUrls() && !mime->urls().isEmpty() && mime->urls().first().isLocalFile()))
        event->acceptProposedAction();
}

void ImageWell::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    // A drag can offer both pixels and a file; the pixels win. They are already decoded, so their
    // size is checked on the image itself and not through readPicture.
    if (mime->hasImage()) {
        const QImage image = qvariant_cast<QImage>(mime->imageData());
        if (image.width() <= kMaxWellPictureSide && image.height() <= kMaxWellPictureSide) takeImage(image);
    } else if (mime->hasUrls() && !mime->urls().isEmpty() && mime->urls().first().isLocalFile()) {
        if (std::optional<QImage> image = readPicture(mime->urls().first().toLocalFile())) takeImage(*image);
    }
    event->acceptProposedAction();
}

void ImageWell::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        const QImage image = QApplication::clipboard()->image();
        // An empty clipboard, or one without a picture, leaves the well as it is instead of
        // clearing it. The key counts as handled either way.
        if (!image.isNull() && image.width() <= kMaxWellPictureSide && image.height() <= kMaxWellPictureSide)
            takeImage(image);
        return;
    }
    QLabel::keyPressEvent(event);
}

void ImageWell::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QLabel::mousePressEvent(event);
}

// ---- The colour well ----

ColorWell::ColorWell(QWidget* parent) : QPushButton(parent) {
    gMadeColorWell = true;
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QPushButton::clicked, this, [this] {
        if (!gColorPanel) {
            // Made at the first click and without a parent, since wells of different panels share
            // it. It has no buttons: each colour picked takes effect at once, and closing only
            // hides the dialog for the next use.
            gColorPanel = new QColorDialog();
            gColorPanel->setOption(QColorDialog::ShowAlphaChannel);
            gColorPanel->setOption(QColorDialog::NoButtons);
            gColorPanel->setAttribute(Qt::WA_DeleteOnClose, false);
        }
        // The order matters. Dropping this well's old connection first keeps repeated clicks from
        // stacking handlers and keeps setCurrentColor below from counting as the user's choice.
        // The served well is switched before the colour is loaded, so the well served before
        // ignores that signal.
        gColorPanel->disconnect(this);
        gColorPanelWell = this;
        gColorPanel->setCurrentColor(mColor);
        connect(gColorPanel, &QColorDialog::currentColorChanged, this, [this](const QColor& c) {
            // Wells clicked earlier stay connected to the dialog, so each must check that it is
            // the one now served; otherwise one choice would recolour them all.
            if (gColorPanelWell == this) chooseColor(c);
        });
        gColorPanel->show();
        gColorPanel->raise();
    });
}

void ColorWell::setColor(const QColor& color) {
    mColor = color;
    update();
}

void ColorWell::chooseColor(const QColor& color) {
    setColor(color);
    emit changed();
}

void ColorWell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The half pixel puts the one-pixel outline on whole pixels. In a 40x20 well the outline is
    // 37x17 and the colour inside it 32x12. A colour with alpha lets the dark backing show
    // through.
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    painter.setPen(QPen(QColor(255, 255, 255, 120), 1.0));
    painter.setBrush(QColor(0, 0, 0, 80));
    painter.drawRect(r);
    painter.fillRect(r.adjusted(2.5, 2.5, -2.5, -2.5), mColor);
}

// The dialog is a window of its own and would stay open after the panel with its well has gone.
void maybeHideColorPanel() {
    if (gMadeColorWell && gColorPanel) gColorPanel->hide();
}

// ---- The views ----

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeLabel(const std::string& text, ui::Rect frame) {
    auto* label = new QLabel(QString::fromStdString(text), mPanel);
    label->setFont(smallFont());
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kLabelColor);
    label->setPalette(palette);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    // The caller's width is replaced by that of the text plus 4 pixels, so text 57 wide gives 61.
    // The font must be set before this, as the measure depends on it.
    frame.width = label->fontMetrics().horizontalAdvance(label->text()) + 4;
    auto control = std::make_unique<LabelControl>(label, mPanel, false);
    control->setFrame(frame);
    // A child added to a parent that is already visible stays hidden until it is shown itself.
    label->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeCheckBox(ui::Rect frame) {
    auto* box = new QCheckBox(mPanel);
    box->setFont(smallFont());
    // Taken after the font is set, because the hint depends on it. Of the caller's frame only x
    // and y survive; the layout can read the fitted size from frame().
    const QSize fitted = box->sizeHint();
    frame.width = fitted.width();
    frame.height = fitted.height();
    auto control = std::make_unique<CheckBoxControl>(box, mPanel);
    control->setFrame(frame);
    box->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeSlider(ui::Rect frame, double minimum, double maximum) {
    auto* slider = new OurTransparentSlider(Qt::Horizontal, mPanel);
    slider->setRealRange(minimum, maximum);
    slider->setTickPosition(QSlider::NoTicks);
    auto control = std::make_unique<SliderControl>(slider, mPanel);
    control->setFrame(frame);
    slider->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeNumberField(ui::Rect frame, std::optional<double> minimum,
                                                                       std::optional<double> maximum) {
    auto* field = new QLineEdit(mPanel);
    field->setFont(smallFont());
    auto* validator = new QDoubleValidator(field);
    // Must match the locale NumberFieldControl reads and writes. With a user's locale that has a
    // decimal comma, the field would refuse the "0.5" that setValue puts in.
    validator->setLocale(QLocale::c());
    validator->setNotation(QDoubleValidator::StandardNotation);
    // A bound that isn't given stays infinite, the validator's default.
    if (minimum) validator->setBottom(*minimum);
    if (maximum) validator->setTop(*maximum);
    field->setValidator(validator);
    auto control = std::make_unique<NumberFieldControl>(field, mPanel);
    control->setFrame(frame);
    field->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeHiddenTextField(ui::Rect frame) {
    auto* field = new QLineEdit(mPanel);
    auto control = std::make_unique<TextFieldControl>(field, mPanel);
    control->setFrame(frame);
    // Hidden explicitly, so showing the panel does not bring it up; its text can still be set and
    // read through the control.
    field->hide();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeColorWell(ui::Rect frame) {
    auto* well = new ColorWell(mPanel);
    auto control = std::make_unique<ColorWellControl>(well, mPanel);
    control->setFrame(frame);
    well->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeImageWell(ui::Rect frame) {
    auto* well = new ImageWell(mPanel);
    auto control = std::make_unique<ImageWellControl>(well, mPanel);
    control->setFrame(frame);
    well->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeRemoveImageButton(ui::Rect frame) {
    auto* button = new QPushButton(QStringLiteral("Remove Image"), mPanel);
    button->setFont(smallFont());
    // Inside a dialog a push button is otherwise a candidate for Return, and ending an edit in a
    // field could press this one.
    button->setAutoDefault(false);
    const QSize fitted = button->sizeHint();
    frame.width = fitted.width();
    frame.height = fitted.height();
    auto control = std::make_unique<ButtonControl>(button, mPanel);
    control->setFrame(frame);
    button->show();
    return control;
}

std::unique_ptr<ui::ParameterControl> QtParameterViews::makeMediaWell() {
    // The source may have no holder function, or the function may return null; both lead to the
    // plain well below. shown is called only once the holder sits in the panel.
    if (MediaControlsWidget* holder = mMedia.holder ? mMedia.holder() : nullptr; holder && mPanel) {
        auto control = std::make_unique<MediaHolderControl>(holder, mPanel);
        if (mMedia.shown) mMedia.shown();
        return control;
    }
    // Without media sharing a plain well holds its place.
    auto* well = new ImageWell(mPanel);
    auto control = std::make_unique<ImageWellControl>(well, mPanel);
    control->setFrame(ui::Rect{0, 0, 160, 100});
    well->show();
    return control;
}

void QtParameterViews::setPanelFrame(ui::Rect frame) {
    if (!mPanel) return;
    // Set before the geometry, whose resize event runs applyWidening. Going from 300 to 400 with
    // the old width still in place would stretch the rows by 100. The minimum size lets a window
    // widen the panel but not squeeze it below its layout.
    mPanel->setLayoutWidth(int(std::lround(frame.width)));
    mPanel->setMinimumSize(int(std::lround(frame.width)), int(std::lround(frame.height)));
    mPanel->setGeometry(toQRect(frame));
}

void QtParameterViews::removeFromSuperview() {
    // Hides only; the widget is deleted by QtParametersPanel's destructor.
    if (mPanel) mPanel->hide();
}

// ---- The panel ----

QtParametersPanel::QtParametersPanel(controller::ParametersPanelSpec spec, const std::function<void(QWidget*)>& show,
                                     MediaRowSource media)
    : mWidget(new ParametersPanelWidget()),
      mViews(std::make_unique<QtParameterViews>(mWidget, std::move(media))),
      mView(std::make_unique<ui::CompositionParametersView>(std::move(spec), *mViews)) {
    // An effect without rows gets no place in the window.
    if (show && mView->minimumSize() != controller::Size{}) show(mWidget);
}

QtParametersPanel::~QtParametersPanel() {
    // The rows' widgets go first, then the panel widget (which the window
    // only borrowed).
    mView.reset();
    // Null if a window that took the widget as its child has already deleted it, and the delete
    // then does nothing.
    delete mWidget.data();
}

}  // namespace uiqt
