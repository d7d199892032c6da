// The root composition rendered headless on llvmpipe through the render
// object and the real frame-sharing server, read back from the published
// shared surface as a client reads it; and the errors of compositions that
// do not load.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "AppViewFixture.h"
#include "engine/AppControllerAdjustments.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sharing/MessagePort.h"
#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"
#include "sharing/SharedSurface.h"

namespace appviewtest {
namespace {

using foundation::Value;

// A frame-sharing client as small as one can be: a receiver of its own on
// the test's loop and a sender to the server's identity.
class SharingClient {
public:
    SharingClient(foundation::RunLoop& loop, std::string identity) : mLoop(loop), mIdentity(std::move(identity)) {
        auto receiver =
            sharing::MessageReceiver::create(mIdentity, loop, [this](const Value& payload, std::uint32_t type) {
                mReceived.push_back({type, payload});
            });
        if (!receiver) throw std::runtime_error(receiver.message());
        mReceiver = std::move(receiver.value());
        auto sender = sharing::MessageSender::connect("LumivoSluiceServer");
        if (!sender) throw std::runtime_error(sender.message());
        mSender = std::move(sender.value());
    }

    void send(std::uint32_t type) {
        auto sent = mSender->send(type, Value(mIdentity));
        if (!sent) throw std::runtime_error(sent.message());
    }

    // The payload of the count-th message of type, waiting for it.
    std::optional<Value> waitFor(std::uint32_t type, int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            mLoop.runOnce();
            int seen = 0;
            for (const auto& [t, payload] : mReceived)
                if (t == type && ++seen == count) return payload;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

private:
    foundation::RunLoop& mLoop;
    std::string mIdentity;
    std::vector<std::pair<std::uint32_t, Value>> mReceived;
    std::unique_ptr<sharing::MessageReceiver> mReceiver;
    std::unique_ptr<sharing::MessageSender> mSender;
};

// A published picture, upright, as 0xAARRGGBB.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;

    // GL's convention: (x, y) from the bottom-left corner.
    std::uint32_t at(int x, int y) const {
        return argb[std::size_t(height - 1 - y) * std::size_t(width) + std::size_t(x)];
    }
};

Picture readSurface(std::uint32_t id) {
    auto view = sharing::SharedSurface::lookup(id);
    EXPECT_TRUE(view.ok()) << view.message();
    if (!view) return {};
    Picture p{int((*view)->width()), int((*view)->height()), {}};
    std::vector<std::uint8_t> bytes(std::size_t(p.width) * 4 * std::size_t(p.height));
    EXPECT_TRUE((*view)->copyPixels(bytes, std::size_t(p.width) * 4).has_value());
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        p.argb.push_back(std::uint32_t(bytes[i + 3]) << 24 | std::uint32_t(bytes[i + 2]) << 16 |
                         std::uint32_t(bytes[i + 1]) << 8 | bytes[i]);
    return p;
}

int channelDistance(std::uint32_t a, std::uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 32; shift += 8)
        d = std::max(d, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return d;
}

double litShare(const Picture& p) {
    std::size_t lit = 0;
    for (std::uint32_t px : p.argb) lit += (px >> 24) == 0xFF && channelDistance(px, 0xFF000000u) > 16;
    return double(lit) / double(p.argb.size());
}

class AppViewRenderTest : public AppViewTest {
protected:
    AppView::Options realOptions() {
        AppView::Options o = options();
        o.makeSharingServer = AppView::sharingServersIn(mDirectory);
        return o;
    }

    AppView& makeRealView(controller::Size size) {
        AppView& view = makeViewWith(realOptions(), rootCompositionPath(), size);
        setClients(true);
        return view;
    }

    // Two frames (publishing runs one frame behind), then the surface the
    // client was told of last.
    Picture publishAndRead(SharingClient& client, int surfaceMessage) {
        mView->update();
        mView->update();
        auto id = client.waitFor(sharing::kSurfaceIdMessage, surfaceMessage);
        EXPECT_TRUE(id.has_value()) << "no surface id message";
        if (!id) return {};
        return readSurface(std::uint32_t(id->toInteger()));
    }

