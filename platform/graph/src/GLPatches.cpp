// The engine's patches that draw: clear, billboard, sprite, GLSL filter and
// blend.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "BuiltinPatches.h"
#include "GLUtil.h"
#include "SettingsReader.h"
#include "foundation/Format.h"

namespace graph {

namespace {

using detail::ownTexture;
using foundation::Error;
using foundation::format;
using foundation::Result;

// The "inputBlending" of the billboards and sprites: 0 replaces, 2 adds,
// anything else draws over (premultiplied colour).
void setBlending(std::int64_t mode) {
    switch (mode) {
        case 0: glDisable(GL_BLEND); break;
        case 2:
            glEnable(GL_BLEND);
            glBlendFunc(GL_ONE, GL_ONE);
            break;
        default:
            glEnable(GL_BLEND);
            glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
}

// Where the quad (-w/2, -h/2)-(w/2, h/2) lands in the viewport under the
// current matrices: its corner (-w/2, -h/2) and its two edges from there,
// in window pixels. None when the matrices are not affine.
struct Placement {
    double ox, oy;  // the corner
    double ux, uy;  // along the width
    double vx, vy;  // along the height
    std::array<GLint, 4> viewport;
};
std::optional<Placement> placed(double w, double h) {
    GLdouble projection[16], modelView[16];
    Placement p{};
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetDoublev(GL_MODELVIEW_MATRIX, modelView);
    glGetIntegerv(GL_VIEWPORT, p.viewport.data());
    bool affine = true;
    auto window = [&](double x, double y, double out[2]) {
        double eye[4], clip[4];
        for (int r = 0; r < 4; ++r) eye[r] = modelView[r] * x + modelView[4 + r] * y + modelView[12 + r];
        for (int r = 0; r < 4; ++r)
            clip[r] = projection[r] * eye[0] + projection[4 + r] * eye[1] + projection[8 + r] * eye[2] +
                      projection[12 + r] * eye[3];
        if (std::abs(clip[3] - 1) > 1e-9) affine = false;
        if (clip[3] == 0) return;
        out[0] = p.viewport[0] + (clip[0] / clip[3] + 1) * p.viewport[2] / 2;
        out[1] = p.viewport[1] + (clip[1] / clip[3] + 1) * p.viewport[3] / 2;
    };
    double o[2]{}, a[2]{}, b[2]{};
    window(-w / 2, -h / 2, o);
    window(w / 2, -h / 2, a);
    window(-w / 2, h / 2, b);
    if (!affine) return std::nullopt;
    p.ox = o[0], p.oy = o[1];
    p.ux = a[0] - o[0], p.uy = a[1] - o[1];
    p.vx = b[0] - o[0], p.vy = b[1] - o[1];
    return p;
}

// Whether the placed quad covers iw x ih whole pixels of the viewport,
// one image pixel on each.
bool aligned(const Placement& p, int iw, int ih) {
    constexpr double e = 1e-3;
    auto whole = [](double v) { return std::abs(v - std::round(v)) < e; };
    auto is = [](double v, double want) { return std::abs(std::abs(v) - want) < e; };
    // Edges along the axes, one image pixel per framebuffer pixel.
    const bool straight = std::abs(p.uy) < e && std::abs(p.vx) < e && is(p.ux, iw) && is(p.vy, ih);
    const bool turned = std::abs(p.ux) < e && std::abs(p.vy) < e && is(p.uy, iw) && is(p.vx, ih);
    return (straight || turned) && whole(p.ox) && whole(p.oy);
}

// The image pixels (x, y, width, height) that the viewport shows of the
// placed quad, with a margin for the filtered reads between them; a zoomed
// picture then computes only what is seen. None: the whole image.
std::optional<std::array<int, 4>> visibleRegion(const Placement& p, int iw, int ih) {
    const double det = p.ux * p.vy - p.uy * p.vx;
    if (!std::isfinite(det) || std::abs(det) < 1e-9) return std::nullopt;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    const double vx[2] = {double(p.viewport[0]), double(p.viewport[0]) + p.viewport[2]};
    const double vy[2] = {double(p.viewport[1]), double(p.viewport[1]) + p.viewport[3]};
    for (double cx : vx)
        for (double cy : vy) {
            // The viewport's corner in image pixels.
            const double dx = cx - p.ox, dy = cy - p.oy;
            const double s = (dx * p.vy - dy * p.vx) / det * iw, t = (p.ux * dy - p.uy * dx) / det * ih;
            x0 = std::min(x0, s), x1 = std::max(x1, s);
            y0 = std::min(y0, t), y1 = std::max(y1, t);
        }
    constexpr double kMargin = 2;  // a filtered read takes the next pixel too
    const double left = std::clamp(std::floor(x0) - kMargin, 0.0, double(iw));
    const double right = std::clamp(std::ceil(x1) + kMargin, 0.0, double(iw));
    const double bottom = std::clamp(std::floor(y0) - kMargin, 0.0, double(ih));
    const double top = std::clamp(std::ceil(y1) + kMargin, 0.0, double(ih));
    if (!std::isfinite(left + right + bottom + top)) return std::nullopt;
    return std::array<int, 4>{int(left), int(bottom), int(right - left), int(top - bottom)};
}

// Whether the placed quad covers iw x ih whole pixels upright: its image
// rows go up the framebuffer and its columns to the right, unturned and
// unmirrored, so that an unflipped texture's pixels land as they lie.
bool upright(const Placement& p, int iw, int ih) {
    return aligned(p, iw, ih) && p.ux > 0 && p.vy > 0;
}

// Copies an unflipped texture's pixels into the bound draw framebuffer at
// (x, y) with a framebuffer blit, which a software renderer does as a plain
// copy of memory, far cheaper than drawing them. read: the framebuffer to
// read the texture through (made at first use). The read binding is put back.
bool blitTexture(gl::GLContext& context, gl::Framebuffer& read, const TextureRef& t, int x, int y) {
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    if (!read) read = gl::Framebuffer::generate(context);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, read.name());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, detail::glTarget(t.target), t.name, 0);
    const bool complete = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete)
        glBlitFramebuffer(0, 0, t.width, t.height, x, y, x + t.width, y + t.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, detail::glTarget(t.target), 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previous));
    return complete;
}

