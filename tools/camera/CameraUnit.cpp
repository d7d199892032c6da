#include "CameraUnit.h"

#include "CameraExit.h"
#include "foundation/UnitText.h"

namespace cameratool {

std::string cameraUnitText(const std::string& executable) {
    return "[Unit]\n"
           "Description=Lumivo camera for V4L2 applications\n"
           "PartOf=graphical-session.target\n"
           "After=graphical-session.target\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + foundation::unitExecProgram(executable) + "\n"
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