    // One published 640x480 picture of the composition at path with those
    // inputs set; the render object is gone afterwards.
    Picture renderOnce(const std::string& path, const std::string& identity,
                       const std::vector<std::pair<std::string, double>>& inputs, const std::string& effect = "") {
        AppView& view = makeViewWith(realOptions(), path, {640, 480});
        setClients(true);
        for (const auto& [key, value] : inputs) view.setValueForInputKey(Value(value), key);
        view.setValueForInputKey(Value(effect), "compositionIdentifier");
        // An effect may take a frame or two to load.
        for (int i = 0; !effect.empty() && i < 3; ++i) view.update();
        SharingClient client(mMainLoop, identity);
        client.send(sharing::kAddInfoClient);
        EXPECT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());
        Picture p = publishAndRead(client, 1);
        mView.reset();
        return p;
    }

    ipc::DistributedNotificationCenter mDistributed;
    sharing::ServerDirectory mDirectory{mDistributed, mCenter};
};

TEST_F(AppViewRenderTest, PublishesTheRootCompositionAt640x480And1280x720) {
    AppView& view = makeRealView({640, 480});
    SharingClient client(mMainLoop, "appview.test.client");
    client.send(sharing::kAddInfoClient);
    ASSERT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());

    Picture sd = publishAndRead(client, 1);
    EXPECT_EQ(sd.width, 640);
    EXPECT_EQ(sd.height, 480);
    EXPECT_GT(litShare(sd), 0.9) << "the no-camera picture is opaque and far from black";

    view.setFormatSize({1280, 720});
    Picture hd = publishAndRead(client, 2);
    EXPECT_EQ(hd.width, 1280);
    EXPECT_EQ(hd.height, 720);
    EXPECT_GT(litShare(hd), 0.9);

    // Every adjustment at once changes the picture but leaves it a picture.
    for (const char* key : {"wblevel", "exposure", "Saturation", "Contrast", "sharplevel", "tintlevel"})
        view.setValueForInputKey(Value(0.3), key);
    view.setValueForInputKey(Value(0.7), "gamma");
    mView->update();
    Picture adjusted = publishAndRead(client, 2);
    ASSERT_EQ(adjusted.argb.size(), hd.argb.size());
    EXPECT_GT(channelDistance(adjusted.at(100, 100), hd.at(100, 100)), 8);
    EXPECT_GT(litShare(adjusted), 0.9);
}

TEST_F(AppViewRenderTest, WithoutClientsTheSurfaceIsTransparentBlack) {
    makeRealView({640, 480});
    SharingClient client(mMainLoop, "appview.test.leaving");
    client.send(sharing::kAddInfoClient);
    ASSERT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());
    Picture withClient = publishAndRead(client, 1);
    ASSERT_GT(litShare(withClient), 0.9);
    const std::uint32_t id = std::uint32_t(client.waitFor(sharing::kSurfaceIdMessage)->toInteger());

    client.send(sharing::kRemoveInfoClient);
    // The server forgets the client on its own thread; black frames follow.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Picture after;
    do {
        mView->update();
        mView->update();
        after = readSurface(id);
        if (litShare(after) == 0) break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(after.argb.size(), std::size_t(640 * 480));
    for (std::uint32_t px : after.argb) ASSERT_EQ(px, 0u) << "transparent black";
}

