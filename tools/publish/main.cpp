// lumivo-publish: publishes a moving pattern (Pattern.h) through a
// frame-sharing server, as another application would, for tests and for a
// look at the camera menu's sources.
//
//   lumivo-publish --name NAME --app APP
//
// NAME is the server's name, APP the application name the server's
// description carries. Runs until SIGTERM or SIGINT, then retires the server
// and exits 0. Exit status: 1 when the server cannot be made, 2 on a usage
// error.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Pattern.h"
#include "foundation/ExitCleanup.h"
#include "foundation/RunLoop.h"
#include "foundation/Signals.h"
#include "foundation/Value.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "sharing/Server.h"

namespace {

// Publishes a drawn picture at a steady rate until a signal stops the main run loop. main parses
// the options, blocks the signals, makes the context current and creates the server, in that
// order, then hands context and server to a Publisher. A repeating timer calls publishNext, which
// draws, uploads and publishes one frame. When the loop stops, the timer is invalidated, the
// Publisher is destroyed, and the exit cleanups run last.
void usage() { std::fputs("usage: lumivo-publish --name NAME --app APP\n", stderr); }

struct Arguments {
    std::string name;
    std::string app;
};

// Takes the two options in either order, each exactly once and with a non-empty value. An option
// that ends the line has no value, fails the i + 1 < argc test and ends up in the last branch,
// refused like an unknown word.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    bool haveName = false, haveApp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--name" || arg == "--app") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--name") {
                if (haveName || value.empty()) return std::nullopt;
                a.name = std::move(value);
                haveName = true;
            } else {
                if (haveApp || value.empty()) return std::nullopt;
                a.app = std::move(value);
                haveApp = true;
            }
        } else {
            return std::nullopt;
        }
    }
    if (!haveName || !haveApp) return std::nullopt;
    return a;
}

// Owns the GL objects and the server for the length of the run. The context must be current when
// one is built, because the constructor generates the texture at once.
class Publisher {
public:
    Publisher(std::unique_ptr<gl::GLContext> context, std::unique_ptr<sharing::Server> server)
        : mContext(std::move(context)), mServer(std::move(server)) {
        mTexture = gl::Texture::generate(*mContext);
    }
    ~Publisher() {
        // The server retires before its context goes.
        mServer.reset();
        // Left to member order, the texture would go before the server. Resetting by hand puts it
        // after the server and still before mContext, which is destroyed last as the first member
        // declared.
        mTexture.reset();
    }

    void publishNext() {
        // The frame number advances with each call, even when publishing fails, so the pattern
        // moves by calls and not by the clock. The first frame is number 0.
        publish::drawFrame(mPixels, mFrame++);
        glBindTexture(GL_TEXTURE_RECTANGLE, mTexture.name());
        // A row is 640 * 4 = 2560 bytes, a multiple of 4, so this alignment expects no padding
        // between rows.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // On a little-endian machine this format and type pair reads the bytes as B, G, R, A, the
        // order drawFrame writes.
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, publish::kWidth, publish::kHeight, 0, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV, mPixels.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        auto published = mServer->publishFrameTexture(mTexture.name(), GL_TEXTURE_RECTANGLE,
                                                      {0, 0, publish::kWidth, publish::kHeight},
                                                      {publish::kWidth, publish::kHeight}, sharing::Flip::None);
        // Reports the first failure and stays quiet afterwards, since a lasting fault would
        // otherwise print some 30 lines a second. Later frames are still tried.
        if (!published && !mComplained) {
            std::fprintf(stderr, "lumivo-publish: cannot publish a frame: %s\n", published.message().c_str());
            mComplained = true;
        }
    }

private:
    std::unique_ptr<gl::GLContext> mContext;
    std::unique_ptr<sharing::Server> mServer;
    gl::Texture mTexture;
    std::vector<std::uint8_t> mPixels;
    std::uint64_t mFrame = 0;
    bool mComplained = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Arguments> arguments = parse(argc, argv);
    if (!arguments) {
        usage();
        return 2;
    }
    // Done before the context and server exist: a signal that comes during set-up then stays
    // pending instead of ending the process, and threads started later inherit the mask.
    if (auto blocked = foundation::blockSignals({SIGTERM, SIGINT}); !blocked) {
        std::fprintf(stderr, "lumivo-publish: cannot block SIGTERM and SIGINT: %s\n", blocked.message().c_str());
        return 1;
    }
    foundation::RunLoop& loop = foundation::RunLoop::main();

    auto context = gl::GLContext::create();
    if (!context) {
        std::fprintf(stderr, "lumivo-publish: cannot make an OpenGL context: %s\n", context.message().c_str());
        return 1;
    }
    if (auto current = context.value()->makeCurrent(); !current) {
        std::fprintf(stderr, "lumivo-publish: cannot make the OpenGL context current: %s\n",
                     current.message().c_str());
        return 1;
    }
    auto server = sharing::Server::create(arguments->name, *context.value(),
                                          foundation::Dictionary{{"appName", arguments->app}});
    if (!server) {
        std::fprintf(stderr, "lumivo-publish: cannot make the server \"%s\": %s\n", arguments->name.c_str(),
                     server.message().c_str());
        return 1;
    }
    std::printf("publishing \"%s\" of \"%s\" (%s)\n", arguments->name.c_str(), arguments->app.c_str(),
                server.value()->uuid().c_str());
    // Into a pipe stdout is fully buffered, so without the flush a reader waiting for this line
    // would not see it while the loop runs.
    std::fflush(stdout);

    int status = 0;
    {
        // The inner scope destroys the Publisher, and so retires the server, before the exit
        // cleanups below.
        Publisher publisher(std::move(context).value(), std::move(server).value());
        auto signals = foundation::watchSignals(loop, {SIGTERM, SIGINT}, [&loop](int) { loop.stop(); });
        if (!signals) {
            std::fprintf(stderr, "lumivo-publish: cannot watch SIGTERM and SIGINT: %s\n", signals.message().c_str());
            status = 1;
        } else {
            // The first frame goes out now, without waiting for the timer. The interval is
            // 1,000,000 / 30 = 33,333 microseconds in whole numbers.
            publisher.publishNext();
            foundation::TimerRef timer =
                loop.addTimer(std::chrono::microseconds(1'000'000 / publish::kFramesPerSecond),
                              foundation::TimerRepeat::Repeating, [&publisher](foundation::Timer&) {
                                  publisher.publishNext();
                              });
            loop.run();
            // The timer's callback holds a reference to publisher, so it must be stopped before
            // publisher goes out of scope.
            timer->invalidate();
        }
    }
    foundation::runExitCleanups();
    return status;
}