// Sets a texture to unfiltered reads; answers its own filters (minifying,
// magnifying) for restoreFilters. The texture is bound to the active unit.
std::array<GLint, 2> setNearest(const TextureRef& t) {
    const GLenum target = detail::glTarget(t.target);
    std::array<GLint, 2> filters{GL_LINEAR, GL_LINEAR};
    glBindTexture(target, t.name);
    glGetTexParameteriv(target, GL_TEXTURE_MIN_FILTER, &filters[0]);
    glGetTexParameteriv(target, GL_TEXTURE_MAG_FILTER, &filters[1]);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return filters;
}

void restoreFilters(const TextureRef& t, const std::array<GLint, 2>& filters) {
    const GLenum target = detail::glTarget(t.target);
    glBindTexture(target, t.name);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filters[0]);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filters[1]);
    glBindTexture(target, 0);
}

// Clears the bound framebuffer's colour.
class ClearPatch final : public Patch {
public:
    ClearPatch() : Patch(ExecutionMode::Consumer) {
        mColor = *addInputPort(port("inputColor", PortType::Color, colorValue({0, 0, 0, 1})));
    }
    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        Color c = mColor->colorValue();
        glClearColor(GLfloat(c.red * c.alpha), GLfloat(c.green * c.alpha), GLfloat(c.blue * c.alpha),
                     GLfloat(c.alpha));
        // The colour only: the engine draws with the depth test off, so no
        // patch reads or writes depth, and clearing it would cost a software
        // renderer a pass over memory each frame.
        glClear(GL_COLOR_BUFFER_BIT);
        return true;
    }

private:
    InputPort* mColor;
};

// Draws an image (or, for a sprite without one, its colour) as a quad in
// the composition's units under the current model-view matrix: centred on
// (inputX, inputY), inputWidth wide, turned by inputRotation degrees about
// its centre. A billboard's height follows the image's aspect; a sprite has
// its own. Blending: 0 replaces, 1 lays the image over (premultiplied alpha),
// 2 adds.
class QuadPatch final : public Patch {
public:
    explicit QuadPatch(bool sprite) : Patch(ExecutionMode::Consumer), mSprite(sprite) {
        mImage = *addInputPort(port("inputImage", PortType::Image));
        mX = *addInputPort(port("inputX", PortType::Number, 0.0));
        mY = *addInputPort(port("inputY", PortType::Number, 0.0));
        mWidth = *addInputPort(port("inputWidth", PortType::Number, 2.0));
        if (sprite) mHeight = *addInputPort(port("inputHeight", PortType::Number, 2.0));
        mRotation = *addInputPort(port("inputRotation", PortType::Number, 0.0));
        mColor = *addInputPort(port("inputColor", PortType::Color, colorValue({1, 1, 1, 1})));
        mBlending = *addInputPort(port("inputBlending", PortType::Index, 1, 0.0, 2.0));
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        const Image& image = mImage->imageValue();
        std::optional<TextureRef> texture;
        if (!image.isNull()) {
            texture = image.texture(context);
            if (!texture) return true;  // an upload that failed shows nothing
        } else if (!mSprite) {
            return true;
        }
        double w = mWidth->numberValue();
        double h = mSprite ? mHeight->numberValue()
                           : (image.width() > 0 ? w * image.height() / image.width() : 0);
        glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT);
        setBlending(mBlending->indexValue());
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glTranslated(mX->numberValue(), mY->numberValue(), 0);
        glRotated(mRotation->numberValue(), 0, 0, 1);
        const std::optional<Placement> placement = texture ? placed(w, h) : std::nullopt;
        const bool oneToOne = placement && aligned(*placement, texture->width, texture->height);
        if (!(oneToOne && copied(context, *texture, *placement))) {
            // One to one, the pixels are read at their centres, where an
            // unfiltered read gives the same colour for less work.
            std::optional<std::array<GLint, 2>> filters;
            if (oneToOne) filters = setNearest(*texture);
            detail::drawQuad(texture ? &*texture : nullptr, GLfloat(-w / 2), GLfloat(-h / 2), GLfloat(w / 2),
                             GLfloat(h / 2), mColor->colorValue());
            if (filters) restoreFilters(*texture, *filters);
        }
        glPopMatrix();
        glPopAttrib();
        return true;
    }