TEST_F(AppViewRenderTest, ARotationOf90TurnsThePicture) {
    for (const bool zandoro : {false, true}) {
        SCOPED_TRACE(zandoro ? "first partner edition" : "own edition");
        mZandoro = zandoro;
        AppView& view = makeRealView({640, 480});
        SharingClient client(mMainLoop, zandoro ? "appview.test.rot.z" : "appview.test.rot");
        client.send(sharing::kAddInfoClient);
        ASSERT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());
        const Picture upright = publishAndRead(client, 1);

        view.setValueForInputKey(Value(90), "Rotation");
        view.update();  // the first turned frame; the next publish completes it
        const Picture turned = publishAndRead(client, 1);
        ASSERT_EQ(turned.width, 640);
        ASSERT_EQ(turned.height, 480);

        // Output point p shows the upright picture at c + R(90)(p - c) / s,
        // c the centre, s the quarter turn's scale (turned clockwise).
        const double w = 640, h = 480, s = zandoro ? h / w : w / h;
        int compared = 0, matching = 0, movedAway = 0;
        for (int y = 8; y < 480; y += 16) {
            for (int x = 8; x < 640; x += 16) {
                const double dx = x + 0.5 - w / 2, dy = y + 0.5 - h / 2;
                const double qx = w / 2 - dy / s, qy = h / 2 + dx / s;
                // Away from the glyph's edges in the middle, inside the frame.
                const double fromCentre = std::hypot(qx - w / 2, qy - h / 2);
                if (fromCentre < 150 || qx < 2 || qy < 2 || qx > w - 2 || qy > h - 2) continue;
                ++compared;
                const std::uint32_t want = upright.at(int(qx), int(qy));
                matching += channelDistance(turned.at(x, y), want) <= 4;
                movedAway += channelDistance(turned.at(x, y), upright.at(x, y)) > 10;
            }
        }
        ASSERT_GT(compared, 100);
        EXPECT_EQ(matching, compared) << "every sampled pixel is where the quarter turn puts it";
        EXPECT_GT(movedAway, compared / 2) << "and the picture did turn";
        if (zandoro) {
            // Scaled by 0.75 the turned picture leaves the frame's sides to
            // the composition's opaque black.
            EXPECT_EQ(turned.at(10, 240), 0xFF000000u);
            EXPECT_EQ(turned.at(630, 240), 0xFF000000u);
        } else {
            EXPECT_GT(litShare(turned), 0.9);
        }
        mView.reset();
    }
}

// The adjustment program against the plain picture: the root composition
// with a program that reads one pixel and changes nothing stands for "the
// picture as it is". At the defaults the program must give exactly that; a
// sharpness must give the unsharp mask over the four neighbours.
TEST_F(AppViewRenderTest, DefaultsShowThePictureAsItIsAndSharpnessSharpensIt) {
    const std::string oneRead = copyRootComposition("one-read", "adjust.frag",
                                                    "#version 120\n"
                                                    "#extension GL_ARB_texture_rectangle : enable\n"
                                                    "uniform sampler2DRect inputImage;\n"
                                                    "void main() { gl_FragColor = texture2DRect(inputImage, "
                                                    "gl_TexCoord[0].st); }\n");
    const Picture plain = renderOnce(oneRead, "appview.test.plain", {});
    const Picture defaults = renderOnce(rootCompositionPath(), "appview.test.defaults", {});
    const Picture sharpened = renderOnce(rootCompositionPath(), "appview.test.sharp", {{"sharplevel", 0.5}});
    ASSERT_EQ(plain.argb.size(), std::size_t(640 * 480));
    ASSERT_GT(litShare(plain), 0.9);
    ASSERT_EQ(defaults.argb.size(), plain.argb.size());
    ASSERT_EQ(sharpened.argb.size(), plain.argb.size());

    std::size_t differing = 0;
    for (std::size_t i = 0; i < plain.argb.size(); ++i) differing += defaults.argb[i] != plain.argb[i];
    EXPECT_EQ(differing, 0u) << "the defaults change nothing";

    // sharp = c + 2 s (c - (sum of the four neighbours) / 4), per channel,
    // clamped; the picture is opaque, so alpha stays 255.
    const double s = 0.5;
    int worst = 0, changed = 0;
    for (int y = 1; y < 479; ++y) {
        for (int x = 1; x < 639; ++x) {
            std::uint32_t want = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                auto ch = [&](int px, int py) { return double((plain.at(px, py) >> shift) & 0xFF) / 255; };
                const double around = ch(x + 1, y) + ch(x - 1, y) + ch(x, y + 1) + ch(x, y - 1);
                const double c = ch(x, y);
                const double v = std::clamp(c + 2 * s * (c - 0.25 * around), 0.0, 1.0);
                want |= std::uint32_t(std::lround(v * 255)) << shift;
            }
            worst = std::max(worst, channelDistance(sharpened.at(x, y), want));
            changed += channelDistance(sharpened.at(x, y), plain.at(x, y)) > 8;
        }
    }
    EXPECT_LE(worst, 2) << "the unsharp mask over the four neighbours";
    EXPECT_GT(changed, 500) << "the glyph's edges are sharpened";
}

