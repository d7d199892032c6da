// Writes the movie fuzzer's seed corpus into the folder given: a few tiny
// movies and pictures made with FFmpeg's encoders, and a damaged movie.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "media/testing/MovieFixtures.h"

// Exits with 2 for wrong usage and 1 when a seed cannot be written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: movie_seeds <folder>\n";
        return 2;
    }
    using namespace media::testing;
    const std::string dir = argv[1];
    ClipSpec clip;
    clip.width = 32;
    clip.height = 24;
    clip.frames = 6;
    clip.keyFrameInterval = 3;
    clip.audioChannels = 1;
    // Copied after the shared fields are set, so it keeps the size and differs only in having one
    // frame and no sound.
    ClipSpec one = clip;
    one.frames = 1;
    one.audioChannels = 0;
    // The braced list is built before the loop body runs, so all five files are attempted even if
    // the first one fails.
    for (const auto& result : {writeClip(dir + "/clip.mov", clip), writeClip(dir + "/one.mov", one),
                               writePicture(dir + "/still.png", 8, 8, clipColour(3), PictureKind::Png),
                               writePicture(dir + "/still.jpg", 8, 8, clipColour(5), PictureKind::Jpeg),
                               writePicture(dir + "/still.tif", 8, 8, clipColour(7), PictureKind::Tiff)}) {
        if (!result) {
            std::cerr << result.message() << "\n";
            return 1;
        }
    }
    std::ifstream in(dir + "/clip.mov", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Multiplying before dividing keeps the rounding small: 1000 bytes are cut to 666. The cut
    // leaves the start of the movie intact and drops its end.
    if (!writeFile(dir + "/truncated.mov", bytes.substr(0, bytes.size() * 2 / 3))) return 1;
    return 0;
}
