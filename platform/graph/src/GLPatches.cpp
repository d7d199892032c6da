// The engine's patches that draw: clear, billboard, sprite, GLSL filter and
// blend.
#include <filesystem>
#include <fstream>
#include <map>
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

PortInfo port(std::string key, PortType type, foundation::Value def = {},
              std::optional<double> min = std::nullopt, std::optional<double> max = std::nullopt) {
    PortInfo info;
    info.key = std::move(key);
    info.type = type;
    info.defaultValue = std::move(def);
    info.minimum = min;
    info.maximum = max;
    return info;
}

// Clears the bound framebuffer (colour and depth) with a colour.
class ClearPatch final : public Patch {
public:
    ClearPatch() : Patch(ExecutionMode::Consumer) {
        mColor = *addInputPort(port("inputColor", PortType::Color, colorValue({0, 0, 0, 1})));
    }
    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        Color c = mColor->colorValue();
        glClearColor(GLfloat(c.red * c.alpha), GLfloat(c.green * c.alpha), GLfloat(c.blue * c.alpha),
                     GLfloat(c.alpha));
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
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
        switch (mBlending->indexValue()) {
            case 0: glDisable(GL_BLEND); break;
            case 2:
                glEnable(GL_BLEND);
                glBlendFunc(GL_ONE, GL_ONE);
                break;
            default:
                glEnable(GL_BLEND);
                glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        }
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glTranslated(mX->numberValue(), mY->numberValue(), 0);
        glRotated(mRotation->numberValue(), 0, 0, 1);
        detail::drawQuad(texture ? &*texture : nullptr, GLfloat(-w / 2), GLfloat(-h / 2), GLfloat(w / 2),
                         GLfloat(h / 2), mColor->colorValue());
        glPopMatrix();
        glPopAttrib();
        return true;
    }

private:
    bool mSprite;
    InputPort* mImage;
    InputPort* mX;
    InputPort* mY;
    InputPort* mWidth;
    InputPort* mHeight = nullptr;
    InputPort* mRotation;
    InputPort* mColor;
    InputPort* mBlending;
};

// A GLSL fragment program run over an output image. Each declared input is
// a uniform of the same name; Image inputs are samplers (sampler2DRect or
// sampler2D, the image is brought to the kind the program declares), and
// gl_TexCoord[n] holds the n-th image's coordinates of the pixel being
// computed (in pixels for a rectangle sampler, 0 to 1 for a 2D one), with
// the picture upright. Uniforms "outputSize" and "<image key>Size" (vec2,
// pixels) are set when the program declares them. The output is
// outputWidth x outputHeight pixels, or the first image's size when those are 0.
class FilterPatch : public Patch {
public:
    FilterPatch() : Patch(ExecutionMode::Processor) {
        mOutputWidth = *addInputPort(port("outputWidth", PortType::Index, 0));
        mOutputHeight = *addInputPort(port("outputHeight", PortType::Index, 0));
        mOutput = *addOutputPort(port("outputImage", PortType::Image));
    }

