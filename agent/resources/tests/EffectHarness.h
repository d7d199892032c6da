// What the effect tests and the effects benchmark share: the effect files of
// the source tree, a test-pattern picture, and a run of an effect over it.
// No test framework here, so the benchmark uses it too.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Result.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "graph/Composition.h"
#include "graph/Image.h"
#include "graph/Renderer.h"

namespace effects {

// agent/resources of the source tree.
inline std::string resourceFolder() {
    return (std::filesystem::path(__FILE__).parent_path() / "..").lexically_normal().string();
}

// One effect composition file: "Builtin/sepia.qtz", "Compositions/Night Vision.qtz".
struct EffectFile {
    std::string path;    // absolute
    std::string folder;  // "Builtin" or "Compositions"
    std::string stem;    // file name without extension
    // Letters, digits and "_" only (a test case's name): "Builtin_line_overlay".
    std::string caseName() const {
        std::string name = folder + "_" + stem;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    }
};

// Test output names a file by its path.
inline void PrintTo(const EffectFile& file, std::ostream* os) { *os << file.path; }

inline std::string lowered(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every ".qtz" of Builtin/ and Compositions/, in file-name order (case
// ignored; the folder breaks ties).
inline std::vector<EffectFile> effectFiles(const std::string& resources = resourceFolder()) {
    namespace fs = std::filesystem;
    std::vector<EffectFile> files;
    for (const char* folder : {"Builtin", "Compositions"}) {
        std::error_code ec;
        fs::directory_iterator it(fs::path(resources) / folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->path().extension() != ".qtz") continue;
            files.push_back({fs::absolute(it->path()).lexically_normal().string(), folder, it->path().stem().string()});
        }
    }
    std::sort(files.begin(), files.end(), [](const EffectFile& a, const EffectFile& b) {
        const std::string la = lowered(a.stem), lb = lowered(b.stem);
        return la != lb ? la < lb : a.folder < b.folder;
    });
    return files;
}

// The test pattern, w x h, opaque: colour bars across the top third, a grey
// ramp and a hue ramp in the middle third, fine texture (a checkerboard, thin
// stripes and fixed noise) across the bottom third, and over them a
// face-sized light oval with two dark eyes and a mouth in the middle. Shifted
// by dx pixels to the right (the left edge repeats), so that a moving
// picture can be made of it.
inline graph::Bitmap testPattern(int w = 1280, int h = 720, int dx = 0) {
    graph::Bitmap b;
    b.width = w;
    b.height = h;
    b.bytesPerRow = std::size_t(w) * 4;
    b.bytes.resize(b.bytesPerRow * std::size_t(h));
    static const std::uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
    auto hue = [](double t, double* rgb) {
        for (int i = 0; i < 3; ++i) {
            const double k = std::fmod(t * 6 + (i == 0 ? 0 : i == 1 ? 4 : 2), 6.0);
            rgb[i] = std::clamp(std::min(k, 4 - k), 0.0, 1.0);
        }
    };
    const double faceX = w * 0.5, faceY = h * 0.5, faceRx = w * 0.11, faceRy = h * 0.26;
    for (int y = 0; y < h; ++y) {
        for (int xo = 0; xo < w; ++xo) {
            const int x = std::max(0, xo - dx);
            double r, g, bl;
            if (y < h / 3) {
                const auto& bar = kBars[std::min(7, x * 8 / w)];
                r = bar[0], g = bar[1], bl = bar[2];
            } else if (y < h * 2 / 3) {
                if (y < h / 2) {
                    r = g = bl = 255.0 * x / (w - 1);
                } else {
                    double rgb[3];
                    hue(double(x) / w, rgb);
                    r = 40 + 200 * rgb[0], g = 40 + 200 * rgb[1], bl = 40 + 200 * rgb[2];
                }
            } else {
                const bool check = ((x / 16) + (y / 16)) % 2 == 0;
                const bool stripe = (x / 2) % 2 == 0;
                const std::uint32_t n = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u;
                const double noise = double((n >> 7) % 48) - 24;
                const double base = x < w / 3 ? (check ? 200 : 55) : x < 2 * w / 3 ? (stripe ? 180 : 70) : 128;
                r = base + noise, g = base * 0.9 + noise, bl = base * 0.8 + noise;
            }
            const double fx = (x - faceX) / faceRx, fy = (y - faceY) / faceRy;
            if (fx * fx + fy * fy <= 1) {
                r = 224, g = 172, bl = 140;
                const double ex = std::abs(x - faceX) - faceRx * 0.4, ey = y - (faceY - faceRy * 0.25);
                const double my = y - (faceY + faceRy * 0.45);
                if (ex * ex + ey * ey <= faceRx * faceRx * 0.02) r = g = bl = 30;
                if (std::abs(x - faceX) < faceRx * 0.45 && std::abs(my) < faceRy * 0.05) r = 150, g = 40, bl = 50;
            }
            std::uint8_t* p = b.bytes.data() + b.bytesPerRow * std::size_t(y) + std::size_t(xo) * 4;
            p[0] = std::uint8_t(std::clamp(bl, 0.0, 255.0));
            p[1] = std::uint8_t(std::clamp(g, 0.0, 255.0));
            p[2] = std::uint8_t(std::clamp(r, 0.0, 255.0));
            p[3] = 255;
        }
    }
    return b;
}

// Mean absolute difference of the colour channels (0..255), alpha
// ignored; -1 for pictures of different sizes.
inline double meanAbsoluteDifference(const graph::Bitmap& a, const graph::Bitmap& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    double sum = 0;
    for (int y = 0; y < a.height; ++y) {
        const std::uint8_t* pa = a.bytes.data() + a.bytesPerRow * std::size_t(y);
        const std::uint8_t* pb = b.bytes.data() + b.bytesPerRow * std::size_t(y);
        for (int x = 0; x < a.width * 4; ++x)
            if (x % 4 != 3) sum += std::abs(int(pa[x]) - int(pb[x]));
    }
    return sum / (double(a.width) * a.height * 3);
}

// The frames every effect is shown: the pattern moved 64 pixels to the
// right for the first frames, then where it belongs, at 30 frames a second.
// A still picture would leave a trail effect nothing to show.
struct Scene {
    graph::Image moved;
    graph::Image still;
    int movedFrames = 3;
    static Scene make(int w, int h) {
        return {graph::Image::fromBitmap(testPattern(w, h, w / 20)), graph::Image::fromBitmap(testPattern(w, h)), 3};
    }
};

// Runs the scene through an effect loaded in `renderer` (its context current,
// a framebuffer of the picture's size bound with the viewport set) and reads
// back its last picture. The error says which frame failed, a GL error, or
// a missing picture.
inline foundation::Result<graph::Bitmap> runScene(graph::Renderer& renderer, const Scene& scene) {
    while (glGetError() != GL_NO_ERROR) {
    }
    for (int frame = 0; frame <= scene.movedFrames; ++frame) {
        const graph::Image& picture = frame < scene.movedFrames ? scene.moved : scene.still;
        if (!renderer.setValueForInputKey(picture, graph::kProtocolInputImage))
            return foundation::Error{"the effect takes no picture on " + std::string(graph::kProtocolInputImage)};
        if (!renderer.renderAtTime(frame / 30.0))
            return foundation::Error{foundation::format("frame %d did not render", frame)};
        if (const GLenum error = glGetError(); error != GL_NO_ERROR)
            return foundation::Error{foundation::format("GL error 0x%x in frame %d", unsigned(error), frame)};
    }
    const graph::Image out = renderer.valueForOutputKey(graph::kProtocolOutputImage).image();
    if (out.isNull()) return foundation::Error{"the effect gave no picture"};
    return out.readPixels();
}

// A w x h picture scaled down by whole factors (box filter) into the cell of
// a contact sheet at (cx, cy).
inline void pasteScaled(const graph::Bitmap& from, graph::Bitmap& sheet, int cx, int cy, int cw, int ch) {
    if (from.width <= 0 || from.height <= 0) return;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const int x0 = x * from.width / cw, x1 = std::max(x0 + 1, (x + 1) * from.width / cw);
            const int y0 = y * from.height / ch, y1 = std::max(y0 + 1, (y + 1) * from.height / ch);
            unsigned sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += from.bytes[from.bytesPerRow * std::size_t(sy) + std::size_t(sx) * 4 + c];
            const unsigned n = unsigned((x1 - x0) * (y1 - y0));
            std::uint8_t* p = sheet.bytes.data() + sheet.bytesPerRow * std::size_t(cy + y) + std::size_t(cx + x) * 4;
            for (int c = 0; c < 4; ++c) p[c] = std::uint8_t(sum[c] / n);
        }
}

}  // namespace effects
