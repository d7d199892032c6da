// The host session behind lumivo-host.
#include "HostSession.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "FrameTally.h"
#include "Picture.h"
#include "PngFile.h"
#include "StreamQueue.h"
#include "Summary.h"
#include "dal/FourCC.h"
#include "dal/Host.h"
#include "foundation/Paths.h"
#include "foundation/UniqueFd.h"
#include "media/Attachments.h"
#include "media/HostClock.h"
#include "media/PixelFormat.h"

namespace hosttool {
namespace {

constexpr const char* kInstalledPlugInFolder = "/Library/CoreMediaIO/Plug-Ins/DAL";

std::ostream& complain(std::ostream& err) {
    return err << "lumivo-host: ";
}

// The raw frames, one after another, rows without padding. The first
// failure ends the writing and is kept for the report. It remembers the
// sizes it wrote, since a dump of mixed sizes cannot be read as one.
class DumpFile {
public:
    // The constructor is private, so a DumpFile comes into being only with an open descriptor. An
    // existing file is emptied here, before any frame has arrived.
    static foundation::Result<DumpFile> create(const std::string& path) {
        foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return foundation::Error{"cannot create " + path + ": " + std::strerror(errno)};
        return DumpFile(path, std::move(fd));
    }

    void write(const PictureView& view) {
        if (!mError.empty()) return;
        const std::size_t rowBytes = view.tightBytesPerRow();
        // A view without a row size leaves neither bytes nor an entry in the list of sizes.
        if (rowBytes == 0) return;
        const FrameSize size{std::int32_t(view.width), std::int32_t(view.height)};
        if (std::find(mSizes.begin(), mSizes.end(), size) == mSizes.end()) mSizes.push_back(size);
        // Goes row by row, because bytesPerRow may include padding that must not reach the file.
        // An error in one row ends the loop.
        for (std::uint32_t row = 0; row < view.height && mError.empty(); ++row)
            writeAll(view.bytes + row * view.bytesPerRow, rowBytes);
    }

    // The sizes of the frames written, in the order they first came.
    const std::vector<FrameSize>& sizes() const { return mSizes; }

    // Answers the first error, after closing the file.
    std::string finish() {
        // The file is closed even after a failed write, but the earlier error is the one kept. The
        // result of close counts, since some file systems report a failed write only then.
        // release() gives up ownership first, so the descriptor is not closed a second time by the
        // destructor.
        if (mFd && ::close(mFd.release()) != 0 && mError.empty())
            mError = "cannot write " + mPath + ": " + std::strerror(errno);
        return mError;
    }

private:
    DumpFile(std::string path, foundation::UniqueFd fd) : mPath(std::move(path)), mFd(std::move(fd)) {}

    // write may take fewer bytes than asked, so the loop advances by what was taken until nothing
    // is left.
    void writeAll(const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(mFd.get(), bytes, size);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes written counts as a failure too; otherwise the loop could spin without
            // progress.
            if (n <= 0) {
                mError = "cannot write " + mPath + ": " + (n < 0 ? std::strerror(errno) : "nothing written");
                return;
            }
            bytes += n;
            size -= std::size_t(n);
        }
    }

