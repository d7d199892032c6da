// ScopedCLocale: makes the C locale the calling thread's locale while it
// lives, so that numbers in text never follow a process-wide setlocale.
#pragma once

#include <clocale>
#include <locale.h>

namespace foundation {

class ScopedCLocale {
public:
    ScopedCLocale() : mPrevious(cLocale() ? uselocale(cLocale()) : locale_t(0)) {}
    ~ScopedCLocale() {
        if (mPrevious) uselocale(mPrevious);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

    // The C locale as a locale object, made once for the life of the process.
    static locale_t cLocale() {
        static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        return locale;
    }

private:
    locale_t mPrevious;
};

}  // namespace foundation
