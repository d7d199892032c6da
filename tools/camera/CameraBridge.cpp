/*
 * Carries pictures from a plug-in's camera stream to a loopback output, and runs that stream only
 * while the node has consumers. create() loads the plug-ins, settles one format for camera and
 * node, writes a blank picture, hooks the sample queue and last of all starts watching usage.
 * Consumer counts then arrive on the run loop and start or stop the stream, while the plug-in's
 * thread hands the newest sample to the Writer for conversion and output. The Writer's mutex is
 * where the two threads meet; its problems travel back to the loop as notes to be logged.
 */
#include "CameraBridge.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <vector>

#include "ConsumerCount.h"
#include "dal/FourCC.h"
#include "dal/Host.h"
#include "foundation/Paths.h"
#include "media/HostClock.h"
#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"
#include "media/SampleBuffer.h"
#include "media/SampleBufferQueue.h"

namespace cameratool {

namespace {

std::string sizeText(std::int32_t width, std::int32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string formatsText(const std::vector<DalVideoFormat>& formats) {
    std::string text;
    for (const DalVideoFormat& f : formats) text += (text.empty() ? "" : ", ") + sizeText(f.width, f.height);
    return text.empty() ? "none" : text;
}

// What the plug-in's thread and the main thread share: the output and the
// picture path. Outlives the bridge in the stream handler's captures; after
// close() nothing more is written.
class Writer {
public:
    // Keeps a plain pointer to an output it does not own, so close() or the end of all sample
    // calls must come before the output is destroyed. The scratch buffer is sized once for the
    // fixed format.
    Writer(LoopbackOutput& output, OutputFormat format, WriteObserver observer)
        : mOutput(&output),
          mFormat(format),
          mScratch(frameBytes(format.pixelFormat, format.width, format.height)),
          mBlank(blankFrame(format.pixelFormat, format.width, format.height)),
          mObserver(std::move(observer)) {}

    // Plug-in's thread.
    void writeSample(const media::SampleBuffer& sample) {
        const media::PixelBuffer* buffer = sample.imageBuffer().get();
        // Held through conversion and write, so close() waits for a picture in progress and the
        // output is not touched after it returns.
        std::lock_guard lock(mMutex);
        if (!mOutput) return;
        // The scratch buffer and the node are set up for exactly one size. With the node at
        // 640x480, a 320x240 picture is dropped, not scaled.
        if (!buffer || buffer->pixelFormat() != media::kPixelFormat2vuy || buffer->width() != mFormat.width ||
            buffer->height() != mFormat.height) {
            ++mDropped;
            note(buffer ? "dropped a " + sizeText(std::int32_t(buffer->width()), std::int32_t(buffer->height())) +
                              " '" + dal::fourCCText(buffer->pixelFormat()) + "' picture: the node shows " +
                              sizeText(std::int32_t(mFormat.width), std::int32_t(mFormat.height)) + " '2vuy'"
                        : std::string("dropped a sample without a picture"));
            return;
        }
        if (auto converted = convertFrom2vuy(buffer->baseAddress(), buffer->bytesPerRow(), buffer->width(),
                                             buffer->height(), mFormat.pixelFormat, mScratch);
            !converted) {
            ++mDropped;
            note(converted.message());
            return;
        }
        // put() counts its own failure, so a sample that arrives while the writer is open adds one
        // to either written or dropped.
        if (put(mScratch)) ++mWritten;
    }

    // Main thread.
    bool writeBlank() {
        std::lock_guard lock(mMutex);
        if (!mOutput || !put(mBlank)) return false;
        ++mBlanks;
        return true;
    }

    void close() {
        std::lock_guard lock(mMutex);
        mOutput = nullptr;
    }

    // The first problem not yet reported, once per kind of text.
    std::optional<std::string> takeNote() {
        std::lock_guard lock(mMutex);
        if (mNotes.empty()) return std::nullopt;
        std::string note = std::move(mNotes.front());
        mNotes.erase(mNotes.begin());
        return note;
    }

    // Called (under the writer's lock; it must only post) when a note
    // waits to be reported.
    void setNoteHandler(std::function<void()> handler) {
        // Setting a handler does not announce notes already queued; they wait for the next
        // reportNotes().
        std::lock_guard lock(mMutex);
        mNoteHandler = std::move(handler);
    }

    std::uint64_t written() const {
        std::lock_guard lock(mMutex);
        return mWritten;
    }
    std::uint64_t blanks() const {
        std::lock_guard lock(mMutex);
        return mBlanks;
    }
    std::uint64_t dropped() const {
        std::lock_guard lock(mMutex);
        return mDropped;
    }

private:
    // Under mMutex.
    bool put(std::span<const std::uint8_t> picture) {
        // Callers must have checked mOutput under the same lock.
        const OutputResult written = mOutput->write(picture);
        if (written.problem != OutputProblem::None) {
            ++mDropped;
            note(written.message);
            return false;
        }
        // Runs with the mutex held, so an observer must not ask for this writer's counters. The
        // span may point into mScratch, which the next picture overwrites; an observer that wants
        // the bytes later has to copy them.
        if (mObserver) mObserver(picture, std::int64_t(media::HostClock::system().nowNanoseconds()));
        return true;
    }
    // Under mMutex. A text is reported once: a stream of the same failure
    // would otherwise fill the log at the frame rate.
    void note(std::string text) {
        if (text == mLastNote) return;
        mLastNote = text;
        mNotes.push_back(std::move(text));
        // The mutex is still held and is not recursive: a handler that called takeNote() directly
        // would lock it a second time.
        if (mNoteHandler) mNoteHandler();
    }

    mutable std::mutex mMutex;
    LoopbackOutput* mOutput;  // guarded by mMutex; null once closed
    const OutputFormat mFormat;
    std::vector<std::uint8_t> mScratch;  // guarded by mMutex
    const std::vector<std::uint8_t> mBlank;
    const WriteObserver mObserver;
    std::uint64_t mWritten = 0, mBlanks = 0, mDropped = 0;  // guarded by mMutex
    std::vector<std::string> mNotes;                       // guarded by mMutex
    std::function<void()> mNoteHandler;                    // guarded by mMutex
    std::string mLastNote;                                 // guarded by mMutex
};

}  // namespace

// Holds the state of one bridge. If create() fails part way, stop() is not called and the reverse
// order of these members alone takes things down: host, then writer, then output.
struct CameraBridge::Impl {
    Impl(foundation::RunLoop& loop, std::unique_ptr<LoopbackOutput> output, BridgeOptions options, std::ostream& log)
        : loop(loop), options(std::move(options)), log(log), output(std::move(output)) {}