    std::string mPath;
    foundation::UniqueFd mFd;
    // Doubles as the state of the file: once it holds text, write() does nothing more.
    std::string mError;
    std::vector<FrameSize> mSizes;
};

// Owns one sample on its way to the main loop. The time is taken at the dequeue, so waiting in the
// inbox does not make a frame look late.
struct Arrival {
    std::unique_ptr<media::SampleBuffer> sample;
    std::int64_t arrivalNs = 0;
};

// Where the plug-in's thread leaves what it took from the queue for the
// main loop. Once closed it takes nothing more: what still comes is released
// at once, on the plug-in's thread, while the plug-in is surely loaded.
// Thread rules: any thread.
class FrameInbox {
public:
    // Answers whether the inbox was empty, so the caller posts one drain.
    bool put(std::vector<Arrival>&& arrivals) {
        std::lock_guard lock(mMutex);
        // The arrivals are not moved from here, so they stay with the caller and are released when
        // its vector goes out of scope.
        if (mClosed) return false;
        // Only the batch that finds the inbox empty asks for a drain. A second batch that comes
        // before the drain has run is picked up by the same one, and takeAll() empties the inbox
        // so that the next batch asks again.
        const bool wasEmpty = mArrivals.empty();
        std::move(arrivals.begin(), arrivals.end(), std::back_inserter(mArrivals));
        return wasEmpty;
    }
    std::vector<Arrival> takeAll() {
        // Only the exchange happens under the lock; measuring and dumping the frames do not hold
        // up the plug-in's thread.
        std::lock_guard lock(mMutex);
        return std::exchange(mArrivals, {});
    }
    // What is already inside stays there for one last takeAll().
    void close() {
        std::lock_guard lock(mMutex);
        mClosed = true;
    }

private:
    std::mutex mMutex;
    std::vector<Arrival> mArrivals;  // guarded by mMutex
    bool mClosed = false;            // guarded by mMutex
};

// Tries the current key before the legacy one. An attachment that is missing or holds no integer
// leads on to the next key.
std::optional<std::int64_t> hostTimeOf(const media::SampleBuffer& sample) {
    for (std::string_view key : {media::kHostTimeAttachmentKey, media::kLegacyHostTimeAttachmentKey})
        if (auto attachment = sample.attachments().get(key))
            if (auto ns = attachment->value.getInteger()) return *ns;
    return std::nullopt;
}

// Measures every frame the main loop is handed, writes the dump and keeps a
// copy of the last picture. Thread rules: main thread.
class FrameCollector {
public:
    FrameCollector(foundation::RunLoop& loop, std::optional<std::uint32_t> limit, double rateHint,
                   std::optional<FrameSize> chosenSize, std::optional<DumpFile> dump, bool keepLast,
                   SampleObserver observer)
        : mLoop(loop),
          mLimit(limit),
          mTally(rateHint, chosenSize),
          mDump(std::move(dump)),
          mKeepLast(keepLast),
          mObserver(std::move(observer)) {}

    // Frames past the limit are released unmeasured. Reaching the limit
    // stops the main loop when `atLimit` says so (only while it runs: a
    // stop of a loop that is not running would end its next run at once).
    enum class AtLimit { StopLoop, Continue };
    // Takes the arrivals by value, so every sample of the batch, measured or not, is released by
    // the end of the call.
    void take(std::vector<Arrival> arrivals, AtLimit atLimit = AtLimit::StopLoop) {
        // Remembers the state before the batch so that only the call that crosses the limit stops
        // the loop. With a limit of 10 and 8 frames counted, a batch of 4 has two measured, two
        // released and one stop; a later batch stops nothing.
        const bool below = !reachedLimit();
        for (Arrival& arrival : arrivals) {
            if (reachedLimit()) break;
            take(*arrival.sample, arrival.arrivalNs);
        }
        if (below && reachedLimit() && atLimit == AtLimit::StopLoop) mLoop.stop();
    }
    // Without a limit this stays false, and the run ends by time alone.
    bool reachedLimit() const { return mLimit && mTally.frames() >= *mLimit; }