private:
    // The image copied as it is into the framebuffer, where that gives what
    // drawing it would: it replaces what lies beneath (blending 0), in white
    // (no tint), upright and unflipped, within the viewport and the scissor
    // box or with those tests off, and stored as it is sampled.
    bool copied(ExecutionContext& context, const TextureRef& t, const Placement& p) {
        const Color c = mColor->colorValue();
        if (mBlending->indexValue() != 0 || c.red != 1 || c.green != 1 || c.blue != 1 || c.alpha != 1) return false;
        if (t.flipped || t.swizzled || !upright(p, t.width, t.height) || !context.glContext()) return false;
        const int x = int(std::lround(p.ox)), y = int(std::lround(p.oy));
        const auto& v = p.viewport;
        if (x < v[0] || y < v[1] || x + t.width > v[0] + v[2] || y + t.height > v[1] + v[3]) return false;
        if (glIsEnabled(GL_SCISSOR_TEST) || glIsEnabled(GL_COLOR_LOGIC_OP)) return false;
        GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        if (!(mask[0] && mask[1] && mask[2] && mask[3])) return false;
        return blitTexture(*context.glContext(), mReadFramebuffer, t, x, y);
    }

    bool mSprite;
    InputPort* mImage;
    InputPort* mX;
    InputPort* mY;
    InputPort* mWidth;
    InputPort* mHeight = nullptr;
    InputPort* mRotation;
    InputPort* mColor;
    InputPort* mBlending;
    gl::Framebuffer mReadFramebuffer;  // reads an image for a copy
};

// Which of a program's images it reads unfiltered: none; those as large as
// its output, whose pixels it reads one to one at their centres; or all of
// them (a program drawn one to one into the framebuffer).
enum class Unfiltered { None, OutputSized, All };

bool readsUnfiltered(Unfiltered unfiltered, const TextureRef& t, int w, int h) {
    return unfiltered == Unfiltered::All ||
           (unfiltered == Unfiltered::OutputSized && t.width == w && t.height == h);
}

// A GLSL fragment program run over an output image. Each declared input is
// a uniform of the same name; Image inputs are samplers (sampler2DRect or
// sampler2D, the image is brought to the kind the program declares), and
// gl_TexCoord[n] holds the n-th image's coordinates of the pixel being
// computed (in pixels for a rectangle sampler, 0 to 1 for a 2D one), with
// the picture upright. Uniforms "outputSize" and "<image key>Size" (vec2,
// pixels) are set when the program declares them. The output is
// outputWidth x outputHeight pixels, or the first image's size when those are 0.
// Setting "variants": an array of {"define": NAME, "when": {input key: number
// or Boolean, ...}}. Each is the program compiled once more with NAME defined
// (as 1, right after its #version line), run instead of the program while
// every input named in "when" holds its value; the first that matches wins.
// So a program can leave out, by #ifdef, the work that its inputs' current
// values make idle, which a software renderer would otherwise do anyway.
// A variant {"passThrough": image input key, "when": {...}} instead gives
// that input's image itself as the output, with no pass at all, for values
// at which the program changes nothing; it applies only while the output
// has that image's size (otherwise the next match, or the program, runs).
// Setting "nearestWhenAligned": the program reads its images (true) or the
// image inputs named (an array of keys) only at pixel centres and
// whole-pixel offsets from them, so such an image as large as the output is
// read unfiltered: the same colours, and far cheaper in a software renderer
// than filtered reads.
class FilterPatch : public Patch {
public:
    FilterPatch() : Patch(ExecutionMode::Processor) {
        mOutputWidth = *addInputPort(port("outputWidth", PortType::Index, 0));
        mOutputHeight = *addInputPort(port("outputHeight", PortType::Index, 0));
        mOutput = *addOutputPort(port("outputImage", PortType::Image));
    }

