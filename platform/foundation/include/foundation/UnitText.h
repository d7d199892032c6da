// Text for systemd unit files.
// Thread rules: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace foundation {

// The program of an ExecStart line: quoted, with the service manager's "%"
// specifiers written so they stay literal and '"' and '\' escaped. (Its "$"
// variables are only expanded in the arguments after the program, so "$"
// stays as it is.)
inline std::string unitExecProgram(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '%': quoted += "%%"; break;
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace foundation