    const FrameTally& tally() const { return mTally; }
    std::optional<std::uint32_t> firstPixelFormat() const { return mFirstPixelFormat; }
    const std::optional<Picture>& lastPicture() const { return mLastPicture; }
    const std::string& pictureError() const { return mPictureError; }
    // Closes the dump; answers its first error.
    std::string finishDump() { return mDump ? mDump->finish() : std::string(); }
    // Unset without a dump.
    std::optional<std::vector<FrameSize>> dumpSizes() const {
        if (!mDump) return std::nullopt;
        return mDump->sizes();
    }

private:
    // Measures one frame. One without an image buffer still counts in the tally, but has no size
    // or brightness and adds nothing to the dump.
    void take(const media::SampleBuffer& sample, std::int64_t arrivalNs) {
        FrameRecord record;
        record.presentationTime = sample.presentationTimeStamp();
        record.duration = sample.duration();
        record.hostTimeNs = hostTimeOf(sample);
        record.arrivalNs = arrivalNs;
        const media::PixelBuffer* buffer = sample.imageBuffer().get();
        if (buffer) {
            const PictureView view = PictureView::of(*buffer);
            record.size = FrameSize{std::int32_t(view.width), std::int32_t(view.height)};
            // Keeps the format of the first picture; the summary prefers it to the format the
            // stream announced.
            if (!mFirstPixelFormat) mFirstPixelFormat = view.pixelFormat;
            if (auto stats = pictureStats(view)) {
                record.meanLuma = stats->meanLuma;
                record.black = stats->black;
            } else if (mPictureError.empty()) {
                // Only the first picture error is kept, so a stream of unreadable frames gives one
                // message and not one per frame.
                mPictureError = stats.message();
            }
            if (mDump) mDump->write(view);
            if (mKeepLast) {
                // A copy, because the sample is released soon after and the snapshot is written
                // after the plug-ins are unloaded. If copying fails, the previous picture stays.
                if (auto copy = Picture::copyOf(view))
                    mLastPicture = std::move(*copy);
                else if (mPictureError.empty())
                    mPictureError = copy.message();
            }
        }
        // The tally is updated before the observer runs, so the frame is already counted when the
        // observer sees it.
        mTally.add(record);
        if (mObserver) mObserver(sample, arrivalNs);
    }

    foundation::RunLoop& mLoop;
    const std::optional<std::uint32_t> mLimit;
    FrameTally mTally;
    std::optional<DumpFile> mDump;
    const bool mKeepLast;
    const SampleObserver mObserver;
    std::optional<std::uint32_t> mFirstPixelFormat;
    std::optional<Picture> mLastPicture;
    std::string mPictureError;
};

std::string formatsText(const std::vector<DalVideoFormat>& formats) {
    std::string text;
    for (const DalVideoFormat& format : formats) {
        if (!text.empty()) text += ", ";
        text += sizeText(FrameSize{format.width, format.height}) + " '" + dal::fourCCText(format.pixelFormat) + "'";
    }
    return text.empty() ? "none" : text;
}

}  // namespace

