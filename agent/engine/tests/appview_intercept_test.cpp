// The image intercepts through the real root composition on llvmpipe: the
// pictures the pass hands out are the picture the frame shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "AppViewFixture.h"
#include "engine/AppViewIntercept.h"
#include "engine/InterceptImageQCPlugin.h"

namespace {

using namespace appviewtest;

class VisibleWindow final : public AppViewIntercept::SettingsWindow {
public:
    bool isVisible() const override { return true; }
    double alphaValue() const override { return 1.0; }
};

class RecordingPicker final : public AppViewIntercept::EffectPicker {
public:
    void setCurrentInput(InterceptPicture picture) override {
        if (picture) last = std::move(picture);
    }
    InterceptPicture last;
};

// The frame texture of the render object, top row first (the texture holds
// the picture bottom-up, as GL draws it).
graph::Bitmap frameOf(AppView& view) {
    const int w = int(view.textureSize().width), h = int(view.textureSize().height);
    std::vector<std::uint8_t> rows(std::size_t(w) * std::size_t(h) * 4);
    glBindTexture(GL_TEXTURE_RECTANGLE, view.textureName());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    graph::Bitmap b;
    b.width = w;
    b.height = h;
    b.bytesPerRow = std::size_t(w) * 4;
    b.bytes.resize(rows.size());
    for (int y = 0; y < h; ++y)
        std::copy_n(rows.data() + std::size_t(h - 1 - y) * b.bytesPerRow, b.bytesPerRow,
                    b.bytes.data() + std::size_t(y) * b.bytesPerRow);
    return b;
}

// Mean absolute difference of the colour components of two pictures of one
// size, b read mirrored left to right when asked.
double meanDifference(const graph::Bitmap& a, const graph::Bitmap& b, bool mirrorB) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const int bx = mirrorB ? b.width - 1 - x : x;
            const std::uint8_t* p = a.bytes.data() + std::size_t(y) * a.bytesPerRow + std::size_t(x) * 4;
            const std::uint8_t* q = b.bytes.data() + std::size_t(y) * b.bytesPerRow + std::size_t(bx) * 4;
            for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q[c]));
        }
    return sum / (double(a.width) * a.height * 3);
}

class AppViewInterceptTest : public AppViewTest {
protected:
    void attach(AppView& view) {
        AppViewIntercept::Options o;
        o.mainLoop = &mMainLoop;
        o.notificationCenter = &mCenter;
        mIntercept = std::make_unique<AppViewIntercept>(AppViewIntercept::hostOf(view), std::move(o));
        mIntercept->setSettingsWindow(&mWindow);
        mIntercept->setEffectPicker(&mPicker);
        view.setIntercept(mIntercept.get());
    }
    void TearDown() override {
        mView.reset();
        mIntercept.reset();
        AppViewTest::TearDown();
    }

    // Renders with both panes key until the thumbnail and the picker's
    // picture came, then compares them with the last frame (from the same
    // picture: the no-camera picture is still). The thumbnail is the frame;
    // the picker's picture is the frame as it is when the client mirrors its
    // preview (flip), else the frame mirrored.
    void expectPicturesOfTheFrame(bool flip) {
        AppView& view = makeView();
        attach(view);
        // Adjusted, so that the pictures must come through the adjustments.
        view.setValueForInputKey(foundation::Value(0.4), "Contrast");
        view.setValueForInputKey(foundation::Value(0.2), "tintlevel");
        mIntercept->setFlipped(flip);
        mIntercept->zoomWindowDidBecomeKey();
        mIntercept->pickerWindowDidBecomeKey();
        *mSharingClients = true;
        setClients(true);

        // The pass asks, the next frames make the picture, a later pass collects.
        for (int i = 0; i < 120 && !(mIntercept->thumbnail() && mPicker.last); ++i) turn();
        InterceptPicture zoom = mIntercept->thumbnail();
        ASSERT_NE(zoom, nullptr) << "no zoom thumbnail after four seconds of frames";
        ASSERT_NE(mPicker.last, nullptr) << "no picker picture after four seconds of frames";

        const graph::Bitmap frame = frameOf(view);
        ASSERT_EQ(zoom->width, frame.width);
        ASSERT_EQ(zoom->height, frame.height);
        EXPECT_LT(meanDifference(*zoom, frame, false), 1.5);
        ASSERT_EQ(mPicker.last->width, frame.width);
        ASSERT_EQ(mPicker.last->height, frame.height);
        EXPECT_LT(meanDifference(*mPicker.last, frame, !flip), 1.5);
        // And it is a picture, not a blank: the other way round it differs.
        EXPECT_GT(meanDifference(*mPicker.last, frame, flip), 5.0);

        EXPECT_EQ(mRecorder.count("LumivoVideoDidStart"), 1u);
        EXPECT_TRUE(view.willStartCalled());
    }

    VisibleWindow mWindow;
    RecordingPicker mPicker;
    std::unique_ptr<AppViewIntercept> mIntercept;
};

TEST_F(AppViewInterceptTest, ThePicturesHandedOutAreTheRenderedPicture) { expectPicturesOfTheFrame(false); }

TEST_F(AppViewInterceptTest, AClientThatMirrorsItsPreviewGivesThePickerThePictureAsRendered) {
    expectPicturesOfTheFrame(true);
}

TEST_F(AppViewInterceptTest, WithNobodyAskingTheCompositionMakesNoInterceptPicture) {
    AppView& view = makeView();
    // No intercept side: nothing is asked for, so the intercepts take nothing.
    *mSharingClients = true;
    setClients(true);
    for (int i = 0; i < 45; ++i) turn();
    for (const char* name : {"zoom", "pre", "preFlipped"})
        EXPECT_EQ(InterceptExchange::shared().picture(name), nullptr) << name;
    EXPECT_FALSE(view.valueForInputKey(AppViewIntercept::kPicturesWantedKey).value().toBool());
}

}  // namespace
