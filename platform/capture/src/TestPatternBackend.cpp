// The test-pattern camera: YUYV frames drawn on a loop thread of its own, on
// a repeating timer of the camera's clock.
#include "capture/TestPatternBackend.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/RunLoop.h"

namespace capture {

namespace {

constexpr std::uint32_t kBarCount = 8;
// The cells show the frame number modulo 65536, so frame 65536 looks like frame 0.
constexpr std::uint32_t kCounterBits = 16;

struct Yuv {
    std::uint8_t y, u, v;
};

// BT.601, limited range, as cameras send it.
constexpr Yuv yuvFromRgb(int r, int g, int b) {
    // Fixed point with 8 fraction bits; the added 128 rounds before the shift. White (255, 255,
    // 255) gives y = (56100 + 128 >> 8) + 16 = 235 and u = v = 128. Sums can be negative: v of the
    // blue bar is (-3310 >> 8) + 128 = 115.
    return {static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

// 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[kBarCount] = {yuvFromRgb(191, 191, 191), yuvFromRgb(191, 191, 0), yuvFromRgb(0, 191, 191),
                                  yuvFromRgb(0, 191, 0),     yuvFromRgb(191, 0, 191), yuvFromRgb(191, 0, 0),
                                  yuvFromRgb(0, 0, 191),     yuvFromRgb(16, 16, 16)};
constexpr Yuv kWhite = yuvFromRgb(255, 255, 255);
constexpr Yuv kBlack = yuvFromRgb(0, 0, 0);
// Its luma of 51 lies between the 16 of black and the 235 of white, so both kinds of counter cell
// stand out.
constexpr Yuv kGround = yuvFromRgb(40, 40, 48);

// Fills [x0, x1) x [y0, y1) of a YUYV frame (x0 and x1 even).
void fill(std::uint8_t* frame, std::uint32_t stride, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
          std::uint32_t y1, Yuv colour) {
    for (std::uint32_t y = y0; y < y1; ++y) {
        std::uint8_t* row = frame + std::size_t(y) * stride;
        // Four bytes hold two pixels that share one u and one v, hence the step of 2. An odd x0
        // would swap u and v, and an odd x1 would paint one pixel too many. Nothing is clipped:
        // the caller keeps the rectangle inside the frame.
        for (std::uint32_t x = x0; x < x1; x += 2) {
            row[x * 2 + 0] = colour.y;
            row[x * 2 + 1] = colour.u;
            row[x * 2 + 2] = colour.y;
            row[x * 2 + 3] = colour.v;
        }
    }
}

// Rounds down to a whole YUYV pixel pair: 41 becomes 40.
std::uint32_t even(std::uint32_t value) { return value & ~1u; }

// The still part of a frame: bars over the top two thirds, a dark ground
// below, where the moving box and the counter go.
std::vector<std::uint8_t> drawBackground(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 2);
    const std::uint32_t stride = width * 2;
    const std::uint32_t barsEnd = height * 2 / 3;
    for (std::uint32_t bar = 0; bar < kBarCount; ++bar) {
        // Both edges come from the bar's number, so rounding does not add up and each bar starts
        // where the last one ended. At 1280 wide, bar 3 covers 480 to 640.
        fill(frame.data(), stride, even(width * bar / kBarCount), even(width * (bar + 1) / kBarCount), 0, barsEnd,
             kBars[bar]);
    }
    fill(frame.data(), stride, 0, even(width), barsEnd, height, kGround);
    return frame;
}

// Draws frame number `number` over the background: a box that moves along the
// ground, one step a frame, and the number's low bits as white and black cells.
void drawMoving(std::uint8_t* frame, std::uint32_t width, std::uint32_t height, std::uint64_t number) {
    const std::uint32_t stride = width * 2;
    const std::uint32_t barsEnd = height * 2 / 3;
    // At 640x480 the bars end at row 320, the box is 60 pixels, travel is 580 and the step is 8.
    // Frame 72 puts the box at x = 576, and frame 73 wraps to 584 % 580 = 4.
    const std::uint32_t box = even(height / 8);
    const std::uint32_t travel = even(width - box);
    // Below 160 pixels wide, the even part of width / 80 is 0 and the box would stand still, hence
    // the minimum of 2.
    const std::uint32_t step = std::max<std::uint32_t>(2, even(width / 80));
    // The remainder stays below travel, which keeps the box's right edge inside the frame. A
    // travel of 0 is handled apart because it cannot be a divisor.
    const std::uint32_t x = travel == 0 ? 0 : even(static_cast<std::uint32_t>((number * step) % travel));
    const std::uint32_t boxTop = barsEnd + (height - barsEnd - box) / 4;
    fill(frame, stride, x, x + box, boxTop, boxTop + box, kWhite);

    // The four extra cells make a margin of two on each side. At 640 wide a cell is 32 pixels, so
    // bit 15 starts at x = 64 and bit 0 at x = 544.
    const std::uint32_t cell = even(width / (kCounterBits + 4));
    const std::uint32_t cellTop = height - cell - cell / 2;
    for (std::uint32_t bit = 0; bit < kCounterBits; ++bit) {
        const std::uint32_t left = cell * 2 + (kCounterBits - 1 - bit) * cell;
        // The highest bit is leftmost, so the row reads as a binary number; the 2 pixels left off
        // each cell keep neighbours of one colour apart.
        fill(frame, stride, left, left + cell - 2, cellTop, cellTop + cell, (number >> bit & 1) ? kWhite : kBlack);
    }
}

// Frame bytes go back here when the last reference to a frame goes, so a
// stream draws into a few buffers over and over.
class BufferPool {
public:
    // A reused buffer still holds its old picture, so the caller must overwrite all of it, as
    // deliverFrame() does with the background.
    std::vector<std::uint8_t> take(std::size_t size) {
        std::lock_guard lock(mMutex);
        for (auto it = mFree.begin(); it != mFree.end(); ++it) {
            if (it->size() != size) continue;
            std::vector<std::uint8_t> bytes = std::move(*it);
            mFree.erase(it);
            return bytes;
        }
        return std::vector<std::uint8_t>(size);
    }
    void giveBack(std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mMutex);
        // Beyond kKept idle buffers, the bytes are simply freed with the parameter. The limit does
        // not count buffers in use by frames.
        if (mFree.size() < kKept) mFree.push_back(std::move(bytes));
    }

private:
    static constexpr std::size_t kKept = 4;
    std::mutex mMutex;
    std::vector<std::vector<std::uint8_t>> mFree;  // guarded by mMutex
};

// Backing of one delivered frame. The destructor runs on whichever thread drops the last
// reference, which is why the pool has a lock. Sharing ownership of the pool lets a frame outlive
// its camera. The pool must be set before destruction, since it is used without a check.
struct PatternFrame {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<BufferPool> pool;
    ~PatternFrame() { pool->giveBack(std::move(bytes)); }
};

CameraDescription patternDescription() {
    CameraDescription description;
    description.uniqueID = kTestPatternUniqueID;
    description.localizedName = kTestPatternName;
    description.modelID = kTestPatternModelID;
    description.transport = kTransportBuiltIn;
    return description;
}

std::vector<CameraFormat> patternFormats() {
    // The first entry is the format a new camera starts with, because mCurrent begins at 0.
    return {{V4L2_PIX_FMT_YUYV, 640, 480, {kTestPatternFrameRate}},
            {V4L2_PIX_FMT_YUYV, 1280, 720, {kTestPatternFrameRate}}};
}

FrameLayout layoutFor(const CameraFormat& format) {
    // Must agree with the packing in drawBackground(): two bytes a pixel and no padding, so
    // 640x480 has rows of 1280 bytes and 614400 in all.
    return {format.pixelFormat, format.width, format.height, format.width * 2, format.width * format.height * 2};
}

// Callers change the state under mMutex, while the stream's thread runs deliverFrame(), which
// copies what it needs under that lock and then draws and delivers without it. A stream needs
// open() first; close() and destruction both end it.
class TestPatternCamera final : public BackendCamera {
public:
    // Only a reference is kept, so the clock must outlive the camera.
    explicit TestPatternCamera(foundation::Clock& clock) : mClock(clock) {}
    // The timer's callback holds a plain this, so the thread has to be gone before the members
    // are.
    ~TestPatternCamera() override { stopStream(); }

