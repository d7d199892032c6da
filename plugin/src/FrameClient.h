// The receiver's view of the frame-sharing client it opens on the agent's
// server, and of the frames that client hands out. The plug-in's
// implementation wraps sharing::Client (SharingFrameClient.h); tests put a
// fake in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/Value.h"

// One frame of the agent's: a 'BGRA' picture that lives in a shared surface.
// Thread rules: any thread.
class FrameImage {
public:
    virtual ~FrameImage() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // Copies the picture, width * 4 bytes of each of its rows, into
    // destination, rows destinationBytesPerRow apart (at least width * 4;
    // destination holds height of them). False when no whole frame could be
    // read (the server was writing), and the destination is then undefined.
    virtual bool copyPixels(std::span<std::uint8_t> destination, std::size_t destinationBytesPerRow) const = 0;
};

// A client of one frame-sharing server.
// Thread rules: any thread.
class FrameClient {
public:
    virtual ~FrameClient() = default;
    // The newest frame, or null when the server has announced none (or its
    // channel has ended).
    virtual std::unique_ptr<FrameImage> newFrameImageNoContext() = 0;
    // Leaves the server. Idempotent.
    virtual void stop() = 0;
    // Whether no frame can come through this client any more (its channel
    // has ended: the server retired it, went away or was never reached; or
    // it was stopped). A new client reaches whichever server listens then.
    virtual bool hasEnded() const = 0;
};

// Called, on a thread of the client's, for each frame the server completes.
using FrameAnnouncement = std::function<void()>;
// Opens a client on the server a description names; null when it cannot.
// announced: told of each new frame until the client is stopped (stop waits
// for a call under way), or none.
using FrameClientFactory = std::function<std::unique_ptr<FrameClient>(const foundation::Value& serverDescription,
                                                                      FrameAnnouncement announced)>;
