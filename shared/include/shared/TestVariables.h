// Environment variables that only tests set, read the same way by the agent
// and the plug-in. Nothing in the system sets them.
#pragma once

#include <cstdint>
#include <optional>

// Serves (the agent) and reaches (the plug-in, in port mode) the frame
// server's loopback endpoint on this port instead of kLumivoFrameServerPort,
// so that test agents and hosts running side by side, and beside a real
// agent, keep to their own port. Decimal, 1 to 65535.
inline constexpr const char* kTestFrameServerPortVariable = "LUMIVO_TEST_FRAME_SERVER_PORT";

// A test variable's decimal value from 1 to max (at most 5 digits), or none
// when unset; a value out of range is system-logged ("what" names the kind
// of value) and ignored.
std::optional<unsigned long> testVariableNumber(const char* variable, unsigned long max, const char* what);

// kTestFrameServerPortVariable's port, or none.
std::optional<std::uint16_t> testFrameServerPort();
