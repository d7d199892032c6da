// One scout run.
#include "Scout.h"

#include <limits>

#include "ACodec.h"
#include "ScoutText.h"
#include "foundation/SystemLog.h"

namespace camscout {

namespace {
// The product's own legacy component and the platform maker's: never
// offered as legacy cameras.
constexpr components::FourCharCode kOwnMaker = components::fourCharCode("KsLv");
constexpr components::FourCharCode kPlatformMaker = components::fourCharCode("appl");
}  // namespace

long long readPosition(std::string_view argument) {
    std::size_t i = 0;
    while (i < argument.size() && (argument[i] == ' ' || (argument[i] >= '\t' && argument[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) negative = argument[i++] == '-';
    long long value = 0;
    constexpr long long kMax = std::numeric_limits<long long>::max();
    for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i) {
        const int digit = argument[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580 a 7 still fits and gives exactly kMax, while an 8 lowers the limit to
        // 922337203685477579 and the value is held at kMax.
        if (value > (kMax - digit) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + digit;
    }
    // value is never negative here, so the negation cannot overflow; the lowest result is -kMax.
    return negative ? -value : value;
}

std::string scoutLine(const components::ComponentManager& manager, long long position) {
    const components::ComponentDescription digitizers{components::kVideoDigitizerType, 0, 0};
    const std::vector<components::Component> found = manager.find(digitizers);
    // The sign is tested first, so the cast only sees values it keeps unchanged.
    if (position < 0 || static_cast<unsigned long long>(position) >= found.size()) return {};
    const components::Component& component = found[std::size_t(position)];

    const components::FourCharCode maker = component.description.manufacturer;
    // Decided from the description alone, before open(), so these components are reported without
    // their code being loaded.
    if (maker == kOwnMaker || maker == kPlatformMaker) return "FOUND: other comp\n";

    const bool hasName = !component.name.empty();
    auto instance = manager.open(component);
    if (!instance) foundation::systemLog(instance.message());
    // Only a named component that opens is asked for its input. A nameless one is still opened,
    // then closed below and left without a line.
    if (instance && hasName) {
        auto input = instance->inputName(0);
        // Closed before the result is looked at, so the failing path leaves no open instance
        // either.
        instance->close();
        if (!input) {
            foundation::systemLog("component " + component.bundlePath + ": " + input.message());
            return {};
        }
        const auto codec = ACodec::aCodec(component.description, &component.name, *input);
        return "OPENED:\t" + codec->sourcename() + "\t\n";
    }
    if (instance) instance->close();
    // Reached with a name only when open() failed: the component is then reported as found but not
    // opened.
    if (hasName) return "FOUND: " + scoutText(component.name) + "\n";
    return {};
}

}  // namespace camscout
