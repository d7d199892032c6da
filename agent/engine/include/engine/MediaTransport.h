// What the settings window's media controls ask of the live media patch,
// and the notifications by which they follow it.
//
// The patch is never owned by the controls: it hands out a weak reference
// when it opens a file ("LVPluginPush") and names itself by an identity
// number when it goes ("LVPluginDestroy"), so that a control can neither
// keep a patch alive nor touch one that is gone.
//
// Notifications (foundation::NotificationCenter::defaultCenter()):
//   "LVPluginPush"      render thread. object: a const
//                       std::weak_ptr<MediaTransport>*, valid during the
//                       post only (copy it); userInfo {"plugin": Integer
//                       identity}.
//   "LVPluginDestroy"   the thread that releases the patch. userInfo
//                       {"plugin": Integer identity}.
//   "MovieScrubUpdate"  main thread. userInfo {"percent": Real 0..1,
//                       "paused": Bool}.
//   "MediaThumbGenerationStarting"  main thread, no userInfo.
//   "MediaThumbReady"   main thread. With a picture: object a const
//                       MediaThumbnail*, valid during the post only, and
//                       userInfo {"Image": true}; without one: neither.
//
// Thread rules: the transport operations on the main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "graph/Image.h"

inline constexpr char kLVPluginPushNotification[] = "LVPluginPush";
inline constexpr char kLVPluginDestroyNotification[] = "LVPluginDestroy";
inline constexpr char kMovieScrubUpdateNotification[] = "MovieScrubUpdate";
inline constexpr char kMediaThumbGenerationStartingNotification[] = "MediaThumbGenerationStarting";
inline constexpr char kMediaThumbReadyNotification[] = "MediaThumbReady";

// A media thumbnail: 8-bit BGRA, alpha premultiplied, top row first.
using MediaThumbnail = std::shared_ptr<const graph::Bitmap>;

class MediaTransport {
public:
    virtual ~MediaTransport() = default;

    virtual void play() = 0;
    virtual void pause() = 0;
    // False for a still picture.
    virtual bool isPaused() const = 0;
    // The movie's duration in its time scale (600 units a second); 0 for a
    // still picture or no movie.
    virtual std::int64_t duration() const = 0;
    virtual void goBackToBeginning() = 0;
    virtual void scrubTo(std::int64_t time) = 0;
    // The user removed the media: nothing is reopened until the path or its
    // change counter changes.
    virtual void cancelMovie() = 0;
};