// The composition runs the adjustment program in variants that leave out
// what the current settings make idle (at the defaults, no pass for the
// effect's picture at all); each must draw exactly what the whole program
// draws with the same settings, on the frame and under an effect.
TEST_F(AppViewRenderTest, TheAdjustmentVariantsDrawWhatTheWholeProgramDraws) {
    std::ifstream in(rootCompositionPath(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string withoutVariants =
        std::regex_replace(text, std::regex("<key>variants</key><array>[^]*?</array>"), "");
    ASSERT_NE(withoutVariants, text) << "the root composition names its variants";
    const std::string whole = copyRootComposition("whole-program", "Composition.qtz", withoutVariants);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> inputs;
    };
    const Case cases[] = {
        {"the defaults", {}},
        {"exposure only", {{"exposure", 0.3}}},
        {"contrast, gamma and tint", {{"Contrast", -0.4}, {"gamma", 0.7}, {"tintlevel", 0.2}}},
        {"sharpness with saturation", {{"sharplevel", 0.4}, {"Saturation", 0.2}}},
        {"sharpness alone", {{"sharplevel", 0.8}}},
    };
    // An effect that reads each pixel once where it is, so that the
    // adjusted picture it was given shows unchanged in place.
    const std::string invert =
        (std::filesystem::path(rootCompositionPath()).parent_path() / "Builtin" / "color invert.qtz").string();
    for (const Case& c : cases) {
        for (const std::string& effect : {std::string(), invert}) {
            SCOPED_TRACE(std::string(c.what) + (effect.empty() ? "" : ", under an effect"));
            const Picture want = renderOnce(whole, "appview.test.whole", c.inputs, effect);
            const Picture got = renderOnce(rootCompositionPath(), "appview.test.variant", c.inputs, effect);
            ASSERT_EQ(want.argb.size(), std::size_t(640 * 480));
            ASSERT_EQ(got.argb.size(), want.argb.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < want.argb.size(); ++i) differing += got.argb[i] != want.argb[i];
            EXPECT_EQ(differing, 0u);
        }
    }
}

// ---- The adjustments and the geometry through the controller's setters ----

struct Stats {
    double luma = 0;       // mean
    double spread = 0;     // standard deviation of luma
    double chroma = 0;     // mean of max - min channel
    double redMinusBlue = 0;
    double greenMinusMagenta = 0;  // g - (r + b) / 2
    double detail = 0;     // mean absolute 4-neighbour Laplacian of luma
};

double lumaOf(std::uint32_t px) {
    return 0.299 * double((px >> 16) & 0xFF) + 0.587 * double((px >> 8) & 0xFF) + 0.114 * double(px & 0xFF);
}

Stats statsOf(const Picture& p) {
    Stats s;
    double sumSq = 0;
    const double n = double(p.argb.size());
    for (std::uint32_t px : p.argb) {
        const double r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
        const double l = lumaOf(px);
        s.luma += l;
        sumSq += l * l;
        s.chroma += std::max({r, g, b}) - std::min({r, g, b});
        s.redMinusBlue += r - b;
        s.greenMinusMagenta += g - (r + b) / 2;
    }
    s.luma /= n;
    s.spread = std::sqrt(std::max(0.0, sumSq / n - s.luma * s.luma));
    s.chroma /= n;
    s.redMinusBlue /= n;
    s.greenMinusMagenta /= n;
    int count = 0;
    for (int y = 1; y < p.height - 1; ++y)
        for (int x = 1; x < p.width - 1; ++x, ++count)
            s.detail += std::abs(4 * lumaOf(p.at(x, y)) - lumaOf(p.at(x - 1, y)) - lumaOf(p.at(x + 1, y)) -
                                 lumaOf(p.at(x, y - 1)) - lumaOf(p.at(x, y + 1)));
    s.detail /= count;
    return s;
}

class AdjustmentsRenderTest : public AppViewRenderTest {
protected:
    // One published 640x480 picture with the controller's adjustments and
    // geometry driven as given, through the render object's input table.
    Picture renderWith(const std::string& identity, const std::function<void(controller::PictureAdjustments&)>& drive) {
        AppView& view = makeViewWith(realOptions(), rootCompositionPath(), {640, 480});
        setClients(true);
        controller::PictureAdjustments::Context c;
        c.mainLoop = &mMainLoop;
        c.renderer = [&view]() -> controller::Renderer* { return &view; };
        c.rendererSize = [] { return controller::Size{640, 480}; };
        controller::PictureAdjustments adjustments(std::move(c));
        drive(adjustments);
        SharingClient client(mMainLoop, identity);
        client.send(sharing::kAddInfoClient);
        EXPECT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());
        Picture p = publishAndRead(client, 1);
        mView.reset();
        return p;
    }

    // The share of sampled frame points (away from the frame's edges) that
    // show the upright picture at the point where maps puts them.
    static double mappedShare(const Picture& frame, const Picture& upright,
                              const std::function<std::pair<double, double>(double, double)>& maps) {
        int compared = 0, matching = 0;
        for (int y = 12; y < frame.height - 12; y += 12) {
            for (int x = 12; x < frame.width - 12; x += 12) {
                const auto [u, v] = maps(x + 0.5, y + 0.5);
                if (u < 2 || v < 2 || u > upright.width - 2 || v > upright.height - 2) continue;
                ++compared;
                matching += channelDistance(frame.at(x, y), upright.at(int(u), int(v))) <= 14;
            }
        }
        EXPECT_GT(compared, 200);
        return compared ? double(matching) / compared : 0;
    }
    static double unchangedShare(const Picture& a, const Picture& b) {
        return mappedShare(a, b, [](double x, double y) { return std::pair{x, y}; });
    }
};