    Result<void> setup(const foundation::Dictionary& given, SetupContext& context) override {
        foundation::Dictionary settings = given;
        if (auto it = settings.find("nearestWhenAligned"); it != settings.end()) {
            // true: every image; an array: the image inputs it names.
            const foundation::Value& v = it->second;
            const std::string wrong =
                "the setting \"nearestWhenAligned\" must be a Boolean or an array of image input keys";
            if (v.type() == foundation::Value::Type::Bool) {
                mNearestWhenAligned = v.toBool();
            } else if (v.type() == foundation::Value::Type::Array) {
                for (const foundation::Value& key : *v.getArray()) {
                    const std::string* name = key.getString();
                    if (!name) return Error{wrong};
                    mNearestImages.push_back(*name);
                }
                mNearestWhenAligned = !mNearestImages.empty();
            } else {
                return Error{wrong};
            }
            settings.erase(it);
        }
        if (auto it = settings.find("variants"); it != settings.end()) {
            auto read = readVariants(it->second);
            if (!read) return read.error();
            settings.erase(it);
        }
        SettingsReader reader(settings);
        auto file = reader.string("fragmentFile");
        if (!file) return file.error();
        auto inline_ = reader.string("fragmentSource");
        if (!inline_) return inline_.error();
        auto inputs = reader.portList("inputs");
        if (!inputs) return inputs.error();
        if (auto ok = reader.finish(); !ok) return ok;
        if (file->has_value() == inline_->has_value())
            return Error{"give the fragment program as either \"fragmentFile\" or \"fragmentSource\""};
        if (inline_->has_value()) return configure(**inline_, "the fragment program", *inputs, context);

        // The program lies next to the composition (or below it), never elsewhere.
        std::filesystem::path relative(**file);
        bool outside = relative.empty() || relative.is_absolute();
        for (const auto& part : relative) outside = outside || part == "..";
        if (outside)
            return Error{format("the fragment program \"%s\" must be a path below the composition's folder",
                                **file)};
        if (context.compositionPath().empty())
            return Error{format("the fragment program \"%s\" needs a composition file to lie next to", **file)};
        std::string path = (std::filesystem::path(context.compositionFolder()) / relative).string();
        std::ifstream in(path, std::ios::binary);
        if (!in) return Error{format("cannot read the fragment program %s", path)};
        std::stringstream text;
        text << in.rdbuf();
        return configure(text.str(), format("the fragment program %s", path), *inputs, context);
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        int w = int(mOutputWidth->indexValue()), h = int(mOutputHeight->indexValue());
        if (w <= 0 || h <= 0) {
            if (const Image* first = firstImage()) {
                w = first->width();
                h = first->height();
            }
        }
        if (w <= 0 || h <= 0 || !context.glContext()) {
            mOutput->setValue(Image());
            return true;
        }
        if (const Program* chosen = chosenProgram(w, h); chosen->passThrough) {
            mOutput->setValue(chosen->passThrough->imageValue());
            return true;
        }

        std::vector<Image> keep;  // converted copies live to the end of the draw
        std::vector<TextureRef> textures = imageTextures(context, keep);

        std::optional<Image> out =
            renderImage(context, textures, w, h, mNearestWhenAligned ? Unfiltered::OutputSized : Unfiltered::None);
        if (!out) return false;
        mOutput->setValue(*out);
        return true;
    }

protected:
    // For the patches that draw their program into the bound framebuffer:
    // the declared inputs and the program, without the output image (and
    // so without pass-through variants).
    explicit FilterPatch(ExecutionMode mode) : Patch(mode), mPassThroughAllowed(false) {}

    bool nearestWhenAligned() const { return mNearestWhenAligned; }

    // The first image input's image, if one holds an image.
    const Image* firstImage() const {
        for (const Uniform& u : mUniforms)
            if (u.port->info().type == PortType::Image && !u.port->imageValue().isNull())
                return &u.port->imageValue();
        return nullptr;
    }

    // Textures of the image inputs, in the kind each sampler wants (a
    // transparent pixel for an input without an image); copies made for
    // that are held in keep.
    std::vector<TextureRef> imageTextures(const ExecutionContext& context, std::vector<Image>& keep) {
        std::vector<TextureRef> textures;
        keep.reserve(mUniforms.size());
        for (const Uniform& u : mUniforms) {
            if (u.port->info().type != PortType::Image) continue;
            TextureTarget want = u.glType == GL_SAMPLER_2D ? TextureTarget::Texture2D : TextureTarget::Rectangle;
            const Image& image = u.port->imageValue();
            std::optional<TextureRef> t;
            if (!image.isNull()) t = image.texture(context, want);
            if (t && t->target != want) {
                keep.push_back(detail::convertImage(context, *t, want, mConvertTarget, mConvertPool));
                t = ownTexture(keep.back());
            }
            if (!t) {
                keep.push_back(emptyImage(context, want));
                t = ownTexture(keep.back());
            }
            textures.push_back(t.value_or(TextureRef{}));
        }
        return textures;
    }