    CameraDescription description() const override { return patternDescription(); }

    foundation::Result<void> open() override {
        std::lock_guard lock(mMutex);
        mOpen = true;
        return {};
    }
    void close() override {
        // Called before the lock is taken, because stopStream() locks the same non-recursive
        // mutex.
        stopStream();
        std::lock_guard lock(mMutex);
        mOpen = false;
    }
    bool isOpen() const override {
        std::lock_guard lock(mMutex);
        return mOpen;
    }

    // The list is const after construction and needs no lock, unlike mCurrent.
    foundation::Result<std::vector<CameraFormat>> formats() override { return mFormats; }
    foundation::Result<CameraFormat> currentFormat() override {
        std::lock_guard lock(mMutex);
        return mFormats[mCurrent];
    }
    foundation::Result<void> setCurrentFormat(const CameraFormat& format) override {
        std::lock_guard lock(mMutex);
        for (std::size_t i = 0; i < mFormats.size(); ++i) {
            if (mFormats[i].sameFormat(format)) {
                mCurrent = i;  // a running stream draws its next frame in it
                return {};
            }
        }
        return foundation::Error{std::string(kTestPatternName) + " offers no " + std::to_string(format.width) + "x" +
                                 std::to_string(format.height) + " in that pixel format"};
    }
    foundation::Result<double> currentFrameRate() override { return kTestPatternFrameRate; }

