/*
 * Reads whole numbers from environment variables, treating unset, malformed and out-of-range
 * values alike as absent but logging only the last two. The port reader narrows the general one to
 * 1 through 65535.
 */
#include "shared/TestVariables.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/SystemLog.h"

std::optional<unsigned long> testVariableNumber(const char* variable, unsigned long max, const char* what) {
    const char* text = std::getenv(variable);
    if (!text) return std::nullopt;
    const std::string_view digits(text);
    unsigned long value = 0;
    // Leading zeros count towards the five digits: "00080" gives 80, "000080" is refused.
    bool valid = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        if (c < '0' || c > '9') valid = false;
        // May wrap on long text, harmlessly: valid is already false then.
        value = value * 10 + unsigned(c - '0');
    }
    if (!valid || value == 0 || value > max) {
        foundation::systemLog(std::string("ignoring ") + variable + "=" + text + ": not " + what + " from 1 to " +
                              std::to_string(max));
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> testFrameServerPort() {
    const std::optional<unsigned long> port = testVariableNumber(kTestFrameServerPortVariable, 65535, "a port number");
    if (!port) return std::nullopt;
    return std::uint16_t(*port);
}