    Result<void> setup(const foundation::Dictionary& settings, SetupContext& context) override {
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
        for (const Uniform& u : mUniforms) {
            if (w > 0 && h > 0) break;
            if (u.port->info().type != PortType::Image || u.port->imageValue().isNull()) continue;
            w = u.port->imageValue().width();
            h = u.port->imageValue().height();
        }
        if (w <= 0 || h <= 0 || !context.glContext()) {
            mOutput->setValue(Image());
            return true;
        }

        // Textures of the image inputs, in the kind each sampler wants.
        std::vector<TextureRef> textures;
        std::vector<Image> keep;  // converted copies live to the end of the draw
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

        Image out = mPool.acquire(context, w, h, TextureTarget::Rectangle);
        auto target = ownTexture(out);
        if (!target) return false;
        detail::FramebufferScope framebuffer;
        if (!mTarget.bind(*context.glContext(), *target, false)) return false;
        detail::MatrixScope matrices;
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 1, 0, 1, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT);
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);

        glUseProgram(mProgram.name());
        std::size_t unit = 0;
        for (const Uniform& u : mUniforms) {
            if (u.location < 0 && u.sizeLocation < 0 && u.port->info().type != PortType::Image) continue;
            switch (u.port->info().type) {
                case PortType::Boolean: glUniform1i(u.location, u.port->boolValue() ? 1 : 0); break;
                case PortType::Index:
                case PortType::Number:
                    if (u.glType == GL_FLOAT) glUniform1f(u.location, GLfloat(u.port->numberValue()));
                    else glUniform1i(u.location, GLint(u.port->indexValue()));
                    break;
                case PortType::Color: {
                    Color c = u.port->colorValue();
                    if (u.glType == GL_FLOAT_VEC3)
                        glUniform3f(u.location, GLfloat(c.red), GLfloat(c.green), GLfloat(c.blue));
                    else
                        glUniform4f(u.location, GLfloat(c.red), GLfloat(c.green), GLfloat(c.blue), GLfloat(c.alpha));
                    break;
                }
                case PortType::Image: {
                    const TextureRef& t = textures[unit];
                    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
                    glBindTexture(detail::glTarget(t.target), t.name);
                    if (u.location >= 0) glUniform1i(u.location, GLint(unit));
                    if (u.sizeLocation >= 0) glUniform2f(u.sizeLocation, GLfloat(t.width), GLfloat(t.height));
                    ++unit;
                    break;
                }
                default: break;
            }
        }
        if (mOutputSizeLocation >= 0) glUniform2f(mOutputSizeLocation, GLfloat(w), GLfloat(h));

        std::vector<std::array<std::array<GLfloat, 2>, 4>> coords;
        for (const TextureRef& t : textures) coords.push_back(detail::uprightCoordinates(t));
        const GLfloat corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        glBegin(GL_QUADS);
        for (int i = 0; i < 4; ++i) {
            // Without images, unit 0 carries 0..1 across the output.
            if (coords.empty()) glMultiTexCoord2f(GL_TEXTURE0, corners[i][0], corners[i][1]);
            for (std::size_t k = 0; k < coords.size(); ++k)
                glMultiTexCoord2f(GLenum(GL_TEXTURE0 + k), coords[k][std::size_t(i)][0], coords[k][std::size_t(i)][1]);
            glVertex2f(corners[i][0], corners[i][1]);
        }
        glEnd();

        glUseProgram(0);
        for (std::size_t k = textures.size(); k-- > 0;) {
            glActiveTexture(GLenum(GL_TEXTURE0 + k));
            glBindTexture(detail::glTarget(textures[k].target), 0);
        }
        glActiveTexture(GL_TEXTURE0);
        glPopAttrib();
        mOutput->setValue(out);
        return true;
    }

protected:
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
        auto program = detail::compileFragmentProgram(*context.glContext(), source, sourceName);
        if (!program) return program.error();
        mProgram = std::move(*program);

        std::map<std::string, GLenum> types;
        GLint count = 0;
        glGetProgramiv(mProgram.name(), GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            char name[256];
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(mProgram.name(), GLuint(i), sizeof name, nullptr, &size, &type, name);
            types[name] = type;
        }
        for (Uniform& u : mUniforms) {
            const std::string& key = u.port->key();
            u.location = glGetUniformLocation(mProgram.name(), key.c_str());
            u.sizeLocation = glGetUniformLocation(mProgram.name(), (key + "Size").c_str());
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
        mOutputSizeLocation = glGetUniformLocation(mProgram.name(), "outputSize");
        return {};
    }

private:
    struct Uniform {
        InputPort* port;
        GLint location = -1;
        GLint sizeLocation = -1;
        GLenum glType = 0;  // 0: the program does not use it
    };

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
    detail::ShaderProgram mProgram;
    GLint mOutputSizeLocation = -1;
    detail::RenderTarget mTarget;
    detail::ImagePool mPool;
    detail::RenderTarget mConvertTarget;
    detail::ImagePool mConvertPool;
    Image mEmptyRect;
    Image mEmpty2D;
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
    classes.emplace_back("Blend", [] { return std::make_unique<BlendPatch>(); });
}

}  // namespace graph