// Loads the plug-ins, streams from the chosen device, counts what came, unloads, and then writes
// the snapshot and the summary. A failure along the way is reported to err but does not skip the
// unloading or the summary.
int runHostSession(const HostArguments& arguments, foundation::RunLoop& mainLoop, std::ostream& out,
                   std::ostream& err, const SampleObserver& observer) {
    HostSummary summary;
    bool outputFailed = false;
    // Lives outside the host's block so the picture can be encoded once the host is gone.
    std::optional<Picture> lastPicture;

    {
        dal::Host host(mainLoop, dal::HostOptions{arguments.bundleIdentifier});
        const std::string folder =
            arguments.plugInFolder.empty() ? foundation::paths::resolve(kInstalledPlugInFolder) : arguments.plugInFolder;
        const dal::LoadReport report = host.loadFolder(folder);
        // A load error does not end the session; the devices that did come up are still listed and
        // can be used.
        for (const std::string& error : report.errors) complain(err) << error << "\n";

        std::optional<dal::DeviceInfo> chosen;
        for (DalObjectID id : host.devices()) {
            auto info = host.describeDevice(id);
            if (!info) {
                complain(err) << info.message() << "\n";
                continue;
            }
            summary.devices.push_back(DeviceEntry{info->name, info->maker, info->uid});
            // The first device with the name wins; later ones of the same name are only listed.
            if (!chosen && info->name == arguments.deviceName) chosen = *info;
        }
        // With --json, out must hold nothing but the one object, so the progress lines are left
        // out here and below.
        if (!arguments.json) {
            out << "devices: " << summary.devices.size() << "\n";
            for (const DeviceEntry& device : summary.devices)
                out << "  \"" << device.name << "\" from \"" << device.maker << "\", unique id \"" << device.uid
                    << "\"\n";
        }

        std::shared_ptr<FrameCollector> collector;
        std::shared_ptr<FrameInbox> inbox;
        bool streaming = false;
        DalObjectID streamId = kDalObjectUnknown;
        // Called in place, so each return leaves only the choosing and streaming, and the cleanup
        // after it still runs. The variables above are declared outside because that cleanup needs
        // them.
        [&] {
            if (!chosen) {
                complain(err) << "no device named \"" << arguments.deviceName << "\" among "
                              << summary.devices.size() << " devices in " << folder << "\n";
                return;
            }
            if (chosen->inputStreams.empty()) {
                complain(err) << "device \"" << chosen->name << "\" has no input stream\n";
                return;
            }
            // Only the device's first input stream is used.
            const dal::StreamInfo& stream = chosen->inputStreams.front();
            streamId = stream.id;
            for (const DalVideoFormat& format : stream.formats)
                summary.formats.push_back(FrameSize{format.width, format.height});
            if (!arguments.json) out << "formats of \"" << chosen->name << "\": " << formatsText(stream.formats) << "\n";

            // --size decides first, then the stream's current format, then the first one it
            // offers. Only a size asked for is set on the stream; the other two merely say what to
            // expect.
            std::optional<DalVideoFormat> format = stream.current;
            if (arguments.size) {
                // Compares width and height alone, so of several pixel formats in one size the
                // first listed is taken.
                auto match = std::find_if(stream.formats.begin(), stream.formats.end(), [&](const DalVideoFormat& f) {
                    return f.width == arguments.size->width && f.height == arguments.size->height;
                });
                if (match == stream.formats.end()) {
                    complain(err) << "device \"" << chosen->name << "\" offers no " << sizeText(*arguments.size)
                                  << " format (it offers " << formatsText(stream.formats) << ")\n";
                    return;
                }
                if (auto set = host.setPropertyValue(stream.id, kDalStreamPropertyFormatDescription, *match); !set) {
                    complain(err) << set.message() << "\n";
                    return;
                }
                format = *match;
            } else if (!format && !stream.formats.empty()) {
                format = stream.formats.front();
            }
            if (format) {
                summary.size = FrameSize{format->width, format->height};
                summary.pixelFormat = format->pixelFormat;
            }

            // Also the tally's fallback period and the base of the time limit below, so it must
            // hold the requested rate by then.
            double rate = stream.frameRate.value_or(30.0);
            if (arguments.rate) {
                rate = *arguments.rate;
                if (auto set = host.setPropertyValue(stream.id, kDalStreamPropertyFrameRate, rate); !set) {
                    complain(err) << set.message() << "\n";
                    return;
                }
            }

            std::optional<DumpFile> dump;
            // The file is created only after the device, format and rate were accepted, so a
            // mistyped device name does not empty an existing dump.
            if (!arguments.dumpPath.empty()) {
                auto file = DumpFile::create(arguments.dumpPath);
                if (!file) {
                    complain(err) << file.message() << "\n";
                    outputFailed = true;
                    return;
                }
                dump = std::move(*file);
            }
            std::optional<FrameSize> chosenSize;
            if (format) chosenSize = FrameSize{format->width, format->height};
            collector = std::make_shared<FrameCollector>(mainLoop, arguments.frames, rate, chosenSize,
                                                         std::move(dump), !arguments.snapshotPath.empty(), observer);

            inbox = std::make_shared<FrameInbox>();
            // A drain still queued when the session is over finds no collector.
            auto drain = [inbox, target = std::weak_ptr<FrameCollector>(collector)] {
                if (auto collector = target.lock()) collector->take(inbox->takeAll());
            };
            // The callback owns a share of the inbox but reaches the collector only through the
            // weak pointer in drain. It touches no collector state itself: measuring happens on
            // the main loop.
            auto queue = host.copyBufferQueue(stream.id, [inbox, drain, &mainLoop](const dal::StreamEvent& event) {
                SampleBufferQueue* samples = sampleBufferQueue(event.queue);
                if (!samples) return;
                std::vector<Arrival> arrivals;
                // Empties the queue in one go, since one event may stand for several samples.
                while (auto sample = samples->dequeue()) {
                    const auto now = std::int64_t(media::HostClock::system().nowNanoseconds());
                    // An entry without a sample is skipped, so take() can dereference every
                    // arrival.
                    if (*sample) arrivals.push_back(Arrival{std::move(*sample), now});
                }
                if (!arrivals.empty() && inbox->put(std::move(arrivals))) mainLoop.post(drain);
            });
            // The collector exists by now although streaming is still false, so the cleanup closes
            // the dump without stopping a stream that never started.
            if (!queue) {
                complain(err) << queue.message() << "\n";
                return;
            }
            // Started only once the queue callback is in place, so the first frames find someone
            // to take them.
            if (auto started = host.startStream(chosen->id, stream.id); !started) {
                complain(err) << started.message() << "\n";
                return;
            }
            streaming = true;
            if (!arguments.json)
                out << "streaming " << (format ? sizeText(FrameSize{format->width, format->height}) : "?") << " at "
                    << rate << " frames a second\n";

            // With --frames this is an upper bound: 300 frames at 30 a second give 10 + 5 = 15 s,
            // and the collector stops the loop earlier when the last one arrives.
            const double seconds = arguments.frames ? *arguments.frames / rate + kFramesGraceSeconds
                                                    : arguments.seconds.value_or(kDefaultSeconds);
            mainLoop.runFor(std::chrono::duration_cast<foundation::Duration>(std::chrono::duration<double>(seconds)));
        }();

        // Set only after a successful start, so a stop is sent only for a stream that runs.
        if (streaming) {
            if (auto stopped = host.stopStream(chosen->id, streamId); !stopped) complain(err) << stopped.message() << "\n";
        }
        if (collector) {
            // Frames that reached the inbox before the stop still count;
            // drains already posted find it empty.
            inbox->close();
            collector->take(inbox->takeAll(), FrameCollector::AtLimit::Continue);
            // Falling short is reported but does not change the exit status as long as at least
            // one frame came.
            if (arguments.frames && collector->tally().frames() < *arguments.frames)
                complain(err) << "only " << collector->tally().frames() << " of " << *arguments.frames
                              << " frames arrived\n";
            if (!collector->pictureError().empty()) complain(err) << collector->pictureError() << "\n";
            if (const std::string error = collector->finishDump(); !error.empty()) {
                complain(err) << error << "\n";
                outputFailed = true;
            }
            // Copied out, because the collector goes away with this block and the summary is
            // printed after it.
            summary.tally = collector->tally();
            summary.dumpSizes = collector->dumpSizes();
            if (auto pixelFormat = collector->firstPixelFormat()) summary.pixelFormat = *pixelFormat;
            lastPicture = collector->lastPicture();
            // Used only when the stream named no format at all; the last picture then supplies the
            // size.
            if (summary.size == FrameSize{} && lastPicture)
                summary.size = FrameSize{std::int32_t(lastPicture->width), std::int32_t(lastPicture->height)};
        }

        // Tear down, the last loaded first, before the host goes.
        std::vector<DalObjectID> plugIns = host.plugIns();
        // The inbox is closed and drained by now, so no sample waits there while its plug-in goes.
        // A failed unload is reported and the rest are still unloaded.
        for (auto it = plugIns.rbegin(); it != plugIns.rend(); ++it)
            if (auto unloaded = host.unload(*it); !unloaded) complain(err) << unloaded.message() << "\n";
    }

    if (!arguments.snapshotPath.empty()) {
        if (!lastPicture) {
            complain(err) << "no frame to write to " << arguments.snapshotPath << "\n";
            outputFailed = true;
        } else {
            auto rgb = rgbPixels(lastPicture->view());
            // A failed conversion to RGB is passed on as the write result, so both failures share
            // the report below.
            auto written = rgb ? writeRgbPng(arguments.snapshotPath, lastPicture->width, lastPicture->height, *rgb)
                               : foundation::Result<void>(rgb.error());
            if (!written) {
                complain(err) << written.message() << "\n";
                outputFailed = true;
            }
        }
    }

    out << (arguments.json ? summaryJson(summary) : summaryText(summary));
    out.flush();
    // Success needs both a frame and working output files; a failed dump or snapshot gives
    // kExitNoFrames even when frames arrived.
    return summary.tally.frames() > 0 && !outputFailed ? kExitFrames : kExitNoFrames;
}

}  // namespace hosttool
