// Movies and pictures made on the spot with FFmpeg's encoders, for the movie
// player's tests, its fuzzer's seed corpus and its benchmark: no media file
// is kept in the source tree.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Result.h"

namespace media::testing {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Frame i of a clip is one solid colour from a table of 64 colours far apart
// from one another (so a lossy codec still tells them apart).
Rgb clipColour(int frameIndex);
// Which frame's colour `seen` is (within tolerance per channel), or -1.
int clipFrameOf(Rgb seen, int tolerance = 30);

struct ClipSpec {
    int width = 64;
    int height = 48;
    int frames = 30;
    int framesPerSecond = 30;
    int keyFrameInterval = 10;
    int bFrames = 2;
    const char* preset = "veryfast";
    // Sound: a square wave of this many channels at 48 kHz (0: no sound).
    int audioChannels = 0;
    // Colour frames from the table; otherwise a moving pattern, for the benchmark.
    bool solidColours = true;
};

// An H.264 movie in a ".mov" container (sound as 16-bit PCM).
foundation::Result<void> writeClip(const std::string& path, const ClipSpec& spec);

enum class PictureKind { Png, Jpeg, Tiff };
// One picture of one colour; a PNG with alpha below 255 carries that
// transparency (an RGBA picture).
foundation::Result<void> writePicture(const std::string& path, int width, int height, Rgb colour, PictureKind kind,
                                      std::uint8_t alpha = 255);

// Writes text or bytes to path.
foundation::Result<void> writeFile(const std::string& path, const std::string& bytes);

}  // namespace media::testing