    // The program run over a new w x h image (null: the image or its
    // framebuffer could not be made).
    // region: only those pixels (x, y, width, height) are computed; the rest
    // of the image is undefined. None: all of them.
    std::optional<Image> renderImage(const ExecutionContext& context, const std::vector<TextureRef>& textures, int w,
                                     int h, Unfiltered unfiltered,
                                     const std::optional<std::array<int, 4>>& region = {}) {
        Image out = mPool.acquire(context, w, h, TextureTarget::Rectangle);
        auto target = ownTexture(out);
        if (!target) return std::nullopt;
        detail::FramebufferScope framebuffer;
        if (!mTarget.bind(*context.glContext(), *target, false)) return std::nullopt;
        detail::MatrixScope matrices;
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 1, 0, 1, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT | GL_SCISSOR_BIT);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        if (region) {
            glEnable(GL_SCISSOR_TEST);
            glScissor((*region)[0], (*region)[1], (*region)[2], (*region)[3]);
        } else {
            glDisable(GL_SCISSOR_TEST);
        }
        runProgram(textures, w, h, 0, 0, 1, 1, unfiltered);
        glPopAttrib();
        return out;
    }

    // Runs the program over the quad (x0, y0)-(x1, y1) in the current
    // matrices, "outputSize" being w x h: sets the uniforms, binds the
    // textures and gives each image its upright coordinates across the quad.
    // unfiltered: which images are read without filtering (their sampling
    // is put back afterwards).
    void runProgram(const std::vector<TextureRef>& textures, int w, int h, GLfloat x0, GLfloat y0, GLfloat x1,
                    GLfloat y1, Unfiltered unfiltered) {
        const Program& program = *chosenProgram(w, h, false);
        glUseProgram(program.program.name());
        // The images' own filters, where they are read unfiltered.
        std::vector<std::optional<std::array<GLint, 2>>> saved(textures.size());
        std::size_t unit = 0;
        for (std::size_t i = 0; i < mUniforms.size(); ++i) {
            const Uniform& u = mUniforms[i];
            const GLint location = program.locations[i], sizeLocation = program.sizeLocations[i];
            if (location < 0 && sizeLocation < 0 && u.port->info().type != PortType::Image) continue;
            switch (u.port->info().type) {
                case PortType::Boolean: glUniform1i(location, u.port->boolValue() ? 1 : 0); break;
                case PortType::Index:
                case PortType::Number:
                    if (u.glType == GL_FLOAT) glUniform1f(location, GLfloat(u.port->numberValue()));
                    else glUniform1i(location, GLint(u.port->indexValue()));
                    break;
                case PortType::Color: {
                    Color c = u.port->colorValue();
                    if (u.glType == GL_FLOAT_VEC3)
                        glUniform3f(location, GLfloat(c.red), GLfloat(c.green), GLfloat(c.blue));
                    else
                        glUniform4f(location, GLfloat(c.red), GLfloat(c.green), GLfloat(c.blue), GLfloat(c.alpha));
                    break;
                }
                case PortType::Image: {
                    const TextureRef& t = textures[unit];
                    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
                    glBindTexture(detail::glTarget(t.target), t.name);
                    if (readsUnfiltered(unfiltered, t, w, h) &&
                        (mNearestImages.empty() ||
                         std::find(mNearestImages.begin(), mNearestImages.end(), u.port->key()) != mNearestImages.end()))
                        saved[unit] = setNearest(t);
                    if (location >= 0) glUniform1i(location, GLint(unit));
                    if (sizeLocation >= 0) glUniform2f(sizeLocation, GLfloat(t.width), GLfloat(t.height));
                    ++unit;
                    break;
                }
                default: break;
            }
        }
        if (program.outputSizeLocation >= 0) glUniform2f(program.outputSizeLocation, GLfloat(w), GLfloat(h));

        std::vector<std::array<std::array<GLfloat, 2>, 4>> coords;
        for (const TextureRef& t : textures) coords.push_back(detail::uprightCoordinates(t));
        const GLfloat unitCorners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        const GLfloat corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        glBegin(GL_QUADS);
        for (int i = 0; i < 4; ++i) {
            // Without images, unit 0 carries 0..1 across the output.
            if (coords.empty()) glMultiTexCoord2f(GL_TEXTURE0, unitCorners[i][0], unitCorners[i][1]);
            for (std::size_t k = 0; k < coords.size(); ++k)
                glMultiTexCoord2f(GLenum(GL_TEXTURE0 + k), coords[k][std::size_t(i)][0], coords[k][std::size_t(i)][1]);
            glVertex2f(corners[i][0], corners[i][1]);
        }
        glEnd();

        glUseProgram(0);
        for (std::size_t k = textures.size(); k-- > 0;) {
            glActiveTexture(GLenum(GL_TEXTURE0 + k));
            if (saved[k]) restoreFilters(textures[k], *saved[k]);
            glBindTexture(detail::glTarget(textures[k].target), 0);
        }
        glActiveTexture(GL_TEXTURE0);
    }

    Result<void> configure(const std::string& source, const std::string& sourceName,
                           const std::vector<PortInfo>& inputs, SetupContext& context) {
        for (const PortInfo& info : inputs) {
            if (info.type == PortType::String || info.type == PortType::Structure)
                return Error{format("input \"%s\": a %s cannot be a uniform", info.key, portTypeName(info.type))};
            auto added = addInputPort(info);
            if (!added) return added.error();
            mUniforms.push_back(Uniform{*added});
        }
        if (!context.glContext()) return Error{"a GLSL filter needs a GL context"};
        auto compiled = detail::compileFragmentProgram(*context.glContext(), source, sourceName);
        if (!compiled) return compiled.error();
        mPrograms.clear();
        mPrograms.emplace_back();
        mPrograms[0].program = std::move(*compiled);
        const GLuint main = mPrograms[0].program.name();

        std::map<std::string, GLenum> types;
        GLint count = 0;
        glGetProgramiv(main, GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            char name[256];
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(main, GLuint(i), sizeof name, nullptr, &size, &type, name);
            types[name] = type;
        }
        for (Uniform& u : mUniforms) {
            const std::string& key = u.port->key();
            auto it = types.find(key);
            if (it == types.end()) continue;  // not used by the program
            u.glType = it->second;
            PortType t = u.port->info().type;
            bool fits = (t == PortType::Boolean && (u.glType == GL_BOOL || u.glType == GL_INT)) ||
                        ((t == PortType::Number || t == PortType::Index) &&
                         (u.glType == GL_FLOAT || u.glType == GL_INT)) ||
                        (t == PortType::Color && (u.glType == GL_FLOAT_VEC4 || u.glType == GL_FLOAT_VEC3)) ||
                        (t == PortType::Image && (u.glType == GL_SAMPLER_2D || u.glType == GL_SAMPLER_2D_RECT));
            if (!fits)
                return Error{format("%s: the uniform \"%s\" does not fit a %s input", sourceName, key,
                                    portTypeName(t))};
        }
        for (const std::string& key : mNearestImages) {
            const bool image = std::any_of(mUniforms.begin(), mUniforms.end(), [&](const Uniform& u) {
                return u.port->key() == key && u.port->info().type == PortType::Image;
            });
            if (!image) return Error{format("\"nearestWhenAligned\": \"%s\" is not an image input of the program", key)};
        }
        for (const VariantSetting& v : mVariantSettings) {
            Program variant;
            const std::string& name = v.passThrough.empty() ? v.define : v.passThrough;
            for (const auto& [key, value] : v.when) {
                InputPort* port = nullptr;
                for (const Uniform& u : mUniforms)
                    if (u.port->key() == key) port = u.port;
                if (!port || (port->info().type != PortType::Number && port->info().type != PortType::Index &&
                              port->info().type != PortType::Boolean))
                    return Error{format("variant %s: \"%s\" is not a Number, Index or Boolean input of the program",
                                        name, key)};
                variant.when.emplace_back(port, value);
            }
            if (!v.passThrough.empty()) {
                if (!mPassThroughAllowed)
                    return Error{format("variant %s: a pass-through has no place in a patch that draws", name)};
                for (const Uniform& u : mUniforms)
                    if (u.port->key() == v.passThrough && u.port->info().type == PortType::Image)
                        variant.passThrough = u.port;
                if (!variant.passThrough)
                    return Error{format("variant %s: \"passThrough\" must name an Image input of the program", name)};
                mPrograms.push_back(std::move(variant));
                continue;
            }
            auto made = detail::compileFragmentProgram(*context.glContext(), withDefine(source, v.define),
                                                       format("%s with %s defined", sourceName, v.define));
            if (!made) return made.error();
            variant.program = std::move(*made);
            mPrograms.push_back(std::move(variant));
        }
        for (Program& p : mPrograms) {
            if (p.passThrough) continue;
            for (const Uniform& u : mUniforms) {
                const std::string& key = u.port->key();
                p.locations.push_back(glGetUniformLocation(p.program.name(), key.c_str()));
                p.sizeLocations.push_back(glGetUniformLocation(p.program.name(), (key + "Size").c_str()));
            }
            p.outputSizeLocation = glGetUniformLocation(p.program.name(), "outputSize");
        }
        return {};
    }

