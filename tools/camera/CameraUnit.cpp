#include "CameraUnit.h"

#include "CameraArguments.h"

namespace cameratool {

namespace {

// One ExecStart word: quoted, with the characters systemd gives meaning to
// escaped ("%" is a specifier, "\" and '"' quote).
std::string execWord(const std::string& path) {
    std::string word = "\"";
    for (char c : path) {
        if (c == '%')
            word += "%%";
        else if (c == '\\' || c == '"')
            word += std::string("\\") + c;
        else
            word += c;
    }
    return word + "\"";
}

}  // namespace

std::string cameraUnitText(const std::string& executable) {
    return "[Unit]\n"
           "Description=Lumivo camera for V4L2 applications\n"
           "PartOf=graphical-session.target\n"
           "After=graphical-session.target\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + execWord(executable) + "\n"
           "Restart=on-failure\n"
           // A missing module or node is waited out rather than given up on:
           // the user may load the module after logging in.
           "RestartSec=10\n"
           // A usage error will not mend by itself.
           "RestartPreventExitStatus=" + std::to_string(kExitUsage) + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical-session.target\n";
}

}  // namespace cameratool
