// The keyboard's modifier state as the help app reads it at launch, in the
// bits of the original platform's key-modifier query.
// Thread rules: main thread.
#pragma once

#include <cstdint>

namespace help {

// The Option (Alt) key.
inline constexpr std::uint32_t kOptionKeyMask = 0x0800;

class KeyModifiers {
public:
    virtual ~KeyModifiers() = default;
    virtual std::uint32_t currentKeyModifiers() const = 0;
};

// A fixed state, for tests.
class FixedKeyModifiers final : public KeyModifiers {
public:
    explicit FixedKeyModifiers(std::uint32_t bits = 0) : mBits(bits) {}
    std::uint32_t currentKeyModifiers() const override { return mBits; }
    void set(std::uint32_t bits) { mBits = bits; }

private:
    std::uint32_t mBits;
};

}  // namespace help
