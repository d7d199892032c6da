// The agent's frame server: client table, client-set state machine, format
// decision and the two endpoints.
#include "engine/LumivoFrameSender.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "engine/AgentExit.h"
#include "engine/Globals.h"
#include "engine/QZRealtimeThreadPriority.h"
#include "engine/RenderSize.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "ipc/DistributedNotificationCenter.h"
#include "ipc/Remote.h"
#include "shared/KestromLogger.h"
#include "shared/LVFrameProtocol.h"
#include "shared/LocalOnly.h"

using foundation::Value;
using namespace std::chrono_literals;

namespace {

// Serves frame requests from other processes on a named endpoint and, where one can be opened, on
// a port, and keeps track of the host applications that use it. A ping starts a client set or
// pushes back its watchdog, then queues a table entry that the main loop adds or renews, dropping
// expired ones. The set ends when the watchdog runs out, or when the table is empty a short while
// after a stop notice. mTableLock guards the table and the state around it; notifications are
// collected under it and posted after its release. Methods ending in Locked expect the caller to
// hold it.
constexpr std::string_view kHelpAppBundleId = "com.kestrom.LumivoHelp";
constexpr std::string_view kSkypeBundleId = "com.skype.skype";

// Counted from a host's latest ping. Expired entries are removed only while another ping is being
// recorded, as no timer sweeps the table.
constexpr auto kEntryLifetime = 2s;
// Gives another ping time to fill the table again before doclientStoppedNotification() decides
// that the set has ended.
constexpr auto kStopDelay = 200ms;
// Watchdog times in seconds; the long one applies once a host from mLongTimeoutHosts is in the
// table.
constexpr float kShortTimeout = 1.5f;
constexpr float kLongTimeout = 3.0f;

constexpr const char* kClientsChanged = "ClientsChanged";
constexpr const char* kAppRequestedFormatWidthChanged = "AppRequestedFormatWidthChanged";
constexpr const char* kStopCameraNoBlack = "StopCameraNoBlack";
constexpr const char* kServerStarted = "LumivoFrameServerStarted";

foundation::Duration seconds(float s) {
    return std::chrono::duration_cast<foundation::Duration>(std::chrono::duration<float>(s));
}

// A missing name becomes a null Value, which keeps it distinct from an empty string.
Value nameValue(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value codesValue(const std::vector<std::int32_t>& codes) {
    foundation::Array array;
    array.reserve(codes.size());
    for (std::int32_t code : codes) array.emplace_back(code);
    return Value(std::move(array));
}

bool holds(const std::vector<std::int32_t>& codes, std::int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Arguments arrive from another process: anything but a string is "no bundle
// id", anything but an integer is 0.
std::optional<std::string> stringArg(const Value& v) {
    if (const std::string* s = v.getString()) return *s;
    return std::nullopt;
}

std::int32_t int32Arg(const Value& v) { return static_cast<std::int32_t>(v.getInteger().value_or(0)); }

}  // namespace

// The object the two endpoints export; it forwards to the frame server, which
// outlives both endpoints.
class LumivoFrameSender::Endpoint final : public ipc::RemoteObject {
public:
    explicit Endpoint(LumivoFrameSender& owner) : mOwner(owner) {}

    const ipc::Protocol& remoteProtocol() const override { return LVFrameProtocol::protocol(); }

    // Picks the operation by selector and converts the loosely typed arguments before the frame
    // server sees them. A stop notice is answered with an empty value, an unknown selector with an
    // error.
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        const auto& args = call.args;
        if (call.selector == LVFrameProtocol::kGetAvailableFormats) {
            return codesValue(mOwner.getAvailableFormats(stringArg(args.at(0).value())));
        }
        if (call.selector == LVFrameProtocol::kPingFrame) {
            return nameValue(mOwner.pingFrame(int32Arg(args.at(0).value()), stringArg(args.at(1).value()),
                                              int32Arg(args.at(2).value())));
        }
        if (call.selector == LVFrameProtocol::kClientStoppedNotification) {
            mOwner.clientStoppedNotification(args.at(0).value());
            return {};
        }
        throw ipc::RemoteError(ipc::RemoteError::Kind::UnknownSelector,
                               "LumivoFrameServer does not answer " + std::string(call.selector));
    }

private:
    LumivoFrameSender& mOwner;
};

LumivoFrameSender::LumivoFrameSender() : LumivoFrameSender(Options{}) {}

// The clock, loop and center are read from options before it is moved into mOptions. Members are
// initialised in the order of their declaration, so mOptions has to stay declared after those
// three.
LumivoFrameSender::LumivoFrameSender(Options options)
    : mClock(options.clock ? *options.clock : foundation::Clock::system()),
      mMainLoop(options.mainLoop ? *options.mainLoop : foundation::RunLoop::main()),
      mCenter(options.notificationCenter ? *options.notificationCenter
                                         : foundation::NotificationCenter::defaultCenter()),
      mOptions(std::move(options)),
      mHelperHosts{"com.apple.WebKit.PluginHost",    "org.mozilla.plugincontainer", "com.google.Chrome.helper",
                   "com.google.Chrome.helper.EH",    "com.apple.WebKit.PluginProcess",
                   "com.apple.WebKit.Plugin.64",     "avconferenced",
                   // On Linux: hosts without a bundle go by their program's name.
                   "plugin-container"},
      mGlobalHosts{"com.google.GoogleTalkPluginD",
                   "com.Skype.FacebookVideoCalling",
                   "net.telestream.screenflowhelper",
                   "WSG985FR47.net.telestream.screenflowhelper",
                   "screenflowrecorder",
                   "com.kestrom.LumivoHelp"},
      mHelperHostMap{
          {"Safari", {"com.apple.WebKit.PluginHost", "com.apple.WebKit.PluginProcess", "com.apple.WebKit.Plugin.64"}},
          {"Firefox", {"org.mozilla.plugincontainer"}},
          {"Google Chrome", {"com.google.Chrome.helper", "com.google.Chrome.helper.EH"}},
          {"FaceTime", {"avconferenced"}},
          // On Linux the frontmost application is named by its window class.
          {"firefox", {"org.mozilla.plugincontainer", "plugin-container"}},
          {"firefox-esr", {"org.mozilla.plugincontainer", "plugin-container"}}},
      mBrowserHosts{"com.apple.Safari", "com.operasoftware.Opera",
                    // On Linux, by program name.
                    "firefox", "firefox-esr", "chromium", "google-chrome", "opera"},
      mLongTimeoutHosts{"com.yahoo.messenger3", "com.apple.PhotoBooth", "com.figure53.QLab.3"},
      mPreferHDHosts{"net.telestream.screenflowhelper", "WSG985FR47.net.telestream.screenflowhelper"},
      mForceSDHosts{"com.Camshare.CamfrogClient", "com.ispq.VideoChat"},
      mNeedPortHosts{"com.apple.WebKit.PluginProcess", "com.apple.WebKit.Plugin.64", "avconferenced"},
      mIgnoreStopNoticicationHosts{"com.apple.PhotoBooth", "avconferenced",
                                   "WSG985FR47.net.telestream.screenflowhelper", "net.telestream.screenflowhelper"},
      mFlippedPreviewHosts{"com.apple.iChat",     "com.skype.skype", "com.apple.PhotoBooth",
                           "com.apple.FaceTime", "avconferenced",   "com.Skype.FacebookVideoCalling",
                           // On Linux, by program name.
                           "skypeforlinux"} {
    // Filling the gaps here lets the rest of the class call the hooks without testing them for
    // null.
    if (mOptions.serverName.empty()) mOptions.serverName = std::string(kLumivoFrameServerName);
    if (!mOptions.availableFormats) mOptions.availableFormats = [] { return SGPatchPlugIn::availableFormats(); };
    if (!mOptions.postServerStarted) {
        mOptions.postServerStarted = [] { ipc::DistributedNotificationCenter::defaultCenter().post(kServerStarted); };
    }
    if (!mOptions.giveUp) {
        // The service manager starts the agent again. Other threads are
        // running by now: end without running static destructors under them.
        mOptions.giveUp = [] {
            std::this_thread::sleep_for(1s);
            endAgentProcess(0, nullptr);
        };
    }
    // Everything a remote call reads exists before the first endpoint serves.
    mEndpoint = std::make_shared<Endpoint>(*this);
    mOptions.postServerStarted();
    serve();
}

LumivoFrameSender::~LumivoFrameSender() {
    // No call and no timer of the serving loops runs once the endpoints are gone.
    mPortServer.reset();
    mNameServer.reset();
    std::lock_guard lock(mTableLock);
    // Both timer callbacks capture a bare this, so neither timer may stay scheduled once the
    // object is gone.
    if (mHaveClientsTimer) mHaveClientsTimer->invalidate();
    if (mHaveNoClientsTimer) mHaveNoClientsTimer->invalidate();
}

// The named endpoint is required: without it giveUp() is called and the port is not tried. The
// port is an extra, and its failure is only logged.
void LumivoFrameSender::serve() {
    const std::string& name = mOptions.serverName;
    try {
        // Failure can come back as a result or as an exception, and both end in giveUp().
        auto served = ipc::Server::serveName(name, mEndpoint, mClock);
        if (!served) {
            KestromLog("couldn't vend LumivoFrameServer object");
            foundation::systemLog("cannot serve the frame server under " + name + ": " + served.message());
            mOptions.giveUp();
            return;
        }
        mNameServer = std::move(served).value();
    } catch (const std::exception& e) {
        foundation::systemLog(foundation::format("EXCEPTION did NOT connect to server on port LumivoFrameServer %@",
                                                 e.what()));
        mOptions.giveUp();
        return;
    }

    try {
        const std::uint16_t port = mOptions.port.value_or(kLumivoFrameServerPort);
        // An invalid socket when the port cannot be opened (the reason is
        // already logged): the named endpoint serves alone.
        foundation::UniqueFd listening = LocalOnly::serviceSocketWithPort(port);
        if (listening) {
            auto served = ipc::Server::serveSocket(std::move(listening), mEndpoint, mClock);
            if (served) {
                mPortServer = std::move(served).value();
                // Only the port gets these limits; the named endpoint keeps its defaults.
                mPortServer->setRequestTimeout(kLumivoFrameServerTimeout);
                mPortServer->setReplyTimeout(kLumivoFrameServerTimeout);
            } else {
                foundation::systemLog("cannot serve the frame server on port " + std::to_string(port) + ": " +
                                      served.message());
            }
        }
    } catch (const std::exception& e) {
        // The exception may come after the server was stored, for instance while its timeouts are
        // set. Dropping it makes tcpPort() answer 0 instead of naming a half-configured endpoint.
        mPortServer.reset();
        foundation::systemLog(
            foundation::format("EXCEPTION  did NOT start server on port LumivoFrameServerPort %@", e.what()));
    }
}

// 0 means that no port is being served.
std::uint16_t LumivoFrameSender::tcpPort() const { return mPortServer ? mPortServer->port() : 0; }

// ---- Remote operations ----

std::vector<std::int32_t> LumivoFrameSender::getAvailableFormats(const std::optional<std::string>& bundleId) {
    const Value b = nameValue(bundleId);
    KestromLog("getAvailableFormats: %@", b);
    // The camera's list may wait for the main thread; the main thread takes
    // the table lock, so ask before locking.
    const std::vector<std::int32_t> camera = mOptions.availableFormats();
    // Both values are read once, so one call decides on a single pair even if they change
    // meanwhile.
    const std::int32_t forced = gForcedAspect.load();
    const std::int32_t current = gCurrentAspect.load();

    std::lock_guard lock(mTableLock);
    // Judged by the table, not by mHaveClients. After the first ping of a set the table stays
    // empty until the main loop has recorded the host, and until then the rules for an idle server
    // apply.
    const bool running = !mCurrentAppIds.empty() && current != 0;
    if (running) {
        // A host that is alone may choose again, as no other host depends on the current format. A
        // forced aspect comes first (1 gives 13, 2 gives 17), then the SD list, then all that the
        // camera offers.
        if (bundleId && mCurrentAppIds.size() == 1 && mCurrentAppIds.contains(*bundleId)) {
            KestromLog("already running, but %@ is our only client, so return full list", b);
            if (forced == 1) return {13};
            if (forced == 2) return {17};
            if (appForcesSD(*bundleId)) return {13};
            return camera;
        }
        const std::size_t n = mCurrentAppIds.size();
        // The help application does not tie down the format. With it and one other host in the
        // table, the answer is still 13 for a host on the SD list and the camera's list for
        // others.
        if ((n == 1 || n == 2) && mCurrentAppIds.contains(kHelpAppBundleId)) {
            if (bundleId && appForcesSD(*bundleId)) return {13};
            return camera;
        }
        // With other hosts being served, a newcomer has to take what is running: if current is 17,
        // the answer is the single entry 17.
        const std::vector<std::int32_t> answer{current};
        const Value described = codesValue(answer);
        KestromLog("already running, so just return our current format which is %@", described);
        return answer;
    }
    if (forced == 2) return {17};
    // The order of these tests is the order of precedence. With forced at 1, a host on the HD list
    // still gets 17 if the camera offers it, because this test comes before the one for forced 1.
    if (bundleId && appPrefersHD(*bundleId) && holds(camera, 17)) return {17};
    if (forced == 1) return {13};
    if (!bundleId) return camera;
    if (!appForcesSD(*bundleId)) return camera;
    // 13 is promised only if the camera has it; otherwise the host gets the whole list.
    if (!holds(camera, 13)) return camera;
    return {13};
}

// Works in two halves. The set's state, the watchdog and the answer are settled here on the
// calling thread, while the table entry is left to addCurrentApp() on the main loop. So a host can
// have its answer before it appears in the table.
std::optional<std::string> LumivoFrameSender::pingFrame(std::int32_t pid, const std::optional<std::string>& appName,
                                                        std::int32_t currentAspect) {
    // Only the first ping in the life of the process lifts its thread.
    if (!mBumpedPriority.exchange(true)) QZRealtimeThreadPriority::setRealtimePriority();

    // A host without a bundle id still needs a key of its own.
    const std::string key = appName ? *appName : std::to_string(pid);
    Posts posts;
    std::optional<std::string> answer;
    {
        std::lock_guard lock(mTableLock);
        // The length last chosen by addCurrentApp(). A host that needs the long one gets it from
        // the first ping after its entry was recorded.
        const foundation::Duration timeout = seconds(mCurrentHaveClientsTimeout);
        if (mHaveClients) {
            // With 1.5 s, a ping at 10.0 sets the end to 11.5 and another at 11.0 moves it to
            // 12.5.
            if (mHaveClientsTimer) mHaveClientsTimer->setFireDate(mClock.now() + timeout);
        } else {
            KestromLog("Have Clients: %@", Value(key));
            mHaveClients = true;
            // The first host of a new set is the one to size for. Its entry is
            // recorded on the main thread after "ClientsChanged" has been
            // handled there, and the size chosen then is what the render
            // thread starts with: until the entry arrives the report would
            // still say the last set's aspect (or 13).
            mCurrentAppRequestedWidth = currentAspect;
            posts.push_back({kClientsChanged, {}});
            // The watchdog of an ended set can still be running, because stoppedLocked() leaves
            // it. It must not cut the new set short.
            if (mHaveClientsTimer) mHaveClientsTimer->invalidate();
            mHaveClientsTimer = timerLoop().addTimer(timeout, foundation::TimerRepeat::Once,
                                                     [this](foundation::Timer& t) { timedOut(t); });
        }
        // The latest ping decides, so with several hosts shouldFlip() speaks for the one that
        // pinged last.
        mFlipCurrentApp = shouldFlipForHost(key);
        if (appNeedsPortPublish(key)) {
            // Hosts on the port list get the text last stored by setSluiceStarted() in place of
            // the fixed server name.
            answer = sluiceStarted;
        } else {
            answer = std::string(kLumivoSluiceServer);
        }
    }
    postAll(posts);

    ClientEntry entry;
    entry.name = key;
    entry.width = currentAspect;
    entry.pid = pid;
    // The task holds a bare this. The mAlive token expires with the object, and a task that runs
    // after that does nothing.
    mMainLoop.post([this, alive = std::weak_ptr<int>(mAlive), entry = std::move(entry)]() mutable {
        if (alive.lock()) addCurrentApp(std::move(entry));
    });
    return answer;
}

// Takes the host out of the table at once but leaves the end of the set to a delayed check. A
// record that is not a dictionary removes nobody, yet still schedules that check.
void LumivoFrameSender::clientStoppedNotification(const foundation::Value& record) {
    KestromLog("Client Stopped Notification: %d %@", 0, record);
    // Anything but a dictionary carries no client.
    const Value r = record.isDictionary() ? record : Value();
    Posts posts;
    {
        std::lock_guard lock(mTableLock);
        bool ignore = false;
        if (!r.isNull()) {
            std::optional<std::string> b = stringArg(r[LVFrameProtocol::kBundleIDKey]);
            // Keyed as its pings were when the host has no bundle id.
            if (!b && r[LVFrameProtocol::kPIDKey].isInteger()) b = std::to_string(int32Arg(r[LVFrameProtocol::kPIDKey]));
            const bool vdig = r[LVFrameProtocol::kVDIGKey].toBool();
            if (b) {
                if (auto it = mCurrentAppIds.find(*b); it != mCurrentAppIds.end()) mCurrentAppIds.erase(it);
                // Such a host loses its table entry like any other, but its notice starts no
                // delayed check. If it was the last one, the set ends when the watchdog runs out.
                ignore = shouldIgnoreStopNotificationForHost(*b);
            }
            // The format follows the one host that is left: if hosts with 17 and 13 were present
            // and the second stops, 17 becomes the requested aspect. With a single entry the list
            // of widths is never empty, so front() is valid.
            if (mCurrentAppIds.size() == 1) {
                mCurrentAppRequestedWidth = currentWidthsLocked().front();
                posts.push_back({kAppRequestedFormatWidthChanged, {}});
            }
            // Goes out without the delay, but only if the record carries the VDIG flag and this
            // host was the last in the table.
            if (vdig && b && *b == kSkypeBundleId && mCurrentAppIds.empty()) {
                KestromLog("Skype! stop grab immediately!");
                posts.push_back({kStopCameraNoBlack, {}});
            }
            const Value table = tableDescriptionLocked();
            KestromLog("stopping %@ mCurrentAppIds now: %@", nameValue(b), table);
        } else {
            const Value table = tableDescriptionLocked();
            KestromLog("stopping with no id mCurrentAppIds now: %@", table);
        }
        // At most one check is pending, and a newer notice replaces it: notices at 0 and 150 ms
        // lead to one check at 350 ms. A notice from an ignored host also cancels a check that was
        // waiting.
        if (mHaveNoClientsTimer) {
            mHaveNoClientsTimer->invalidate();
            mHaveNoClientsTimer.reset();
        }
        if (!ignore) {
            // The record is captured by value, as it goes out as the notification's user info
            // after this call has returned.
            mHaveNoClientsTimer = timerLoop().addTimer(
                kStopDelay, foundation::TimerRepeat::Once,
                [this, r](foundation::Timer& t) { doclientStoppedNotification(t, r); });
        }
    }
    postAll(posts);
}

// ---- Timers and main-thread bookkeeping ----

void LumivoFrameSender::addCurrentApp(ClientEntry entry) {
    const foundation::TimePoint now = mClock.now();
    // Expiry is judged by this time alone; the wall-clock date beside it only appears in the
    // table's description.
    entry.expiration = now + kEntryLifetime;
    entry.expirationDate =
        std::chrono::time_point_cast<std::chrono::microseconds>(mClock.wallNow() + kEntryLifetime);
    Posts posts;
    {
        std::lock_guard lock(mTableLock);
        bool addedClient = false;
        bool aspectChanged = false;
        // Copied first, because the entry is moved into the table below while both values are
        // still needed.
        const std::int32_t width = entry.width;
        const std::string name = entry.name;
        if (auto it = mCurrentAppIds.find(name); it == mCurrentAppIds.end()) {
            mCurrentAppIds.emplace(name, std::move(entry));
            const Value table = tableDescriptionLocked();
            KestromLog("adding %@ mCurrentAppIds now: %@", Value(name), table);
            // Chosen afresh only when a host is added. When a host with a long timeout leaves, the
            // long value stays until the next newcomer.
            if (aHostAppNeedsLongTimeoutLocked()) {
                mCurrentHaveClientsTimeout = kLongTimeout;
                KestromLog("raising timeout to %f", double(mCurrentHaveClientsTimeout));
            } else {
                mCurrentHaveClientsTimeout = kShortTimeout;
                KestromLog("setting timeout to %f", double(mCurrentHaveClientsTimeout));
            }
            addedClient = true;
            aspectChanged = true;
        } else {
            // A known host renews its expiry with each ping, and observers hear of it only if its
            // aspect changed.
            aspectChanged = it->second.width != width;
            it->second = std::move(entry);
        }

        foundation::Array removed;
        // The entry just written expires two seconds from now and so survives this sweep; the
        // table cannot be empty afterwards.
        for (auto it = mCurrentAppIds.begin(); it != mCurrentAppIds.end();) {
            // A host last recorded at 10.0 expires at 12.0 and is removed when another host's ping
            // is recorded at 12.5. If nobody else pings, the watchdog clears the table instead.
            if (it->second.expiration < now) {
                removed.emplace_back(it->first);
                it = mCurrentAppIds.erase(it);
            } else {
                ++it;
            }
        }

        if (!removed.empty() || aspectChanged) {
            if (!removed.empty()) {
                const Value gone(std::move(removed));
                const Value table = tableDescriptionLocked();
                KestromLog("timed out %@ mCurrentAppIds now: %@", gone, table);
            }
            // While the help application is present, the first other host in table order sets the
            // aspect, or the help application itself if it is alone. Otherwise the host that has
            // just pinged does. front() is valid because the new entry is still in the table.
            mCurrentAppRequestedWidth =
                mCurrentAppIds.contains(kHelpAppBundleId) ? currentWidthsLocked().front() : width;
            posts.push_back({kAppRequestedFormatWidthChanged, {}});
        }
        if (addedClient) posts.push_back({kClientsChanged, {}});
    }
    postAll(posts);
}

void LumivoFrameSender::timedOut(foundation::Timer& timer) {
    Posts posts;
    {
        std::lock_guard lock(mTableLock);
        // A watchdog replaced while it was firing, or one that a ping on the
        // other connection thread pushed while it was firing, ends nothing.
        if (mHaveClientsTimer.get() != &timer || timer.fireDate() > mClock.now()) return;
        mHaveClientsTimer.reset();
        KestromLog("Timed out No Clients");
        // Ends the set even if entries have not expired. With the short timeout this is the normal
        // case: after a last ping at 10.0 the watchdog fires at 11.5, before the entry runs out at
        // about 12.0.
        stoppedLocked({}, posts);
    }
    postAll(posts);
}

void LumivoFrameSender::doclientStoppedNotification(foundation::Timer& timer, const foundation::Value& record) {
    Posts posts;
    {
        std::lock_guard lock(mTableLock);
        // Cancelled by a later stop notice while it was firing.
        if (mHaveNoClientsTimer.get() != &timer) return;
        mHaveNoClientsTimer.reset();
        // A host recorded during the delay has filled the table again, and then the set goes on.
        if (mCurrentAppIds.empty()) stoppedLocked(record, posts);
        // Sent even if the set goes on, so observers learn that one host has left.
        posts.push_back({kClientsChanged, record});
    }
    postAll(posts);
}

// Only queues its notification; the caller has to pass posts to postAll() after releasing the
// lock. The user info is the stop notice's record, or an empty value when the watchdog ended the
// set.
void LumivoFrameSender::stoppedLocked(const foundation::Value& userInfo, Posts& posts) {
    KestromLog("[framesender stopped]");
    mHaveClients = false;
    mCurrentAppIds.clear();
    // The watchdog stays: when it fires it ends the ended set once more.
    posts.push_back({kClientsChanged, userInfo});
}

// A timer runs on the loop of the thread that creates it, or on the main loop if that thread has
// none. Timer callbacks can therefore run beside the main thread and other connections, which is
// why they take the lock and check that they are still the current timer.
foundation::RunLoop& LumivoFrameSender::timerLoop() const {
    foundation::RunLoop* current = foundation::RunLoop::current();
    return current ? *current : mMainLoop;
}

// Call without mTableLock: an observer may use the queries below, which take it.
void LumivoFrameSender::postAll(const Posts& posts) {
    for (const Post& post : posts) mCenter.post(post.name, post.userInfo);
}

void LumivoFrameSender::setSluiceStarted(std::string portText) {
    std::lock_guard lock(mTableLock);
    sluiceStarted = std::move(portText);
}

// ---- Queries ----

bool LumivoFrameSender::contains(const std::vector<std::string>& list, std::string_view id) {
    // Whole names only and case-sensitive: "firefox" does not cover "firefox-esr", so the lists
    // name both.
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Compares table keys. A host without a bundle id is keyed by its process number and so matches
// none of the lists.
bool LumivoFrameSender::anyEntryInLocked(const std::vector<std::string>& list) const {
    return std::any_of(mCurrentAppIds.begin(), mCurrentAppIds.end(),
                       [&](const auto& item) { return contains(list, item.first); });
}

bool LumivoFrameSender::aHostAppNeedsLongTimeoutLocked() const { return anyEntryInLocked(mLongTimeoutHosts); }

// In table order, leaving out the help application when others are present: help with 17 and
// another host with 13 give only 13, help alone gives 17. A table with entries never yields an
// empty list, which the callers of front() rely on.
std::vector<std::int32_t> LumivoFrameSender::currentWidthsLocked() const {
    std::vector<std::int32_t> widths;
    const bool leaveOutHelp = mCurrentAppIds.size() >= 2;
    for (const auto& [key, entry] : mCurrentAppIds) {
        if (leaveOutHelp && key == kHelpAppBundleId) continue;
        widths.push_back(entry.width);
    }
    return widths;
}

// Builds a complete copy of the table for the log, so it can be used after the table changes.
foundation::Value LumivoFrameSender::tableDescriptionLocked() const {
    foundation::Dictionary table;
    for (const auto& [key, entry] : mCurrentAppIds) {
        table.emplace(key, Value(foundation::Dictionary{{"name", Value(entry.name)},
                                                        {"width", Value(entry.width)},
                                                        {"pid", Value(entry.pid)},
                                                        {"expirationdate", Value(entry.expirationDate)}}));
    }
    return Value(std::move(table));
}

// Can be true while numClients() is 0: between a set's first ping and its recording on the main
// loop, and during the delay after the last host has stopped.
bool LumivoFrameSender::haveClients() const {
    std::lock_guard lock(mTableLock);
    return mHaveClients;
}

std::size_t LumivoFrameSender::numClients() const {
    std::lock_guard lock(mTableLock);
    return mCurrentAppIds.size();
}

// Counts the help application too, unlike currentWidths() when other hosts are present.
std::vector<std::int32_t> LumivoFrameSender::currentPIDs() const {
    std::lock_guard lock(mTableLock);
    std::vector<std::int32_t> pids;
    for (const auto& item : mCurrentAppIds) pids.push_back(item.second.pid);
    return pids;
}

std::vector<std::int32_t> LumivoFrameSender::currentWidths() const {
    std::lock_guard lock(mTableLock);
    return currentWidthsLocked();
}

bool LumivoFrameSender::shouldFlip() const {
    std::lock_guard lock(mTableLock);
    return mFlipCurrentApp;
}

// Gives the stored aspect, not whether it changed, and reading does not reset it. The first ping
// of a set writes it, as do a new or changed entry, the removal of an expired one and a stop
// notice that leaves one host.
std::int32_t LumivoFrameSender::appRequestedFormatWidthChanged() const {
    std::lock_guard lock(mTableLock);
    return mCurrentAppRequestedWidth;
}

// True whenever the help application is in the table, even as the only host.
bool LumivoFrameSender::anAppShouldBeIgnoredWhenConsideringSizeChanges() const {
    std::lock_guard lock(mTableLock);
    return mCurrentAppIds.contains(kHelpAppBundleId);
}

bool LumivoFrameSender::aHostAppIsPlugin() const {
    std::lock_guard lock(mTableLock);
    return anyEntryInLocked(mHelperHosts);
}

bool LumivoFrameSender::aHostAppIsPluginForApp(std::string_view appName) const {
    std::lock_guard lock(mTableLock);
    if (!anyEntryInLocked(mHelperHosts)) return false;
    // An application without an entry in the map gives false, even though some plug-in host is
    // active.
    auto it = mHelperHostMap.find(appName);
    if (it == mHelperHostMap.end()) return false;
    // With only "org.mozilla.plugincontainer" in the table, the answer is true for "Firefox" and
    // false for "Safari".
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const std::string& id) { return mCurrentAppIds.contains(id); });
}

