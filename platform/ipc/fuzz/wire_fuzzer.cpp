// libFuzzer target for the remote-object wire decoder: the input is tried as
// one payload and as a stream of frames. Whatever decodes must encode again,
// and encoding is stable from then on (decode -> encode -> decode -> encode
// gives the same bytes twice).
#include <cstdint>
#include <cstdlib>

#include "ipc/Wire.h"

namespace {

void checkStable(const ipc::wire::Message& message) {
    auto first = ipc::wire::encode(message);
    if (!first) std::abort();  // the decoder let through something the encoder refuses
    auto again = ipc::wire::decode(*first);
    if (!again) std::abort();
    auto second = ipc::wire::encode(*again);
    if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    if (auto message = ipc::wire::decode(input)) checkStable(*message);

    ipc::wire::FrameReader reader;
    // Feed in two pieces so that frames straddle the cut.
    const std::size_t half = size / 2;
    for (auto piece : {input.subspan(0, half), input.subspan(half)}) {
        reader.append(piece);
        for (;;) {
            auto next = reader.next();
            if (!next || !next->has_value()) break;
            if (auto message = ipc::wire::decode(**next)) checkStable(*message);
        }
    }
    return 0;
}
