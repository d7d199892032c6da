// lumivo-installer: installs or removes Lumivo for every user of this
// computer, the privileged part done by the bundle's "install" tool.
#include <QApplication>

#include "foundation/Bundle.h"
#include "foundation/RunLoop.h"
#include "installer/CommandRunner.h"
#include "installer/InstallRunner.h"
#include "installer/KestromInstaller.h"
#include "installer/ProcessTable.h"
#include "installerqt/InstallerWindow.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sys/QtRunLoopDriver.h"

// Builds the window, the flow and the helpers the flow works with, links them and runs Qt's event
// loop until the application quits. Objects are declared before those that refer to them, so on
// return the controller is destroyed first, while its window, runner and process table still
// exist.
int main(int argc, char** argv) {
    foundation::RunLoop& mainLoop = foundation::RunLoop::main();
    QApplication application(argc, argv);
    sys::QtRunLoopDriver driver(mainLoop);

    const foundation::Bundle& bundle = foundation::Bundle::main();
    installerqt::InstallerWindow window(bundle.pathForResource("Lumivo_EULA", "html").value_or(""),
                                        bundle.pathForResource("installer", "png").value_or(""));
    installer::SystemCommandRunner commands;
    installer::ProcessTable processes;
    installer::PolkitStarter starter;
    installer::ToolRunner runner(installer::ToolRunner::toolFolderOfThisProgram(), starter, mainLoop);
    installer::KestromInstaller controller(window, runner, commands, processes, mainLoop,
                                           installer::InstallerContext::current());
    // The controller needs the window to be constructed, so the link back is set here, before the
    // window is shown and can be clicked.
    window.setController(&controller);
    controller.awakeFromNib();
    window.presentAtStart();
    ipc::DistributedNotificationCenter::defaultCenter().post("KestromInstallerFinishedLaunching",
                                                             foundation::Dictionary{{"Product", "Lumivo"}});
    return application.exec();
}