private:
    struct Uniform {
        InputPort* port;
        GLenum glType = 0;  // 0: the program does not use it
    };
    // A compiled program, its uniforms' locations (by mUniforms' order) and
    // the input values it stands for (none: the program as written).
    struct Program {
        detail::ShaderProgram program;
        std::vector<GLint> locations;
        std::vector<GLint> sizeLocations;
        GLint outputSizeLocation = -1;
        std::vector<std::pair<InputPort*, double>> when;
        InputPort* passThrough = nullptr;  // a pass-through variant's image input (no program)
    };
    struct VariantSetting {
        std::string define;
        std::string passThrough;
        std::vector<std::pair<std::string, double>> when;
    };

    Result<void> readVariants(const foundation::Value& value) {
        if (value.type() != foundation::Value::Type::Array) return wrongType("\"variants\"", value, "an array");
        for (const foundation::Value& entry : *value.getArray()) {
            if (entry.type() != foundation::Value::Type::Dictionary)
                return wrongType("a variant", entry, "a dictionary");
            const foundation::Dictionary& d = *entry.getDictionary();
            VariantSetting v;
            auto define = d.find("define");
            auto through = d.find("passThrough");
            if (through != d.end()) {
                if (define != d.end()) return Error{"a variant has a \"define\" or a \"passThrough\", not both"};
                if (through->second.type() != foundation::Value::Type::String ||
                    through->second.getString()->empty())
                    return Error{"a variant's \"passThrough\" must name an image input"};
                v.passThrough = *through->second.getString();
            } else {
                if (define == d.end() || define->second.type() != foundation::Value::Type::String)
                    return Error{"a variant needs a \"define\" (a text)"};
                v.define = *define->second.getString();
                bool name = !v.define.empty() && !std::isdigit(static_cast<unsigned char>(v.define[0]));
                for (char c : v.define) name = name && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
                if (!name) return Error{format("variant \"%s\": the define must be a preprocessor name", v.define)};
            }
            const std::string& label = v.passThrough.empty() ? v.define : v.passThrough;
            auto when = d.find("when");
            if (when == d.end() || when->second.type() != foundation::Value::Type::Dictionary ||
                when->second.getDictionary()->empty())
                return Error{format("variant %s needs a \"when\" (a dictionary of input values)", label)};
            for (const auto& [key, wanted] : *when->second.getDictionary()) {
                const auto t = wanted.type();
                if (t != foundation::Value::Type::Bool && t != foundation::Value::Type::Integer &&
                    t != foundation::Value::Type::Real)
                    return wrongType(format("variant %s: \"%s\"", label, key), wanted, "a number or a Boolean");
                v.when.emplace_back(key, t == foundation::Value::Type::Bool ? (wanted.toBool() ? 1.0 : 0.0)
                                                                           : wanted.toReal());
            }
            if (d.size() != 2)
                return Error{format("variant %s: only \"define\" (or \"passThrough\") and \"when\" are known", label)};
            mVariantSettings.push_back(std::move(v));
        }
        return {};
    }

    // The source with NAME defined right after its #version line (which
    // must stay first), or at its top when it has none.
    static std::string withDefine(const std::string& source, const std::string& name) {
        const std::string define = "#define " + name + " 1\n";
        if (source.rfind("#version", 0) != 0) return define + source;
        const std::size_t end = source.find('\n');
        if (end == std::string::npos) return source + "\n" + define;
        return source.substr(0, end + 1) + define + source.substr(end + 1);
    }

    // The first variant whose inputs all hold their values, else the
    // program as written, for an output of w x h. A pass-through counts
    // only while its image has that size, and never when a program must
    // run (passThrough false).
    const Program* chosenProgram(int w, int h, bool passThrough = true) const {
        for (std::size_t i = 1; i < mPrograms.size(); ++i) {
            if (const InputPort* through = mPrograms[i].passThrough) {
                const Image& image = through->imageValue();
                if (!passThrough || image.isNull() || image.width() != w || image.height() != h) continue;
            }
            bool all = true;
            for (const auto& [port, wanted] : mPrograms[i].when) {
                const double now =
                    port->info().type == PortType::Boolean ? (port->boolValue() ? 1.0 : 0.0) : port->numberValue();
                all = all && now == wanted;
            }
            if (all) return &mPrograms[i];
        }
        return &mPrograms[0];
    }

    // A transparent pixel, for image inputs without an image.
    Image emptyImage(const ExecutionContext& context, TextureTarget target) {
        Image& slot = target == TextureTarget::Rectangle ? mEmptyRect : mEmpty2D;
        if (slot.isNull()) {
            gl::Texture t = gl::Texture::generate(*context.glContext());
            GLenum gt = detail::glTarget(target);
            const GLubyte clear[4] = {0, 0, 0, 0};
            glBindTexture(gt, t.name());
            glTexParameteri(gt, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(gt, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexImage2D(gt, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear);
            glBindTexture(gt, 0);
            slot = detail::makeTextureImage(std::move(t), target, 1, 1, false, context.textureTrash());
        }
        return slot;
    }

    InputPort* mOutputWidth;
    InputPort* mOutputHeight;
    OutputPort* mOutput;
    std::vector<Uniform> mUniforms;
    std::vector<VariantSetting> mVariantSettings;
    std::vector<Program> mPrograms;  // the program as written, then its variants
    bool mPassThroughAllowed = true;
    // Setting "nearestWhenAligned": the program reads its images at pixel
    // centres (and whole-pixel offsets) only.
    bool mNearestWhenAligned = false;
    std::vector<std::string> mNearestImages;  // those images only; empty: all
    detail::RenderTarget mTarget;
    detail::ImagePool mPool;
    detail::RenderTarget mConvertTarget;
    detail::ImagePool mConvertPool;
    Image mEmptyRect;
    Image mEmpty2D;
};

// A GLSL fragment program shown as a billboard: what a GLSLFilter of the
// first image's size shown by a Billboard (centred on inputX, inputY,
// inputWidth wide, turned by inputRotation degrees, under the current
// model-view matrix) would draw. Inputs, uniforms, "outputSize" and
// gl_TexCoord[n] are those of GLSLFilter. Where the image's pixels fall
// exactly on the framebuffer's (the billboard as large as the image, edges
// on pixel edges, turned by quarter turns or mirrored) the program runs
// straight into the framebuffer: the same pixels in one pass instead of two
// and no image between them. Otherwise it takes the two passes, the first
// only over the part of the image that the viewport shows. Without an
// image it draws nothing. Blending as Billboard.
// Setting "nearestWhenAligned": the program reads its images at pixel
// centres only (whole-pixel offsets), so while their pixels meet the
// output's one to one they are read unfiltered, which is cheaper.
class ProgramBillboardPatch final : public FilterPatch {
public:
    ProgramBillboardPatch() : FilterPatch(ExecutionMode::Consumer) {
        mX = *addInputPort(port("inputX", PortType::Number, 0.0));
        mY = *addInputPort(port("inputY", PortType::Number, 0.0));
        mWidth = *addInputPort(port("inputWidth", PortType::Number, 2.0));
        mRotation = *addInputPort(port("inputRotation", PortType::Number, 0.0));
        mBlending = *addInputPort(port("inputBlending", PortType::Index, 1, 0.0, 2.0));
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        const Image* first = firstImage();
        if (!first || first->width() <= 0 || !context.glContext()) return true;
        const int iw = first->width(), ih = first->height();
        std::vector<Image> keep;
        std::vector<TextureRef> textures = imageTextures(context, keep);
        const double w = mWidth->numberValue(), h = w * ih / iw;

        glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT);
        setBlending(mBlending->indexValue());
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glTranslated(mX->numberValue(), mY->numberValue(), 0);
        glRotated(mRotation->numberValue(), 0, 0, 1);
        bool ok = true;
        const std::optional<Placement> placement = placed(w, h);
        const std::optional<std::array<int, 4>> visible =
            placement ? visibleRegion(*placement, iw, ih) : std::optional<std::array<int, 4>>{};
        if (placement && aligned(*placement, iw, ih)) {
            runProgram(textures, iw, ih, GLfloat(-w / 2), GLfloat(-h / 2), GLfloat(w / 2), GLfloat(h / 2),
                       nearestWhenAligned() ? Unfiltered::All : Unfiltered::None);
        } else if (visible && ((*visible)[2] <= 0 || (*visible)[3] <= 0)) {
            // Wholly outside the viewport: nothing to draw.
        } else if (std::optional<Image> image =
                       renderImage(context, textures, iw, ih,
                                   nearestWhenAligned() ? Unfiltered::OutputSized : Unfiltered::None, visible)) {
            std::optional<TextureRef> texture = ownTexture(*image);
            if (texture)
                detail::drawQuad(&*texture, GLfloat(-w / 2), GLfloat(-h / 2), GLfloat(w / 2), GLfloat(h / 2),
                                 Color{1, 1, 1, 1});
        } else {
            ok = false;
        }
        glPopMatrix();
        glPopAttrib();
        return ok;
    }

private:
    InputPort* mX;
    InputPort* mY;
    InputPort* mWidth;
    InputPort* mRotation;
    InputPort* mBlending;
};