bool LumivoFrameSender::aHostAppIsGlobalPlugin() const {
    std::lock_guard lock(mTableLock);
    return anyEntryInLocked(mGlobalHosts);
}

bool LumivoFrameSender::aHostAppIsBrowser() const {
    std::lock_guard lock(mTableLock);
    return anyEntryInLocked(mBrowserHosts);
}

// For callers outside the lock; addCurrentApp() already holds it and uses the Locked variant.
bool LumivoFrameSender::aHostAppNeedsLongTimeout() const {
    std::lock_guard lock(mTableLock);
    return aHostAppNeedsLongTimeoutLocked();
}

bool LumivoFrameSender::aHostAppNeedsPortPublish() const {
    std::lock_guard lock(mTableLock);
    return anyEntryInLocked(mNeedPortHosts);
}

// This test and the ones below read only the host lists filled in by the constructor. They take no
// lock, so pingFrame() and others can call them while holding it.
bool LumivoFrameSender::appPrefersHD(std::string_view bundleId) const { return contains(mPreferHDHosts, bundleId); }
bool LumivoFrameSender::appForcesSD(std::string_view bundleId) const { return contains(mForceSDHosts, bundleId); }
bool LumivoFrameSender::appNeedsPortPublish(std::string_view bundleId) const {
    return contains(mNeedPortHosts, bundleId);
}
bool LumivoFrameSender::shouldIgnoreStopNotificationForHost(std::string_view bundleId) const {
    return contains(mIgnoreStopNoticicationHosts, bundleId);
}
bool LumivoFrameSender::shouldFlipForHost(std::string_view bundleId) const {
    return contains(mFlippedPreviewHosts, bundleId);
}
