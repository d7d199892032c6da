// The bridge of lumivo-camera: the camera plug-in, loaded through the
// device-abstraction host under the program's own identity, feeding a
// v4l2loopback node.
//
// Made with an opened output, it loads the plug-ins of the folder, takes
// the device named "Lumivo" and its input stream, chooses the stream's
// format (the size asked for, else the stream's current one, which must be
// among the formats it lists), sets it on the stream, announces it on the
// node in the pixel format asked for, and writes the plug-in's blank
// picture, so that the node is a capture device (exclusive_caps=1 nodes
// are one only once a producer has written) and stays listed.
//
// The stream runs only while someone reads the node: it starts when the
// consumer count goes from none to some and stops when it comes back to
// none; then the blank picture is written again. The count comes from the
// driver's client-usage events where it sends them, else from looking at
// which processes hold the node open, every pollInterval of the loop's
// clock (a virtual clock in tests).
//
// Each sample the stream queues is taken from the queue on the plug-in's
// thread, converted from '2vuy' and written at once; when several wait,
// only the newest is written. A picture of another size or pixel format
// than announced is dropped.
//
// Thread rules: thread-bound to the loop given (the host's main loop);
// the counters may be read from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LoopbackOutput.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"

namespace cameratool {

// The identity the plug-in sees: no host rule of the plug-in names it, so
// the camera behaves as for any application. Passed on explicitly: the
// program lives in the agent's bundle, whose identity the plug-in refuses.
inline constexpr char kCameraBundleIdentifier[] = "com.kestrom.LumivoCamera";
inline constexpr char kInstalledPlugInFolder[] = "/Library/CoreMediaIO/Plug-Ins/DAL";

struct FrameSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct BridgeOptions {
    std::string plugInFolder;  // empty: the installed plug-in folder
    std::string bundleIdentifier = kCameraBundleIdentifier;
    std::string deviceName = "Lumivo";
    std::optional<FrameSize> size;  // unset: the stream's current format
    OutputPixelFormat pixelFormat = OutputPixelFormat::Yuyv;
    std::string procRoot = "/proc";
    std::chrono::milliseconds pollInterval{250};
    pid_t ownPid = 0;  // 0: this process
    // Never use the client-usage events (tests of the fallback).
    bool pollOnly = false;
};

// How the bridge learns the number of consumers.
enum class UsageSource { Events, Polling };

// Sees every picture the bridge writes, after the write, on the thread that
// wrote it, with the host clock's nanoseconds of the write (benchmarks).
using WriteObserver = std::function<void(std::span<const std::uint8_t> picture, std::int64_t writtenNs)>;

class CameraBridge {
public:
    // Loads, chooses, announces and writes the blank picture; then watches
    // the consumers. Diagnostics and state changes go to log, one line each
    // ("lumivo-camera: ...").
    static foundation::Result<std::unique_ptr<CameraBridge>> create(foundation::RunLoop& loop,
                                                                    std::unique_ptr<LoopbackOutput> output,
                                                                    BridgeOptions options, std::ostream& log,
                                                                    WriteObserver observer = {});
    // Stops the stream and unloads the plug-ins.
    ~CameraBridge();
    CameraBridge(const CameraBridge&) = delete;
    CameraBridge& operator=(const CameraBridge&) = delete;

    const OutputFormat& format() const;
    UsageSource usageSource() const;
    bool streaming() const;
    std::uint32_t consumers() const;
    // Counts, any thread.
    std::uint64_t framesWritten() const;   // the plug-in's pictures
    std::uint64_t blanksWritten() const;   // the placeholder's
    std::uint64_t framesDropped() const;   // of another size or format, or failed writes

    // Takes a new consumer count (what the watch does); for tests of a
    // driver whose counts arrive otherwise.
    void setConsumers(std::uint32_t count);

private:
    struct Impl;
    explicit CameraBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

}  // namespace cameratool