    foundation::RunLoop& loop;
    const BridgeOptions options;
    std::ostream& log;
    // Declared before the host: the plug-ins go first, and with them every
    // call of the stream handler, which writes to the output.
    std::unique_ptr<LoopbackOutput> output;
    std::shared_ptr<Writer> writer;
    std::unique_ptr<dal::Host> host;
    DalObjectID device = kDalObjectUnknown;
    DalObjectID stream = kDalObjectUnknown;
    OutputFormat format;
    UsageSource source = UsageSource::Polling;
    std::unique_ptr<foundation::FdSource> usageWatch;
    foundation::TimerRef pollTimer;
    std::string nodeForCount;
    // Atomic so the accessors can read it while the loop changes it. The test and change in
    // setConsumers() are still separate steps, so calls to that must not overlap.
    std::atomic<bool> streaming{false};
    std::atomic<std::uint32_t> consumers{0};
    std::string lastStartFailure;
    // Lets work posted to the loop know whether the bridge still lives.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

    std::ostream& say() { return log << "lumivo-camera: "; }

    // Takes one note at a time, so the writer's lock is free while the log is being written.
    void reportNotes() {
        while (auto note = writer->takeNote()) say() << *note << "\n";
    }

    // Acts on changes between none and some. Counts 0, 1, 2, 0 start the stream, log the second
    // consumer, then stop the stream. After a failed start streaming stays false, so another call
    // tries again even with an unchanged count. Needs writer, host and stream to be set.
    void setConsumers(std::uint32_t count) {
        const std::uint32_t before = consumers.exchange(count);
        reportNotes();
        if (count > 0 && !streaming) {
            if (auto started = host->startStream(device, stream); !started) {
                // Tried again at the next count; said once.
                if (started.message() != lastStartFailure)
                    say() << "cannot start the camera's stream: " << started.message() << "\n";
                lastStartFailure = started.message();
                return;
            }
            // Forgetting the old failure lets the same message be logged again if a later start
            // fails.
            lastStartFailure.clear();
            streaming = true;
            say() << "streaming " << sizeText(std::int32_t(format.width), std::int32_t(format.height)) << " "
                  << formatName(format.pixelFormat) << " to " << output->path() << " (" << count
                  << (count == 1 ? " consumer" : " consumers") << ")\n";
        } else if (count == 0 && streaming) {
            if (auto stopped = host->stopStream(device, stream); !stopped)
                say() << "cannot stop the camera's stream: " << stopped.message() << "\n";
            // Cleared even when the stop reported an error, so the next consumer leads to a new
            // startStream() call.
            streaming = false;
            // Comes after the stop request; written earlier, the blank could be followed by more
            // camera pictures.
            writer->writeBlank();
            reportNotes();
            say() << "stopped: " << output->path() << " has no consumer\n";
        } else if (count != before && streaming) {
            say() << count << (count == 1 ? " consumer" : " consumers") << " of " << output->path() << "\n";
        }
    }

