// The parameters panel: its rows, their layout, and the traffic between the
// controls, the effect's ports and the stored parameters.
#include "ui/CompositionParametersView.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <span>
#include <utility>

#include "engine/AppControllerSettings.h"
#include "shared/KestromLogger.h"

namespace ui {

namespace {

// These two ports are singled out by key: parameterRange gives them 0 to 1, and setPort sends them
// through setCompInput instead of to the patch.
constexpr char kPositionX[] = "_protocolInput_X";
constexpr char kPositionY[] = "_protocolInput_Y";

// Ports that are the effect's plumbing, not settings: the picture it gets,
// the preview switch, the media patch's sound preview and the render size.
constexpr std::array<std::string_view, 5> kNoRowPrefixes = {"_protocolInput_Image", "_protocolInput_PreviewMode",
                                                            "movieSoundPreview", "targetWidth", "targetHeight"};

// The face effects, named as the system's own composition folder holds them.
constexpr std::array<std::string_view, 8> kFaceEffects = {"Blockhead",  "Dizzy",  "Chipmunk",    "Lovestruck",
                                                          "Nose Twirl", "Bug Out", "Space Alien", "Frog"};
constexpr std::string_view kFaceEffectFolder = "/System/Library/Compositions/";

// Numbers without a maximum of their own that still get a slider.
struct FixedRange {
    std::string_view key;
    double minimum;
    double maximum;
};
constexpr std::array<FixedRange, 4> kFixedRanges = {
    {{"angle", 0, 180}, {"hue", 0, 360}, {"levels", 2, 100}, {"colorization", 0, 50}}};

// Row sizes and offsets from the row's top (y).
constexpr Rect kLabelFrame{0, 8, 150, 14};
constexpr Rect kCheckBoxFrame{-2, 6, 20, 16};
constexpr Rect kSliderFrame{0, 3, 150, 25};
constexpr Rect kNumberFieldFrame{0, 5, 150, 19};
constexpr Rect kHiddenTextFrame{0, 5, 150, 33};
constexpr Rect kColorWellFrame{0, 5, 50, 20};
constexpr Rect kImageWellFrame{0, 6, 70, 70};
constexpr Rect kRemoveImageFrame{-2, 82, 20, 16};
constexpr double kRowAdvance = 25;
// An image row takes 76 + 25 = 101 units: the picture ends at 6 + 70 = 76, the remove button below
// it at 82 + 16 = 98, and the next row starts after that.
constexpr double kImageWellAdvance = 76;
constexpr double kMediaWellGap = 7;
constexpr Point kMediaWellOrigin{74, 16};

Rect at(Rect offset, double y) { return {offset.x, y + offset.y, offset.width, offset.height}; }

bool startsWithAny(std::string_view key, std::span<const std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

bool isWordBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first letter of each blank-separated word upper case, the rest lower
// case (bytes beyond ASCII stay as they are).
std::string capitalised(std::string_view text) {
    std::string out(text);
    bool wordStart = true;
    for (char& c : out) {
        if (isWordBreak(c)) {
            wordStart = true;
            continue;
        }
        // std::toupper and std::tolower take only values an unsigned char can hold, or EOF; a
        // negative char would be undefined behaviour.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        // Any character that is not a break ends the word's start, so "3D blur" becomes "3d Blur".
        wordStart = false;
    }
    return out;
}

bool isPicture(ParameterRowKind kind) { return kind == ParameterRowKind::ImageWell || kind == ParameterRowKind::MediaWell; }

}  // namespace

// Uses the port's name, or the key when the name is empty, and adds a colon unless there is one. A
// name "clean edge" becomes "Clean Edge:", the form build compares with. The movie path keys get
// an empty label.
std::string parameterLabel(const std::string& key, const std::string& name) {
    if (key == "moviePath" || key == "moviePathRef") return {};
    if (key == "mute") return "Mute Movie:";
    if (key == "showCamera") return "Show Camera:";
    std::string text = capitalised(name.empty() ? key : name);
    if (!text.ends_with(':')) text += ':';
    return text;
}

ParameterRange parameterRange(const graph::PortInfo& info) {
    if (info.key == kPositionX || info.key == kPositionY) return {0.0, 1.0};
    ParameterRange range{info.minimum, info.maximum};
    // Both ends come from the table here, so a port "hue" without a maximum gets 0 to 360 even if
    // it has a minimum of its own. An unlisted port keeps its missing end, and build then makes it
    // a number field.
    if (!range.maximum) {
        for (const FixedRange& fixed : kFixedRanges)
            if (info.key == fixed.key) return {fixed.minimum, fixed.maximum};
    }
    return range;
}

// "/System/Library/Compositions/Frog.qtz" leaves "Frog", which is looked up with exact case. Since
// the folder ends in a slash, prefix and suffix cannot overlap, so the length taken for the name
// cannot wrap below zero.
bool isFaceEffect(std::string_view compositionPath) {
    if (!compositionPath.starts_with(kFaceEffectFolder) || !compositionPath.ends_with(".qtz")) return false;
    const std::string_view name =
        compositionPath.substr(kFaceEffectFolder.size(), compositionPath.size() - kFaceEffectFolder.size() - 4);
    return std::find(kFaceEffects.begin(), kFaceEffects.end(), name) != kFaceEffects.end();
}

// ---- Building ----

CompositionParametersView::CompositionParametersView(controller::ParametersPanelSpec spec, ParameterViews& views)
    : mSpec(std::move(spec)), mViews(views) {
    assert(mSpec.composition && mSpec.patch);
    build(mSpec.stored);
}

CompositionParametersView::~CompositionParametersView() = default;

// Walks the composition's keys and the patch's port infos in step, so the same index must mean the
// same port in both lists. A face effect gets no rows at all. Rows and remove buttons are appended
// without clearing the old ones, which is fine for the single call from the constructor but not
// for a repeated one.
void CompositionParametersView::build(const foundation::Value& storedValue) {
    mKeys = mSpec.composition->inputKeys();
    const std::vector<graph::PortInfo>& ports = mSpec.patch->inputInfos();
    const foundation::Dictionary* stored = storedValue.getDictionary();

    double y = 0;
    if (!isFaceEffect(mSpec.composition->filePath())) {
        for (std::size_t i = 0; i < mKeys.size(); ++i) {
            const std::string& key = mKeys[i];
            if (startsWithAny(key, kNoRowPrefixes) || i >= ports.size()) continue;
            const graph::PortInfo& port = ports[i];
            const std::string labelText = parameterLabel(key, port.name);
            if (labelText == "Clean Edge:") continue;

            std::unique_ptr<ParameterControl> label = mViews.makeLabel(labelText, at(kLabelFrame, y));
            std::unique_ptr<ParameterControl> control;
            ParameterRowKind kind{};
            switch (port.type) {
                case graph::PortType::Boolean:
                    kind = ParameterRowKind::CheckBox;
                    control = mViews.makeCheckBox(at(kCheckBoxFrame, y));
                    y += kRowAdvance;
                    break;
                case graph::PortType::Number:
                case graph::PortType::Index: {
                    const ParameterRange range = parameterRange(port);
                    // Checks that both ends exist, not that they are nonzero: 0 to 180 is a
                    // slider, while a port with one end missing gets a number field with the end
                    // it has.
                    if (range.minimum && range.maximum) {
                        kind = ParameterRowKind::Slider;
                        control = mViews.makeSlider(at(kSliderFrame, y), *range.minimum, *range.maximum);
                    } else {
                        kind = ParameterRowKind::NumberField;
                        control = mViews.makeNumberField(at(kNumberFieldFrame, y), range.minimum, range.maximum);
                    }
                    y += kRowAdvance;
                    break;
                }
                case graph::PortType::String:
                    if (key == "moviePath") {
                        kind = ParameterRowKind::MediaWell;
                        control = mViews.makeMediaWell();
                        // The media well brings its own size, so the row's height comes from its
                        // frame: a well 90 high moves y by 97.
                        Rect holder = control->frame();
                        holder.x = 0;
                        holder.y = 0;
                        control->setFrame(holder);
                        y += holder.height + kMediaWellGap;
                    } else {
                        // y stays as it is, so a hidden field takes no room and the next row
                        // starts at the same height.
                        kind = ParameterRowKind::HiddenTextField;
                        control = mViews.makeHiddenTextField(at(kHiddenTextFrame, y));
                    }
                    break;
                case graph::PortType::Color:
                    kind = ParameterRowKind::ColorWell;
                    control = mViews.makeColorWell(at(kColorWellFrame, y));
                    y += kRowAdvance;
                    break;
                case graph::PortType::Image:
                    kind = ParameterRowKind::ImageWell;
                    control = mViews.makeImageWell(at(kImageWellFrame, y));
                    mResetButtons.push_back(mViews.makeRemoveImageButton(at(kRemoveImageFrame, y)));
                    mResetButtons.back()->setAction([this] { removeImages(); });
                    y += kImageWellAdvance + kRowAdvance;
                    break;
                case graph::PortType::Structure: break;
            }
            if (!control) continue;  // a type without a row: its label goes too

            // The control's first value: the stored one when there is one,
            // else what the port holds now. The media well keeps its own.
            if (kind != ParameterRowKind::MediaWell) {
                const foundation::Value* storedForKey = nullptr;
                if (stored) {
                    if (const auto found = stored->find(key); found != stored->end()) storedForKey = &found->second;
                }
                control->setValue(storedForKey ? portValueFromStored(*storedForKey, port.type) : mSpec.patch->input(i));
            }

            // The action captures the index this row gets from push_back below, not a reference,
            // since mRows may move its elements as it grows.
            const std::size_t row = mRows.size();
            control->setAction([this, row] { controlAction(row); });
            mWidestLabel = std::max(mWidestLabel, label->frame().width);
            mWidestControl = std::max(mWidestControl, control->frame().width);
            // The row's tag is the port index, which runs ahead of the row index once a port is
            // skipped: with port 0 left out, port 1 is row 0.
            mRows.push_back(Row{kind, i, std::move(label), std::move(control)});
        }
    }

    // The 58 is the 34 that layOut puts between the widest label and the control column, plus 24
    // on the right. Labels up to 80 and controls up to 150 wide with three 25-unit rows give 288
    // by 101. When no row took up height, mMinSize stays as it was.
    if (y > 0) mMinSize = {mWidestLabel + mWidestControl + 58, y + 26};
    layOut();
}

// Shifts the frames that build made, so it must run once per build; a second call would push most
// rows down by another 10. Labels end on a common right edge: with a widest label of 80, one 50
// wide starts at 80 - 50 + 24 = 54 and ends at 104, 10 short of the controls at 114.
void CompositionParametersView::layOut() {
    mViews.setPanelFrame(Rect{0, 0, mMinSize.width, mMinSize.height});
    const double controlX = mWidestLabel + 34;
    for (Row& row : mRows) {
        Rect label = row.label->frame();
        label.x = mWidestLabel - label.width + 24;
        label.y += 10;
        row.label->setFrame(label);

        Rect control = row.control->frame();
        if (row.kind == ParameterRowKind::MediaWell) {
            control.x = kMediaWellOrigin.x;
            control.y = kMediaWellOrigin.y;
        } else {
            control.x = controlX;
            control.y += 10;
            if (row.kind == ParameterRowKind::Slider) {
                control.x -= 2;
                control.y -= 2;
            }
        }
        row.control->setFrame(control);
    }
    for (const std::unique_ptr<ParameterControl>& button : mResetButtons) {
        Rect frame = button->frame();
        frame.x = controlX;
        frame.y += 10;
        button->setFrame(frame);
    }
}

// Turns a stored value into what a port takes: image data is decoded as TIFF, a colour given as
// text is parsed, and everything else passes unchanged. Missing or unreadable image data gives an
// empty picture rather than a failure.
graph::PortValue CompositionParametersView::portValueFromStored(const foundation::Value& stored,
                                                                 graph::PortType type) const {
    if (type == graph::PortType::Image) {
        const foundation::Data* data = stored.getData();
        if (!data) return graph::PortValue(graph::Image());
        foundation::Result<graph::Bitmap> bitmap = controller::bitmapFromTiff(*data);
        if (!bitmap) {
            KestromLog("no picture for the stored image of %@: %@", mSpec.composition->filePath(), bitmap.message());
            return graph::PortValue(graph::Image());
        }
        return graph::PortValue(graph::Image::fromBitmap(std::move(bitmap).value()));
    }
    if (type == graph::PortType::Color && stored.isString()) return controller::colorFromText(*stored.getString());
    return stored;
}

// ---- Values ----

void CompositionParametersView::setPort(std::size_t portIndex, const graph::PortValue& value) {
    if (portIndex >= mKeys.size()) return;
    const std::string& key = mKeys[portIndex];
    if (key == kPositionX || key == kPositionY) {
        if (mSpec.setCompInput) mSpec.setCompInput(key == kPositionX ? "compInputX" : "compInputY", value.value());
        return;
    }
    if (!mSpec.patch->setInput(portIndex, value))
        KestromLog("the port %@ of %@ refused its new value", key, mSpec.composition->filePath());
}

// Carries a change made in a control: its value goes to the port, the control takes back what the
// port holds, and presetModified is told. Raising mParamsSet lets parameters() answer with values
// from then on.
void CompositionParametersView::controlAction(std::size_t row) {
    if (row >= mRows.size()) return;
    mParamsSet = true;
    Row& r = mRows[row];
    setPort(r.tag, r.control->value());
    // The control shows what the port kept (its range, its type); the
    // position ports live in the root composition and read nothing back.
    if (!mKeys[r.tag].starts_with('_')) r.control->setValue(mSpec.patch->input(r.tag));
    if (mSpec.presetModified) mSpec.presetModified(true);
}

// Empties each picture control and then runs its action, so the ports follow by the same path as a
// change made by hand.
void CompositionParametersView::removeImages() {
    for (std::size_t row = 0; row < mRows.size(); ++row) {
        if (!isPicture(mRows[row].kind)) continue;
        mRows[row].control->setValue(graph::PortValue(graph::Image()));
        controlAction(row);
    }
    if (mSpec.presetModified) mSpec.presetModified(true);
}

// Loads a stored set without reporting a modified preset. Rows whose key is missing from it keep
// their values, and a value that is not a dictionary changes no port, though mParamsSet is raised
// in either case.
void CompositionParametersView::setParameters(const foundation::Value& storedValue) {
    const foundation::Dictionary* stored = storedValue.getDictionary();
    if (stored) {
        const std::vector<graph::PortInfo>& ports = mSpec.patch->inputInfos();
        for (Row& row : mRows) {
            const std::string& key = mKeys[row.tag];
            const auto found = stored->find(key);
            if (found == stored->end()) continue;
            const int index = mSpec.patch->inputIndex(key);
            if (index < 0) continue;
            const graph::PortValue value = portValueFromStored(found->second, ports[std::size_t(index)].type);
            setPort(std::size_t(index), value);
            // The colour well shows what the port kept. The default case shows the value just
            // sent, which also suits the position ports, since setPort does not hand their values
            // to the patch.
            switch (row.kind) {
                case ParameterRowKind::MediaWell: break;
                case ParameterRowKind::ColorWell: row.control->setValue(mSpec.patch->input(std::size_t(index))); break;
                default: row.control->setValue(value); break;
            }
        }
    }
    mParamsSet = true;
}

// Answers an empty Value until a control's action or setParameters has run, so untouched defaults
// can be told from a set of values. The values are read from the patch, not from the controls.
foundation::Value CompositionParametersView::parameters(bool storedForms) const {
    if (!mParamsSet) return {};
    foundation::Dictionary result;
    for (const Row& row : mRows) {
        const std::string& key = mKeys[row.tag];
        const int index = mSpec.patch->inputIndex(key);
        if (index < 0) continue;
        const graph::PortValue value = mSpec.patch->input(std::size_t(index));
        if (value.isNull()) continue;
        if (!storedForms) {
            // Pictures have no place in a dictionary of values: they are
            // only answered in their stored form.
            if (!value.isImage()) result.emplace(key, value.value());
            continue;
        }
        const graph::PortType type = mSpec.patch->inputInfos()[std::size_t(index)].type;
        if (type == graph::PortType::Structure) continue;
        std::optional<foundation::Value> form = controller::storedForm(value, type);
        if (form) result.emplace(key, std::move(*form));
    }
    return foundation::Value(std::move(result));
}

}  // namespace ui
