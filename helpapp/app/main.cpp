// lumivo-help: the help app. It shows the panel with a live preview of the
// "Lumivo" camera and the instructions for the chosen chat application, and
// opens help and the installer for a re-install.
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QPushButton>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/RunLoop.h"
#include "help/HelpPaths.h"
#include "help/LumivoAppDelegate.h"
#include "helpqt/IntroWindow.h"
#include "helpqt/QtHelpPresenter.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sys/OpenURL.h"
#include "sys/QtRunLoopDriver.h"

int main(int argc, char** argv) {
    // The main thread's loop comes first: the device layer and the
    // notifications post to it.
    foundation::RunLoop& loop = foundation::RunLoop::main();
    help::applyTestRoot();

    QApplication application(argc, argv);
    // Qt takes the whole locale from the environment; numbers in text stay
    // in the C locale everywhere in this system.
    std::setlocale(LC_NUMERIC, "C");
    sys::QtRunLoopDriver driver(loop);

    const std::string resources = foundation::Bundle::main().resourcePath();
    helpqt::IntroWindow window;
    helpqt::QtHelpPresenter presenter(window, resources, help::plugInFolder());
    helpqt::QtKeyModifiers modifiers;

    help::LumivoAppDelegate delegate(help::HelpServices{
        .presenter = presenter,
        .modifiers = modifiers,
        .loop = loop,
        .notifications = &ipc::DistributedNotificationCenter::defaultCenter(),
        .startProgram = help::startProgram,
        .openAddress = [](const std::string& address) { return sys::openURL(address); },
        .exitNow = [](int status) { ::_exit(status); },
        .helpFolder = resources,
        // This platform counts as a current system.
        .systemMinorVersion = help::kFirstMessagesSystemMinorVersion,
    });
    presenter.setMenuHandler([&delegate](const std::string& key) { delegate.changeAppIntructions(key); });
    QObject::connect(window.helpButton(), &QPushButton::clicked, &window, [&delegate] { delegate.help(); });
    QObject::connect(window.reinstallButton(), &QPushButton::clicked, &window, [&delegate] { delegate.updateRemove(); });

    // Launch steps run inside the event loop, so that an alert's quit ends it.
    QMetaObject::invokeMethod(&application, [&delegate] { delegate.applicationDidFinishLaunching(); },
                              Qt::QueuedConnection);
    const int status = application.exec();
    window.orderOut();
    return status;
}