// Two images combined: 0 mixes them by inputAmount, 1 adds the image, 2
// multiplies, 3 lays the image over the background (premultiplied alpha),
// each weighted by inputAmount. The output has the background's size (the
// image's when there is no background).
constexpr const char* kBlendSource = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputBackgroundImage;
uniform sampler2DRect inputImage;
uniform float inputAmount;
uniform int inputMode;
void main() {
    vec4 d = texture2DRect(inputBackgroundImage, gl_TexCoord[0].st);
    vec4 s = texture2DRect(inputImage, gl_TexCoord[1].st);
    vec4 r;
    if (inputMode == 0) r = mix(d, s, inputAmount);
    else if (inputMode == 1) r = d + s * inputAmount;
    else if (inputMode == 2) r = mix(d, d * s, inputAmount);
    else r = s * inputAmount + d * (1.0 - s.a * inputAmount);
    gl_FragColor = clamp(r, 0.0, 1.0);
}
)";

class BlendPatch final : public FilterPatch {
public:
    Result<void> setup(const foundation::Dictionary& settings, SetupContext& context) override {
        SettingsReader reader(settings);
        if (auto ok = reader.finish(); !ok) return ok;
        return configure(kBlendSource, "the blend program",
                         {port("inputBackgroundImage", PortType::Image), port("inputImage", PortType::Image),
                          port("inputAmount", PortType::Number, 1.0, 0.0, 1.0),
                          port("inputMode", PortType::Index, 0, 0.0, 3.0)},
                         context);
    }
};

}  // namespace

void addDrawingPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes) {
    classes.emplace_back("Clear", [] { return std::make_unique<ClearPatch>(); });
    classes.emplace_back("Billboard", [] { return std::make_unique<QuadPatch>(false); });
    classes.emplace_back("Sprite", [] { return std::make_unique<QuadPatch>(true); });
    classes.emplace_back("GLSLFilter", [] { return std::make_unique<FilterPatch>(); });
    classes.emplace_back("GLSLBillboard", [] { return std::make_unique<ProgramBillboardPatch>(); });
    classes.emplace_back("Blend", [] { return std::make_unique<BlendPatch>(); });
}

}  // namespace graph
