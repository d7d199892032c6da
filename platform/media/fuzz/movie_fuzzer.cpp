// libFuzzer target for movie and picture files: the input is written to a
// file and opened with the movie player, which decodes a few frames of it
// (the first, a scaled one, one after a seek, and a little playback). What
// opens must hold together; what does not must say which file and why.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "media/HostClock.h"
#include "media/MoviePlayer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::string& inputPath() {
    static const std::string path = [] {
        static char folder[] = "/tmp/movie-fuzz-XXXXXX";
        check(::mkdtemp(folder) != nullptr);
        // Gone when the run ends, however many inputs it tried.
        std::atexit([] {
            ::unlink((std::string(folder) + "/input").c_str());
            ::rmdir(folder);
        });
        return std::string(folder) + "/input";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);  // this process only: FFmpeg's own complaints about broken input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = inputPath();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        check(bool(file.flush()));
    }
    media::FakeHostClock clock(1'000'000'000);
    media::MovieOptions options;
    options.clock = &clock;
    options.limits.probeBytes = 1 << 20;
    options.limits.maxWidth = 1024;
    options.limits.maxHeight = 1024;
    auto opened = media::MoviePlayer::open(path, std::move(options));
    if (!opened) {
        check(opened.message().find("cannot open " + path + ": ") == 0);
        return 0;
    }
    media::MoviePlayer& player = **opened;
    const media::MovieInfo& info = player.info();
    check(info.width > 0 && info.width <= 1024 && info.height > 0 && info.height <= 1024);
    check(info.duration.timescale == media::kMovieTimeScale && info.duration.value >= 0);

    media::MovieFrame first = player.currentFrame();
    check(first && first->width() == std::uint32_t(info.width) && first->height() == std::uint32_t(info.height));
    check(first->baseAddress()[3] == 255);  // opaque

    auto scaled = player.frameAtTime(media::Time::make(0, media::kMovieTimeScale), 16, 12);
    if (scaled) check((*scaled)->width() == 16 && (*scaled)->height() == 12);

    if (info.duration.value > 0) {
        player.setCurrentTime(media::Time::make(info.duration.value / 2, media::kMovieTimeScale));
        player.setLoops(true);
        player.play();
        clock.advance(400'000'000);
        check(player.currentTime().value >= 0 && player.currentTime().value <= info.duration.value);
        auto last = player.frameAtTime(info.duration);
        if (last) check((*last)->width() == std::uint32_t(info.width));
        player.stop();
    }
    check(player.currentFrame() != nullptr);
    return 0;
}
