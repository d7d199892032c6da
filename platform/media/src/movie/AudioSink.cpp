// Sound sinks: one that drops everything, and the desktop's sound server
// through PulseAudio's simple API (PipeWire's PulseAudio service takes it too).
#include "media/MoviePlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <utility>

namespace media {

namespace {

class NullAudioSink final : public AudioSink {
public:
    bool open(int sampleRate, int channels) override { return sampleRate > 0 && channels > 0; }
    void write(const std::int16_t*, std::size_t) override {}
    void close() override {}
};

// Thread rules: thread-bound (the player's decode thread).
class PulseAudioSink final : public AudioSink {
public:
    explicit PulseAudioSink(std::string applicationName) : mApplicationName(std::move(applicationName)) {}
    ~PulseAudioSink() override { close(); }

    bool open(int sampleRate, int channels) override {
        close();
        if (sampleRate <= 0 || channels <= 0 || channels > 8) return false;
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_S16NE;
        spec.rate = std::uint32_t(sampleRate);
        spec.channels = std::uint8_t(channels);
        int error = 0;
        // No server (nobody logged in to a desktop, a test machine) gives a
        // null stream here at once: the movie then plays without sound.
        mStream = pa_simple_new(nullptr, mApplicationName.c_str(), PA_STREAM_PLAYBACK, nullptr, "Movie", &spec,
                                nullptr, nullptr, &error);
        mChannels = channels;
        return mStream != nullptr;
    }

    void write(const std::int16_t* samples, std::size_t frames) override {
        if (!mStream || frames == 0) return;
        int error = 0;
        if (pa_simple_write(mStream, samples, frames * std::size_t(mChannels) * sizeof(std::int16_t), &error) < 0) {
            // The server went away: the rest of the movie plays silent.
            close();
        }
    }

    void close() override {
        if (mStream) pa_simple_free(mStream);
        mStream = nullptr;
    }

private:
    std::string mApplicationName;
    pa_simple* mStream = nullptr;
    int mChannels = 0;
};

}  // namespace

std::unique_ptr<AudioSink> AudioSink::null() { return std::make_unique<NullAudioSink>(); }

std::unique_ptr<AudioSink> AudioSink::desktop(std::string applicationName) {
    return std::make_unique<PulseAudioSink>(std::move(applicationName));
}

}  // namespace media