TEST_F(AdjustmentsRenderTest, EachAdjustmentChangesTheFrameItsWay) {
    using controller::Adjustment;
    const Picture plain = renderWith("adjust.test.plain", [](auto&) {});
    ASSERT_EQ(plain.argb.size(), std::size_t(640 * 480));
    const Stats base = statsOf(plain);
    auto with = [&](const char* name, Adjustment a, float value) {
        return statsOf(renderWith(std::string("adjust.test.") + name, [&](auto& adj) {
            // Gamma's neutral value is 0.5; the fields start at 0.
            adj.setAdjustment(Adjustment::Gamma, 0.5f);
            adj.setAdjustment(a, value);
        }));
    };
    EXPECT_GT(with("exposure", Adjustment::Exposure, 0.5f).luma, base.luma + 15);
    EXPECT_LT(with("underexposure", Adjustment::Exposure, -0.5f).luma, base.luma - 15);
    EXPECT_GT(with("contrast", Adjustment::Contrast, 0.8f).spread, base.spread * 1.3);
    EXPECT_LT(with("flat", Adjustment::Contrast, -0.8f).spread, base.spread * 0.5);
    EXPECT_LT(with("grey", Adjustment::Saturation, -1.0f).chroma, 2.0);
    EXPECT_GT(base.chroma, 10.0) << "the no-camera picture has colour to lose";
    EXPECT_GT(with("saturated", Adjustment::Saturation, 0.8f).chroma, base.chroma * 1.3);
    EXPECT_GT(with("warm", Adjustment::SoftwareWhiteBalance, 0.8f).redMinusBlue, base.redMinusBlue + 10);
    EXPECT_LT(with("cool", Adjustment::SoftwareWhiteBalance, -0.8f).redMinusBlue, base.redMinusBlue - 10);
    EXPECT_GT(with("green", Adjustment::Tint, 0.8f).greenMinusMagenta, base.greenMinusMagenta + 10);
    EXPECT_GT(with("sharp", Adjustment::Sharpness, 1.0f).detail, base.detail * 1.5);
}