    foundation::Result<std::vector<V4l2Control>> controls() override { return std::vector<V4l2Control>{}; }
    foundation::Result<std::int32_t> controlValue(std::uint32_t id) override {
        return foundation::Error{std::string(kTestPatternName) + " has no control " + std::to_string(id)};
    }
    foundation::Result<void> setControlValue(std::uint32_t id, std::int32_t) override {
        return foundation::Error{std::string(kTestPatternName) + " has no control " + std::to_string(id)};
    }

    foundation::Result<StreamFormat> startStream(const StreamRequest& request, StreamCallbacks callbacks) override {
        std::lock_guard lock(mMutex);
        if (!mOpen) return foundation::Error{std::string("cannot start ") + kTestPatternName + ": not open"};
        if (mThread) return foundation::Error{std::string("cannot start ") + kTestPatternName + ": it streams already"};
        // Always holds a value, since mFormats is never empty; that is why it is dereferenced
        // unchecked below.
        const auto chosen = chooseStreamFormat(mFormats, mFormats[mCurrent].pixelFormat, request);
        for (std::size_t i = 0; i < mFormats.size(); ++i) {
            if (mFormats[i].sameFormat(*chosen)) mCurrent = i;
        }
        mCallbacks = std::move(callbacks);
        // Each stream counts its frames from 0 again.
        mFrameNumber = 0;
        mThread = std::make_unique<foundation::LoopThread>("test pattern", mClock);
        const auto interval = std::chrono::duration_cast<foundation::Duration>(
            std::chrono::duration<double>(1.0 / kTestPatternFrameRate));
        mTimer = mThread->loop().addTimer(interval, foundation::TimerRepeat::Repeating,
                                          [this](foundation::Timer&) { deliverFrame(); });
        return streamFormat(mFormats[mCurrent]);
    }

    void stopStream() override {
        std::unique_ptr<foundation::LoopThread> thread;
        foundation::TimerRef timer;
        {
            std::lock_guard lock(mMutex);
            // Taking both out under the lock makes a repeated stop harmless: the second call finds
            // them null.
            thread = std::move(mThread);
            timer = std::move(mTimer);
        }
        if (timer) timer->invalidate();
        // Joins the thread: a frame being drawn is delivered before this
        // returns, none after. The lock is not held: drawing takes it.
        thread.reset();
        std::lock_guard lock(mMutex);
        // Cleared only after the join, so the last frame still finds its callback. This also lets
        // go of whatever the callbacks captured.
        mCallbacks = {};
    }