    void watchEvents() {
        source = UsageSource::Events;
        // Only the bridge owns self, so lock() fails once the Impl is gone. The locked pointer
        // does not keep the Impl itself alive.
        std::weak_ptr<Impl*> alive = self;
        // V4L2 signals its events as EPOLLPRI. EPOLLERR and EPOLLHUP are reported by epoll without
        // being asked for, which is why the callback can test them. A usage count is used even if
        // an error flag comes with it.
        usageWatch = loop.addFdSource(output->fd(), EPOLLIN | EPOLLPRI, [this, alive](std::uint32_t ready) {
            if (auto count = output->takeUsage()) {
                setConsumers(*count);
            } else if ((ready & (EPOLLERR | EPOLLHUP)) && !fallingBack) {
                // A driver whose fd reports an error with no event would
                // wake the loop for ever: count open files instead.
                fallingBack = true;
                // Posted because watchOpenFiles() destroys the fd source whose callback is running
                // now. fallingBack is set first so that further wakes before the posted work runs
                // do not queue it again.
                this->loop.post([alive] {
                    if (auto impl = alive.lock()) (*impl)->watchOpenFiles();
                });
            }
        });
    }

    // Serves both as the first choice when events are not available and as the replacement when
    // they fail. The first count comes from the timer, not from this call. As each tick calls
    // setConsumers(), a stream that failed to start is tried again at the poll interval while
    // consumers remain.
    void watchOpenFiles() {
        usageWatch.reset();
        source = UsageSource::Polling;
        nodeForCount = canonicalNodePath(output->path());
        // An ownPid of 0 means the pid of this process.
        const pid_t own = options.ownPid ? options.ownPid : ::getpid();
        pollTimer = loop.addTimer(options.pollInterval, foundation::TimerRepeat::Repeating,
                                  [this, own](foundation::Timer&) {
                                      setConsumers(countNodeOpeners(options.procRoot, nodeForCount, own));
                                  });
    }

    bool fallingBack = false;