TEST_F(AdjustmentsRenderTest, RotationMirrorPanTiltAndZoomMoveThePicture) {
    const double w = 640, h = 480;
    const Picture upright = renderWith("geometry.test.upright", [](auto&) {});

    const Picture mirrored = renderWith("geometry.test.mirror", [](auto& adj) { adj.flip(true); });
    EXPECT_GT(mappedShare(mirrored, upright, [&](double x, double y) { return std::pair{w - x, y}; }), 0.97);
    EXPECT_LT(unchangedShare(mirrored, upright), 0.5) << "and it did move";

    // Output point p shows the upright picture at c + R(90)(p - c) / s
    // (turned clockwise, scaled by w / h to fit).
    const Picture turned = renderWith("geometry.test.turn", [](auto& adj) { adj.setRotation(90); });
    EXPECT_GT(mappedShare(turned, upright,
                          [&](double x, double y) {
                              const double s = w / h;
                              return std::pair{w / 2 - (y - h / 2) / s, h / 2 + (x - w / 2) / s};
                          }),
              0.97);
    EXPECT_LT(unchangedShare(turned, upright), 0.5);

    // A zoom of 0.5 on the bottom-left quarter: the frame shows the picture
    // at (pan w + (x - w/2) zoom, tilt h + (y - h/2) zoom).
    struct Row {
        float zoom, pan, tilt;
    };
    for (const Row& row : {Row{0.5f, 0.5f, 0.5f}, Row{0.5f, 0.25f, 0.25f}, Row{0.6f, 0.7f, 0.4f}}) {
        SCOPED_TRACE(testing::Message() << row.zoom << " " << row.pan << " " << row.tilt);
        const Picture zoomed = renderWith("geometry.test.zoom", [&](auto& adj) {
            adj.setPanTilt(row.pan, row.tilt);
            adj.setValueForKey(Value(row.zoom), "zoom");
        });
        EXPECT_GT(mappedShare(zoomed, upright,
                              [&](double x, double y) {
                                  return std::pair{row.pan * w + (x - w / 2) * row.zoom,
                                                   row.tilt * h + (y - h / 2) * row.zoom};
                              }),
                  0.95);
        EXPECT_LT(unchangedShare(zoomed, upright), 0.6);
    }
}