    bool isStreaming() const override {
        std::lock_guard lock(mMutex);
        return mThread != nullptr;
    }

private:
    static StreamFormat streamFormat(const CameraFormat& format) {
        // The clean aperture is the whole frame.
        return {format, double(format.width), double(format.height)};
    }

    // The stream's thread, at each tick of the timer.
    void deliverFrame() {
        CameraFormat format;
        std::uint64_t number = 0;
        std::function<void(const PixelBufferRef&, const StreamFormat&)> onFrame;
        {
            // One snapshot per tick: if setCurrentFormat() runs while a frame is being drawn, that
            // frame keeps its old size and layout throughout.
            std::lock_guard lock(mMutex);
            format = mFormats[mCurrent];
            number = mFrameNumber++;
            onFrame = mCallbacks.onFrame;
        }
        // A stream started without a frame callback still counts its ticks but draws nothing.
        if (!onFrame) return;
        const std::vector<std::uint8_t>& background = backgroundFor(format);
        auto backing = std::make_shared<PatternFrame>();
        backing->pool = mPool;
        backing->bytes = mPool->take(background.size());
        // The cached background must stay clean for later frames, so the box and the counter are
        // drawn on a copy.
        std::memcpy(backing->bytes.data(), background.data(), background.size());
        drawMoving(backing->bytes.data(), format.width, format.height, number);
        // The view is made before backing is moved from. The move passes on ownership only, so the
        // bytes stay where they are and the view remains valid.
        const std::span<const std::uint8_t> bytes(backing->bytes);
        auto frame = std::make_shared<const PixelBuffer>(layoutFor(format), bytes,
                                                         std::shared_ptr<const void>(std::move(backing)), number);
        // mMutex is not held here, so the callback may call methods that take it, such as
        // currentFormat().
        onFrame(frame, streamFormat(format));
    }

    // Stream thread only.
    const std::vector<std::uint8_t>& backgroundFor(const CameraFormat& format) {
        for (const auto& [size, bytes] : mBackgrounds) {
            if (size.first == format.width && size.second == format.height) return bytes;
        }
        mBackgrounds.emplace_back(std::make_pair(format.width, format.height),
                                  drawBackground(format.width, format.height));
        // The reference lasts until another size is added; deliverFrame() is done with it within
        // the same tick.
        return mBackgrounds.back().second;
    }

    foundation::Clock& mClock;
    const std::vector<CameraFormat> mFormats = patternFormats();
    const std::shared_ptr<BufferPool> mPool = std::make_shared<BufferPool>();
    mutable std::mutex mMutex;
    bool mOpen = false;                             // guarded by mMutex
    std::size_t mCurrent = 0;                       // guarded by mMutex
    StreamCallbacks mCallbacks;                     // guarded by mMutex
    std::uint64_t mFrameNumber = 0;                 // guarded by mMutex
    std::unique_ptr<foundation::LoopThread> mThread;  // guarded by mMutex; destroyed outside it
    foundation::TimerRef mTimer;                    // guarded by mMutex
    // The still part of each size, drawn once (stream thread).
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>>> mBackgrounds;
};

// Hands out the same camera object on each call, so the pointer comparison in Registry::refresh()
// finds the existing Device instead of making a new one.
class TestPatternBackend final : public Backend {
public:
    explicit TestPatternBackend(foundation::Clock& clock) : mCamera(std::make_shared<TestPatternCamera>(clock)) {}

    std::vector<std::shared_ptr<BackendCamera>> cameras() override { return {mCamera}; }
    // The list never changes.
    void setChangeHandler(std::function<void()>) override {}

private:
    std::shared_ptr<TestPatternCamera> mCamera;
};

}  // namespace

std::unique_ptr<Backend> makeTestPatternBackend() { return makeTestPatternBackend(foundation::Clock::system()); }

// The clock is passed on by reference and must outlive the backend and any camera still held
// elsewhere.
std::unique_ptr<Backend> makeTestPatternBackend(foundation::Clock& clock) {
    return std::make_unique<TestPatternBackend>(clock);
}

}  // namespace capture