    // The order matters. The usage sources go first so no new count can restart the stream; then
    // the stream stops, the host goes, and the writer is cut off while the output still exists. No
    // blank picture is written on this path.
    void stop() {
        usageWatch.reset();
        if (pollTimer) pollTimer->invalidate();
        pollTimer.reset();
        if (streaming && host) {
            if (auto stopped = host->stopStream(device, stream); !stopped)
                say() << "cannot stop the camera's stream: " << stopped.message() << "\n";
            streaming = false;
        }
        host.reset();
        if (writer) writer->close();
    }
};

CameraBridge::CameraBridge(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

CameraBridge::~CameraBridge() {
    mImpl->stop();
}

foundation::Result<std::unique_ptr<CameraBridge>> CameraBridge::create(foundation::RunLoop& loop,
                                                                       std::unique_ptr<LoopbackOutput> output,
                                                                       BridgeOptions options, std::ostream& log,
                                                                       WriteObserver observer) {
    if (!output) return foundation::Error{"no output"};
    auto impl = std::make_unique<Impl>(loop, std::move(output), std::move(options), log);
    // Refers to the heap object, not to the unique_ptr, so it and the captured this pointers stay
    // valid when impl moves into the bridge.
    Impl& b = *impl;
    const std::string folder =
        b.options.plugInFolder.empty() ? foundation::paths::resolve(kInstalledPlugInFolder) : b.options.plugInFolder;
    b.host = std::make_unique<dal::Host>(loop, dal::HostOptions{b.options.bundleIdentifier});
    const dal::LoadReport report = b.host->loadFolder(folder);
    // A plug-in that fails to load is only logged; the camera may still come from another one in
    // the folder.
    for (const std::string& error : report.errors) b.say() << error << "\n";

    std::optional<dal::DeviceInfo> chosen;
    for (DalObjectID id : b.host->devices()) {
        auto info = b.host->describeDevice(id);
        // The first match wins. Devices that cannot be described or have no input stream are
        // passed over.
        if (info && info->name == b.options.deviceName && !info->inputStreams.empty()) {
            chosen = std::move(*info);
            break;
        }
    }
    if (!chosen)
        return foundation::Error{"no camera named \"" + b.options.deviceName + "\" among the plug-ins in " + folder +
                                 " (is Lumivo installed?)"};
    // Points into chosen, which must stay unchanged for the rest of this function.
    const dal::StreamInfo& stream = chosen->inputStreams.front();
    b.device = chosen->id;
    b.stream = stream.id;

    // A requested size must be offered or creation fails. Without one, the current format is kept
    // if its size is listed, else the first listed format is taken. With 640x480 and 320x240 on
    // offer, a current 320x240 stays, while a current 800x600 gives way to 640x480.
    std::optional<DalVideoFormat> format;
    auto listed = [&](std::int32_t w, std::int32_t h) {
        return std::find_if(stream.formats.begin(), stream.formats.end(),
                            [&](const DalVideoFormat& f) { return f.width == w && f.height == h; });
    };
    if (b.options.size) {
        auto match = listed(b.options.size->width, b.options.size->height);
        if (match == stream.formats.end())
            return foundation::Error{"the camera offers no " + sizeText(b.options.size->width, b.options.size->height) +
                                     " format (it offers " + formatsText(stream.formats) + ")"};
        format = *match;
    } else if (stream.current && listed(stream.current->width, stream.current->height) != stream.formats.end()) {
        format = *stream.current;
    } else if (!stream.formats.empty()) {
        format = stream.formats.front();
    }
    if (!format) return foundation::Error{"the camera offers no format"};
    // The writer converts from '2vuy' alone, so another layout is refused here instead of dropping
    // every picture later.
    if (format->pixelFormat != DalFourCC(media::kPixelFormat2vuy))
        return foundation::Error{"the camera's " + sizeText(format->width, format->height) + " format is '" +
                                 dal::fourCCText(format->pixelFormat) + "', not '2vuy'"};
    if (auto set = b.host->setPropertyValue(stream.id, kDalStreamPropertyFormatDescription, *format); !set)
        return foundation::Error{"cannot choose the camera's " + sizeText(format->width, format->height) +
                                 " format: " + set.message()};

    // Adding 0.5 before the cast rounds to the nearest whole rate: 29.97 becomes 30.47 and then
    // 30. A stream without a rate counts as 30.
    b.format = OutputFormat{b.options.pixelFormat, std::uint32_t(format->width), std::uint32_t(format->height),
                            std::uint32_t(stream.frameRate.value_or(30.0) + 0.5)};
    if (OutputResult set = b.output->setFormat(b.format); set.problem != OutputProblem::None)
        return foundation::Error{set.message};
    b.writer = std::make_shared<Writer>(*b.output, b.format, std::move(observer));
    // Shows that the node accepts a picture before the camera is involved. No note handler is set
    // yet, so the reason for a failure is fetched directly.
    if (!b.writer->writeBlank()) {
        auto note = b.writer->takeNote();
        return foundation::Error{note ? *note : "cannot write to " + b.output->path()};
    }
    // What goes wrong on the plug-in's thread is said on the loop, soon.
    b.writer->setNoteHandler([&loop, alive = std::weak_ptr<Impl*>(b.self)] {
        // The handler runs under the writer's lock, possibly on the plug-in's thread, so it only
        // posts. The bridge may be gone when the posted work runs, hence the weak pointer.
        loop.post([alive] {
            if (auto impl = alive.lock()) (*impl)->reportNotes();
        });
    });

    // Captures the writer, not the Impl, so a late call still finds a valid object and does
    // nothing once it is closed.
    auto queue = b.host->copyBufferQueue(stream.id, [writer = b.writer](const dal::StreamEvent& event) {
        auto* samples = static_cast<media::SampleBufferQueue*>(event.queue);
        if (!samples) return;
        std::unique_ptr<media::SampleBuffer> newest;
        // Empties the queue and keeps the last sample, so delay does not build up. If three are
        // waiting, the third is written; the first two are released and not counted as dropped.
        while (auto sample = samples->dequeue())
            if (*sample) newest = std::move(*sample);
        if (newest) writer->writeSample(*newest);
    });
    if (!queue) return foundation::Error{"cannot take the camera's stream: " + queue.message()};

    // Watching starts last because a count may start the stream, which needs the format, writer
    // and queue in place. If events are unwanted or cannot be subscribed to, usageWatch stays null
    // and the next line turns to polling.
    if (!b.options.pollOnly && b.output->subscribeUsage()) b.watchEvents();
    if (!b.usageWatch) b.watchOpenFiles();
    b.say() << "showing \"" << chosen->name << "\" on " << b.output->path() << " as "
            << sizeText(format->width, format->height) << " " << formatName(b.format.pixelFormat) << " (camera formats "
            << formatsText(stream.formats) << "; consumers by "
            << (b.source == UsageSource::Events ? "the driver's events" : "open files") << ")\n";
    return std::unique_ptr<CameraBridge>(new CameraBridge(std::move(impl)));
}

const OutputFormat& CameraBridge::format() const { return mImpl->format; }
// Can change from Events to Polling during the bridge's life, when the event source fails.
UsageSource CameraBridge::usageSource() const { return mImpl->source; }
bool CameraBridge::streaming() const { return mImpl->streaming; }
std::uint32_t CameraBridge::consumers() const { return mImpl->consumers; }
// This and the two counters below take the writer's lock, so they may wait for a picture being
// written.
std::uint64_t CameraBridge::framesWritten() const { return mImpl->writer->written(); }
std::uint64_t CameraBridge::blanksWritten() const { return mImpl->writer->blanks(); }
std::uint64_t CameraBridge::framesDropped() const { return mImpl->writer->dropped(); }
// Feeds the same path as the watchers; the count holds until the next event or poll brings
// another.
void CameraBridge::setConsumers(std::uint32_t count) { mImpl->setConsumers(count); }

}  // namespace cameratool
