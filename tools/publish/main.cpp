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
//
// A server's application name is its process's bundle name. So that any
// APP can be given, the program starts itself again from a private bundle
// folder "<APP>.app" in a new temporary folder (its executable a hard link
// to this one, or a copy), which the new process removes as soon as it has
// read its bundle.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Pattern.h"
#include "foundation/Bundle.h"
#include "foundation/ExitCleanup.h"
#include "foundation/Plist.h"
#include "foundation/RunLoop.h"
#include "foundation/Signals.h"
#include "foundation/Value.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "sharing/Server.h"

namespace {

namespace fs = std::filesystem;

// Set in the process started from the private bundle: the temporary folder
// that holds it.
constexpr char kBundleFolderVariable[] = "LUMIVO_PUBLISH_BUNDLE_FOLDER";
constexpr char kExecutableName[] = "lumivo-publish";

void usage() { std::fputs("usage: lumivo-publish --name NAME --app APP\n", stderr); }

struct Arguments {
    std::string name;
    std::string app;
};

// An application name that can name a bundle folder: letters, digits,
// blanks, ".", "_" and "-", not starting with "." or a blank, at most 64.
bool isUsableAppName(std::string_view app) {
    if (app.empty() || app.size() > 64 || app.front() == '.' || app.front() == ' ') return false;
    for (char c : app) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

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
                if (haveApp || !isUsableAppName(value)) return std::nullopt;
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

std::string bundleName(const foundation::Bundle& bundle) {
    if (const std::string* name = bundle.objectForInfoKey("CFBundleName").getString(); name && !name->empty())
        return *name;
    return bundle.executableName();
}

// Starts this program again from "<app>.app" in a new temporary folder.
// Returns only on failure.
int relaunchAs(const std::string& app, char** argv) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "lumivo-publish-XXXXXX").string();
    if (ec) pattern = "/tmp/lumivo-publish-XXXXXX";
    std::vector<char> folderName(pattern.begin(), pattern.end());
    folderName.push_back('\0');
    if (!::mkdtemp(folderName.data())) {
        std::fprintf(stderr, "lumivo-publish: cannot make a temporary folder from %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const fs::path folder = folderName.data();
    const fs::path contents = folder / (app + ".app") / "Contents";
    const fs::path executable = contents / "MacOS" / kExecutableName;
    auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "lumivo-publish: cannot make the bundle for \"%s\" in %s: %s\n", app.c_str(),
                     folder.c_str(), what.c_str());
        fs::remove_all(folder, ec);
        return 1;
    };
    fs::create_directories(contents / "MacOS", ec);
    if (ec) return fail(ec.message());

    const foundation::Value info = foundation::Dictionary{
        {"CFBundleName", app},
        {"CFBundleExecutable", std::string(kExecutableName)},
        {"CFBundlePackageType", std::string("APPL")},
    };
    auto encoded = foundation::plist::encode(info, foundation::plist::Format::Xml);
    if (!encoded) return fail(encoded.message());
    {
        std::ofstream out(contents / "Info.plist", std::ios::binary);
        out.write(reinterpret_cast<const char*>(encoded->data()), std::streamsize(encoded->size()));
        if (!out) return fail("cannot write Info.plist");
    }
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    fs::create_hard_link(self, executable, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(self, executable, ec);
        if (ec) return fail(ec.message());
        fs::permissions(executable, fs::perms::owner_all, ec);
    }
    ::setenv(kBundleFolderVariable, folder.c_str(), 1);
    ::execv(executable.c_str(), argv);
    return fail(std::string("cannot start it: ") + std::strerror(errno));
}

// In the process started from the private bundle: the bundle has been read,
// so its folder goes.
void removeOwnBundleFolder(const foundation::Bundle& bundle) {
    const char* folder = std::getenv(kBundleFolderVariable);
    if (!folder) return;
    const std::string prefix = std::string(folder) + "/";
    if (bundle.bundlePath().rfind(prefix, 0) == 0) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    ::unsetenv(kBundleFolderVariable);
}

class Publisher {
public:
    Publisher(std::unique_ptr<gl::GLContext> context, std::unique_ptr<sharing::Server> server)
        : mContext(std::move(context)), mServer(std::move(server)) {
        mTexture = gl::Texture::generate(*mContext);
    }
    ~Publisher() {
        // The server retires before its context goes.
        mServer.reset();
        mTexture.reset();
    }

    void publishNext() {
        publish::drawFrame(mPixels, mFrame++);
        glBindTexture(GL_TEXTURE_RECTANGLE, mTexture.name());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, publish::kWidth, publish::kHeight, 0, GL_BGRA,
                     GL_UNSIGNED_INT_8_8_8_8_REV, mPixels.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        auto published = mServer->publishFrameTexture(mTexture.name(), GL_TEXTURE_RECTANGLE,
                                                      {0, 0, publish::kWidth, publish::kHeight},
                                                      {publish::kWidth, publish::kHeight}, sharing::Flip::None);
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
    const foundation::Bundle& bundle = foundation::Bundle::main();
    if (bundleName(bundle) != arguments->app) {
        if (std::getenv(kBundleFolderVariable)) {
            removeOwnBundleFolder(bundle);
            std::fprintf(stderr, "lumivo-publish: cannot take the application name \"%s\"\n",
                         arguments->app.c_str());
            return 1;
        }
        return relaunchAs(arguments->app, argv);
    }
    removeOwnBundleFolder(bundle);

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
    auto server = sharing::Server::create(arguments->name, *context.value(), foundation::Value());
    if (!server) {
        std::fprintf(stderr, "lumivo-publish: cannot make the server \"%s\": %s\n", arguments->name.c_str(),
                     server.message().c_str());
        return 1;
    }
    std::printf("publishing \"%s\" of \"%s\" (%s)\n", arguments->name.c_str(), arguments->app.c_str(),
                server.value()->uuid().c_str());
    std::fflush(stdout);

    int status = 0;
    {
        Publisher publisher(std::move(context).value(), std::move(server).value());
        auto signals = foundation::watchSignals(loop, {SIGTERM, SIGINT}, [&loop](int) { loop.stop(); });
        if (!signals) {
            std::fprintf(stderr, "lumivo-publish: cannot watch SIGTERM and SIGINT: %s\n", signals.message().c_str());
            status = 1;
        } else {
            publisher.publishNext();
            foundation::TimerRef timer =
                loop.addTimer(std::chrono::microseconds(1'000'000 / publish::kFramesPerSecond),
                              foundation::TimerRepeat::Repeating, [&publisher](foundation::Timer&) {
                                  publisher.publishNext();
                              });
            loop.run();
            timer->invalidate();
        }
    }
    foundation::runExitCleanups();
    return status;
}
