// Pixel transfer: the choice of converter and the checks around it.
#include "media/PixelTransfer.h"

#include <cstring>
#include <string>

#include "Convert2vuy.h"
#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace media {

std::string_view converterKindName(ConverterKind kind) {
    switch (kind) {
    case ConverterKind::Scalar:
        return "scalar";
    case ConverterKind::Sse2:
        return "sse2";
    case ConverterKind::Avx2:
        return "avx2";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; the switch has no
    // default, so compilers can warn when a new kind is not handled.
    return "unknown";
}

bool converterKindSupported(ConverterKind kind) {
    switch (kind) {
    case ConverterKind::Scalar:
        return true;
#if defined(__x86_64__) || defined(__i386__)
    case ConverterKind::Sse2:
        // The feature query reads data that this call fills in. It matters when the function runs
        // before the program's constructors have, for example from a static initialiser, and
        // repeating it does no harm.
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2");
    case ConverterKind::Avx2:
        // Also false when the system does not save the wide registers.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
#else
    case ConverterKind::Sse2:
    case ConverterKind::Avx2:
        return false;
#endif
    }
    return false;
}

std::vector<ConverterKind> supportedConverterKinds() {
    std::vector<ConverterKind> kinds;
    // The order is part of the contract, from the plainest to the widest converter, because
    // bestConverterKind takes the last entry. Scalar is supported everywhere, so the list is not
    // empty and back() is valid there.
    for (ConverterKind kind : {ConverterKind::Scalar, ConverterKind::Sse2, ConverterKind::Avx2})
        if (converterKindSupported(kind)) kinds.push_back(kind);
    return kinds;
}

ConverterKind bestConverterKind() {
    // Probed on the first call and kept, since the processor's features do not change while
    // running. Initialisation of a local static is thread-safe.
    static const ConverterKind best = supportedConverterKinds().back();
    return best;
}

// Does not check that the processor supports kind: a direct caller must ask converterKindSupported
// first, or the process may stop on an illegal instruction.
void convertBGRATo2vuy(const std::uint8_t* source, std::size_t sourceBytesPerRow, std::uint8_t* destination,
                       std::size_t destinationBytesPerRow, std::uint32_t width, std::uint32_t height,
                       ConverterKind kind) {
    switch (kind) {
#if defined(__x86_64__) || defined(__i386__)
    case ConverterKind::Avx2:
        detail::convertRowsAvx2(source, sourceBytesPerRow, destination, destinationBytesPerRow, width, height);
        return;
    case ConverterKind::Sse2:
        detail::convertRowsSse2(source, sourceBytesPerRow, destination, destinationBytesPerRow, width, height);
        return;
#endif
    // Takes Scalar and unknown values, and on processors other than x86 also Sse2 and Avx2, whose
    // cases are not compiled there.
    default:
        detail::convertRowsScalar(source, sourceBytesPerRow, destination, destinationBytesPerRow, width, height);
        return;
    }
}

PixelTransfer::PixelTransfer() : mKind(bestConverterKind()) {}

// An unsupported kind becomes Scalar without an error, so mKind is runnable whichever constructor
// was used, as transferImage needs.
PixelTransfer::PixelTransfer(ConverterKind kind)
    : mKind(converterKindSupported(kind) ? kind : ConverterKind::Scalar) {}

foundation::Result<void> PixelTransfer::transferImage(const PixelBuffer& source, PixelBuffer& destination) const {
    // A lambda, so the text is built only when a transfer fails and not for every frame.
    const auto what = [&] {
        return "cannot transfer '" + fourCharCodeText(source.pixelFormat()) + "' " + std::to_string(source.width()) +
               "x" + std::to_string(source.height()) + " into '" + fourCharCodeText(destination.pixelFormat()) +
               "' " + std::to_string(destination.width()) + "x" + std::to_string(destination.height()) + ": ";
    };
    if (source.width() != destination.width() || source.height() != destination.height())
        return foundation::Error{what() + "the sizes differ"};
    std::uint8_t* out = destination.writableBaseAddress();
    if (!out) return foundation::Error{what() + "the destination is read-only"};
    // Comes after the read-only check, so moving a read-only buffer onto itself still fails.
    // Without this return, the copy below would call memcpy with overlapping ranges.
    if (&source == &destination) return {};  // nothing to move

    if (source.pixelFormat() == kPixelFormatBGRA && destination.pixelFormat() == kPixelFormat2vuy) {
        convertBGRATo2vuy(source.baseAddress(), source.bytesPerRow(), out, destination.bytesPerRow(), source.width(),
                          source.height(), mKind);
        return {};
    }
    if (source.pixelFormat() == destination.pixelFormat()) {
        // Both buffers have rows of at least this length.
        const std::size_t rowBytes = *minimumBytesPerRow(source.pixelFormat(), source.width());
        // Copies row by row because the two buffers may have different row lengths. For 33 pixels
        // of '2vuy', 68 bytes move per row even if one side has 128, and the destination's padding
        // is left as it was.
        for (std::uint32_t y = 0; y < source.height(); ++y)
            std::memcpy(out + y * destination.bytesPerRow(), source.baseAddress() + y * source.bytesPerRow(),
                        rowBytes);
        return {};
    }
    // What remains is a pair of different formats other than 'BGRA' to '2vuy', for example the way
    // back; the destination has not been touched.
    return foundation::Error{what() + "no conversion between these formats"};
}

}  // namespace media