// The effect's picture is the frame while the effect gives one; the camera's
// picture beneath it is then not drawn, so the frame must come back to the
// camera's picture whenever the effect gives none: none named, a file that
// is not there or no composition, and after an effect that did show.
TEST_F(AppViewRenderTest, TheEffectsPictureIsTheFrameAndAnEffectThatDoesNotLoadShowsTheCamera) {
    const std::string invert =
        (std::filesystem::path(rootCompositionPath()).parent_path() / "Builtin" / "color invert.qtz").string();
    const std::string garbage = writeFile("garbage.qtz", "<?xml version=\"1.0\"?><plist><dict><key>nodes");
    AppView& view = makeRealView({640, 480});
    SharingClient client(mMainLoop, "appview.test.effects");
    client.send(sharing::kAddInfoClient);
    ASSERT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());
    const Picture plain = publishAndRead(client, 1);
    ASSERT_EQ(plain.argb.size(), std::size_t(640 * 480));
    ASSERT_GT(litShare(plain), 0.9);
    auto negative = [](std::uint32_t px) { return (px & 0xFF000000u) | (~px & 0x00FFFFFFu); };
    // The largest channel difference from the wanted picture, after a few
    // frames (an effect may take a frame or two to load).
    auto worstAfterChoosing = [&](const std::string& identifier, bool inverted) {
        view.setValueForInputKey(Value(identifier), "compositionIdentifier");
        int worst = 255;
        for (int attempt = 0; attempt < 5 && worst > 2; ++attempt) {
            const Picture frame = publishAndRead(client, 1);
            if (frame.argb.size() != plain.argb.size()) return 255;
            worst = 0;
            for (std::size_t i = 0; i < plain.argb.size(); ++i)
                worst = std::max(worst, channelDistance(frame.argb[i], inverted ? negative(plain.argb[i])
                                                                                 : plain.argb[i]));
        }
        return worst;
    };
    const struct {
        const char* what;
        std::string identifier;
        bool inverted;
    } steps[] = {
        {"an effect: its picture alone", invert, true},
        {"a file that is not there", mHome.path() + "/nothing.qtz", false},
        {"the effect again", invert, true},
        {"a file that is no composition", garbage, false},
        {"the effect once more", invert, true},
        {"no effect", "", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_LE(worstAfterChoosing(step.identifier, step.inverted), 2);
    }
}

TEST_F(AppViewTest, CompositionsThatDoNotLoadGiveAClearErrorAndNoRenderObject) {
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> inError;
    };
    const std::string broken = "#version 120\nvoid main() {\n  gl_FragColor = vec4(1.0) +;\n}\n";
    const std::string garbage = writeFile("garbage.qtz", "<?xml version=\"1.0\"?><plist><dict><key>nodes");
    const std::string notOne = writeFile(
        "array.qtz", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
    const std::string shader = copyRootComposition("broken", "adjust.frag", broken);
    const std::string missingProgram = copyRootComposition("missing");
    std::filesystem::remove(std::filesystem::path(missingProgram).parent_path() / "adjust.frag");
    const Case cases[] = {
        {"a file that is no property list", garbage, {"cannot load composition", garbage}},
        {"a property list that is no composition", notOne, {"cannot load composition", notOne, "not a dictionary"}},
        {"a missing file", mHome.path() + "/nothing.qtz", {"cannot load composition", mHome.path() + "/nothing.qtz"}},
        {"a fragment program with a syntax error",
         shader,
         {"cannot load composition", shader, "node \"adjust\"", "adjust.frag does not compile: line 3"}},
        {"a fragment program that is not there", missingProgram, {"cannot read", "adjust.frag"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto made = AppView::create(*mContext, c.path, options());
        ASSERT_FALSE(made.ok());
        for (const std::string& part : c.inError)
            EXPECT_NE(made.message().find(part), std::string::npos) << made.message();
    }
    // The context still renders: a good composition loads after them.
    EXPECT_TRUE(AppView::create(*mContext, rootCompositionPath(), options()).ok());
}

TEST_F(AppViewTest, AFrameSharingServerThatCannotBeMadeFailsTheRenderObject) {
    AppView::Options o = options();
    o.makeSharingServer = [](const std::string&, gl::GLContext&,
                             const Value&) -> foundation::Result<std::unique_ptr<AppView::SharingServer>> {
        return foundation::Error{"the identity is served by a live process"};
    };
    auto made = AppView::create(*mContext, rootCompositionPath(), std::move(o));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.message(),
              "cannot make the frame-sharing server \"LumivoAgent\" (LumivoSluiceServer): the identity is served by a "
              "live process");
}

}  // namespace
}  // namespace appviewtest
