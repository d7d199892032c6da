// The producer's side of a v4l2loopback node: finding the node by its card
// label, announcing the output format, writing whole pictures, and the
// driver's client-usage events (how many consumers read the capture side)
// where the driver sends them. Every system call goes through
// capture::V4l2Io, so tests run this code against the scripted fake driver.
//
// Failures a user can act on come back as one line each, with the problem's
// kind: no loopback module loaded (with the command that loads it), no node
// with the label, no permission on the node, the node busy (another
// producer writes to it).
//
// Thread rules: open on any thread; an output is used by one thread at a
// time (the owner serialises writes from the plug-in's thread and its own).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "PixelConvert.h"
#include "capture/V4l2Io.h"

namespace cameratool {

// The card label the node is loaded with, and the command that loads it so.
// Eight buffers: with the driver's default two, the producer overwrites the
// picture a slow consumer still reads.
inline constexpr char kCardLabel[] = "Lumivo";
inline constexpr char kLoadCommand[] =
    "sudo modprobe v4l2loopback devices=1 exclusive_caps=1 max_buffers=8 card_label=Lumivo";
// The driver name a loopback node reports.
inline constexpr char kLoopbackDriver[] = "v4l2 loopback";
// The driver's client-usage event (its first private event); its data
// starts with the number of consumers as a 32-bit count.
inline constexpr std::uint32_t kClientUsageEvent = V4L2_EVENT_PRIVATE_START;

enum class OutputProblem { None, NoModule, NoLabelledNode, NoPermission, Busy, NotLoopback, Failed };

struct OutputFormat {
    OutputPixelFormat pixelFormat = OutputPixelFormat::Yuyv;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Frames a second announced to consumers.
    std::uint32_t rate = 30;
};

class LoopbackOutput;

struct OutputResult {
    std::unique_ptr<LoopbackOutput> output;
    OutputProblem problem = OutputProblem::None;
    std::string message;  // one line, for the user
};

class LoopbackOutput {
public:
    ~LoopbackOutput();
    LoopbackOutput(const LoopbackOutput&) = delete;
    LoopbackOutput& operator=(const LoopbackOutput&) = delete;

    // The first loopback node under devFolder ("/dev" outside tests) whose
    // card label is `label`, by node number.
    static OutputResult find(capture::V4l2Io& io, const std::string& devFolder, const std::string& label = kCardLabel);
    // The node at path, which must be a loopback node that takes a producer.
    static OutputResult open(capture::V4l2Io& io, const std::string& path);

    const std::string& path() const { return mPath; }
    int fd() const { return mFd; }

    // Announces the format (S_FMT and S_PARM of the output side). The
    // answer is the size of one picture as the driver takes it.
    OutputResult setFormat(const OutputFormat& format);
    const std::optional<OutputFormat>& format() const { return mFormat; }
    std::size_t frameSize() const { return mFrameSize; }

    // Writes one whole picture of frameSize() bytes.
    OutputResult write(std::span<const std::uint8_t> picture);

    // Subscribes to the client-usage event; false where the driver has none
    // (then the consumers must be counted another way).
    bool subscribeUsage();
    // The consumer count of the newest pending event, or none when no event
    // was pending.
    std::optional<std::uint32_t> takeUsage();

private:
    LoopbackOutput(capture::V4l2Io& io, std::string path, int fd);
    OutputResult fail(OutputProblem problem, std::string message);

    capture::V4l2Io& mIo;
    std::string mPath;
    int mFd = -1;
    std::optional<OutputFormat> mFormat;
    std::size_t mFrameSize = 0;
};

}  // namespace cameratool
