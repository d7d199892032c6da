// Result<T>: a value or an error text, for calls whose failure is expected input.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace foundation {

struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return either a plain T or an Error
    // directly. The variant's index then tells them apart: 0 for the value, 1 for the error.
    Result(T value) : mData(std::move(value)) {}
    Result(Error error) : mData(std::move(error)) {}

    bool ok() const { return mData.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: std::get throws std::bad_variant_access when an Error is held.
    T& value() & { return std::get<0>(mData); }
    const T& value() const& { return std::get<0>(mData); }
    // Moves the value out of an expiring Result; ok() stays true afterwards, since the index does
    // not change.
    T&& value() && { return std::get<0>(std::move(mData)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(mData); }
    const std::string& message() const { return error().message; }

private:
    std::variant<T, Error> mData;
};

// Result<void>
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : mError(std::move(error)), mFailed(true) {}
    // The flag decides, not the text, so an Error with an empty message still counts as a failure.
    bool ok() const { return !mFailed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return mError; }
    const std::string& message() const { return mError.message; }

private:
    Error mError;
    bool mFailed = false;
};

}  // namespace foundation
