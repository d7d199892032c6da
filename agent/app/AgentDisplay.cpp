/*
 * Joins the agent's engine to its X11 and Qt side: it opens the display, builds the window, tray,
 * menus and their controllers, and connects them to AppController through callbacks. The expected
 * order is open, the picker and link objects, makeSettingsWindow from within the controller's
 * construction, wakeUp, then exec. They share one Parts object whose address the callbacks
 * capture, so it must stay in place while they can run. Links made before their targets forward
 * through atomic pointers and do nothing until a target is set.
 */
#include "AgentDisplay.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string_view>

#include "engine/AppController.h"
#include "engine/AppControllerAdjustments.h"
#include "engine/AppControllerSettings.h"
#include "engine/LumivoFrameSender.h"
#include "ipc/DistributedNotificationCenter.h"
#include "shared/KestromLogger.h"
#include "sys/OpenURL.h"
#include "sys/QtRunLoopDriver.h"
#include "sys/X11WindowList.h"
#include "graph/CompositionRepository.h"
#include "ui/AppControllerMedia.h"
#include "ui/AppControllerPresets.h"
#include "ui/EffectPickerController.h"
#include "ui/HardwareParametersController.h"
#include "ui/LumivoStatusMenuController.h"
#include "ui/MainMenus.h"
#include "ui/PaneController.h"
#include "ui/PositionSelector.h"
#include "ui/SettingsWindowController.h"
#include "uiqt/Artwork.h"
#include "uiqt/HardwareRows.h"
#include "uiqt/MediaControls.h"
#include "uiqt/LumivoSettingsWindow.h"
#include "uiqt/MenuRenderer.h"
#include "uiqt/ParametersPanel.h"
#include "uiqt/PointyArrowWindow.h"
#include "uiqt/PositionSelectorView.h"
#include "uiqt/PresetSheets.h"
#include "uiqt/ShellViews.h"
#include "uiqt/TrayStatusItem.h"

namespace {

// The window's title per edition; the standard edition's is the product's.
std::string windowTitle(const AppController& app) {
    // Zandoro is asked first, so its title would win if both edition tests answered true.
    if (AppController::forZandoro(app.defaults(), app.bundle())) return "Zandoro Studio";
    // The escape is the registered sign; wakeUp reads this string as UTF-8 through
    // QString::fromStdString.
    if (AppController::forFenno(app.defaults(), app.bundle())) return "Fennora\u00ae Settings";
    return "Lumivo";
}

void openAddress(const std::string& address) {
    // A failure is logged and goes no further: the callers, the window's links and the settings
    // behaviour, get no answer.
    if (auto opened = sys::openURL(address); !opened)
        KestromErrorLog("could not open %@: %@", address, opened.message());
}

// Whether the settings window shows, as the render thread's intercept pass
// asks it: kept from the window's show and hide events on the main thread.
class WindowShowing final : public QObject, public AppViewIntercept::SettingsWindow {
public:
    // The filter goes in first and the current state is read after it, so a window that is already
    // showing is recorded correctly even though its show event has passed.
    void watch(QWidget& window) {
        window.installEventFilter(this);
        mVisible.store(window.isVisible());
    }
    bool isVisible() const override { return mVisible.load(); }
    // There is no fading, only 1.0 or 0.0. This and isVisible load the flag separately, so the
    // window may be shown or hidden between two calls from the render thread.
    double alphaValue() const override { return mVisible.load() ? 1.0 : 0.0; }

protected:
    // The base class answers false, which lets the event go on to the window; answering true would
    // swallow it. Qt also sends a hide event when the window system minimises the window, so the
    // flag can be false while QWidget::isVisible still answers true.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) mVisible.store(true);
        if (event->type() == QEvent::Hide) mVisible.store(false);
        return QObject::eventFilter(watched, event);
    }

private:
    std::atomic<bool> mVisible{false};
};

// The controller's presets link, made before the controller; the presets
// themselves come with the window, from within the controller's
// construction, before any other thread runs.
class PresetsLink final : public controller::Presets {
public:
    // The link does not own its target, so the target must outlive the calls made through the
    // link. Null is allowed and makes the calls do nothing again.
    void setTarget(ui::PresetsController* target) { mTarget.store(target); }
    void setupPresetMenu() override {
        // The pointer is loaded once into a local, so the test and the call use the same target
        // even if setTarget runs in between.
        if (ui::PresetsController* t = mTarget.load()) t->setupPresetMenu();
    }
    void presetModified(bool modified) override {
        if (ui::PresetsController* t = mTarget.load()) t->presetModified(modified);
    }
    std::optional<std::string> currentPresetName() const override {
        // Without a target the answer is nullopt, which a caller cannot tell from a target that
        // has no current preset.
        ui::PresetsController* t = mTarget.load();
        return t ? t->currentPresetName() : std::nullopt;
    }
    void setCurrentPresetName(const std::string& name) override {
        // A name given before the target is set is dropped, not kept for later.
        if (ui::PresetsController* t = mTarget.load()) t->setCurrentPresetName(name);
    }

private:
    std::atomic<ui::PresetsController*> mTarget{nullptr};
};

// The controller's media-sharing link, made before the controller; the
// media sharing itself comes with the window. The notices may arrive on any
// thread, the first ones long after the window is made.
class MediaSharingLink final : public controller::MediaSharing {
public:
    // Storing the target publishes it to the notice threads, so call this only when the media
    // sharing is ready to take notices.
    void setTarget(ui::MediaSharingController* target) { mTarget.store(target); }
    // The call runs on the thread that delivers the notice; the link does not move it to the main
    // thread. A notice that comes before the target is dropped, not queued.
    void lvPluginPush(const foundation::Notification& n) override {
        if (ui::MediaSharingController* t = mTarget.load()) t->lvPluginPush(n);
    }
    void lvPluginDestroy(const foundation::Notification& n) override {
        if (ui::MediaSharingController* t = mTarget.load()) t->lvPluginDestroy(n);
    }
    void movieScrubUpdate(const foundation::Notification& n) override {
        if (ui::MediaSharingController* t = mTarget.load()) t->movieScrubUpdate(n);
    }
    void mediaThumbReady(const foundation::Notification& n) override {
        if (ui::MediaSharingController* t = mTarget.load()) t->mediaThumbReady(n);
    }

private:
    std::atomic<ui::MediaSharingController*> mTarget{nullptr};
};

}  // namespace

// Declaration order matters, because members are destroyed in reverse: the QApplication outlives
// the widgets declared after it, and the menu bindings go before the menus they draw. Put a new
// member after those it refers to.
struct AgentDisplay::Parts {
    foundation::RunLoop* mainLoop = nullptr;
    std::unique_ptr<QApplication> app;
    // Declared after the application, so it would be destroyed while Qt is still there.
    std::unique_ptr<sys::QtRunLoopDriver> driver;
    std::unique_ptr<sys::WindowList> windowList;

    // Made before the controller, which owns the picker.
    ui::EffectPickerController* picker = nullptr;
    WindowShowing windowShowing;
    // Made with the controller.
    AppController* controller = nullptr;
    // Owned here; the controllers below hold plain pointers to it as their view.
    std::unique_ptr<uiqt::LumivoSettingsWindow> window;
    std::unique_ptr<uiqt::TrayStatusItem> tray;
    std::unique_ptr<ui::PaneController> panes;
    std::unique_ptr<ui::LumivoStatusMenuController> statusMenu;
    std::unique_ptr<ui::PresetMenuItems> presetItems;
    // The link is the controller's; the presets and their sheets are ours.
    PresetsLink* presetsLink = nullptr;
    std::unique_ptr<ui::PresetsController> presets;
    std::unique_ptr<uiqt::PresetSheets> presetSheets;
    // The link is the controller's; the media sharing and its controls (one
    // holding view, lent to the media effect's parameters panels) are ours.
    MediaSharingLink* mediaLink = nullptr;
    std::unique_ptr<ui::MediaSharingController> media;
    std::unique_ptr<uiqt::MediaControlsWidget> mediaControls;
    // The media patch's "thumbnail being made" notice, which the controller
    // does not forward.
    foundation::Observation thumbGenerating;
    // The camera's hardware rows and the widgets they are drawn with.
    std::unique_ptr<uiqt::HardwareRowsHost> hardwareRowsHost;
    // Its callbacks use hardwareRowsHost, which is declared above it and so outlives it.
    std::unique_ptr<ui::HardwareParametersController> hardwareRows;
    // The link, owned by the controller; it outlives nothing here.
    ui::SettingsWindowController* behaviour = nullptr;
    // The pan, tilt and zoom navigator in the geometry pane, its view (a
    // child of the window) and the controller's geometry it drives; made at
    // wake-up. The render object's intercept side draws its thumbnail: set
    // when the render object is made (render thread), for the life of the
    // process.
    std::unique_ptr<ui::AdjustmentsGeometry> navigatorGeometry;
    std::unique_ptr<ui::PositionSelector> navigator;
    uiqt::PositionSelectorView* navigatorView = nullptr;
    std::atomic<AppViewIntercept*> intercept{nullptr};
    // Made once the Qt application exists.
    std::unique_ptr<QMenu> cornerMenu;
    std::unique_ptr<QMenu> cameraMenu;
    std::unique_ptr<uiqt::MenuBinding> cornerBinding;
    std::unique_ptr<uiqt::MenuBinding> cameraBinding;
    std::unique_ptr<QMenu> presetsMenu;
    std::unique_ptr<uiqt::MenuBinding> presetsBinding;
    // The template both menus are copied from at each presets rebuild.
    ui::MainMenuActions menuActions;
};

AgentDisplay::AgentDisplay() : mParts(std::make_unique<Parts>()) {}
// Defined here rather than in the header because deleting the unique_ptr needs Parts as a complete
// type.
AgentDisplay::~AgentDisplay() = default;

// Steps that can fail with a reason come before Qt is started, and whyNot is written only when
// null is returned.
std::unique_ptr<AgentDisplay> AgentDisplay::open(int& argc, char** argv, foundation::RunLoop& mainLoop,
                                                std::string& whyNot) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset. For example, DISPLAY empty with WAYLAND_DISPLAY=wayland-0
    // gives the Wayland text, while both empty give an empty whyNot.
    if (!display || !*display) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // Empty: the controller's own text (neither variable is set).
        whyNot = wayland && *wayland ? "no X11 display (only WAYLAND_DISPLAY is set)" : "";
        return nullptr;
    }
    // The window list's connection first: Qt ends the process when it cannot
    // reach the display, this tells why and the agent goes on headless.
    auto windowList = sys::makeX11WindowList(mainLoop, display);
    if (!windowList) {
        whyNot = windowList.message();
        return nullptr;
    }
    // Plain new, because the constructor is private and std::make_unique could not call it.
    std::unique_ptr<AgentDisplay> opened(new AgentDisplay);
    Parts& parts = *opened->mParts;
    parts.mainLoop = &mainLoop;
    parts.windowList = std::move(windowList.value());
    // The windows are X11 windows whatever the desktop prefers.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The platform variable has to be set before this line, since Qt picks its platform plugin
    // while the application is constructed; the 1 given to setenv replaces a value the user
    // already had.
    parts.app = std::make_unique<QApplication>(argc, argv);
    // Qt takes the user's locale; numbers in stored and logged text stay in
    // the C locale.
    std::setlocale(LC_NUMERIC, "C");
    // The agent lives in the tray: closing or hiding its last window does not
    // end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // exec only starts Qt's loop; the driver is what carries mainLoop within it, so it is kept in
    // Parts for as long as the display.
    parts.driver = std::make_unique<sys::QtRunLoopDriver>(mainLoop);
    return opened;
}

controller::PictureWidgets* AgentDisplay::pictureWidgets() const { return mParts->window.get(); }

controller::PictureControls* AgentDisplay::hardwareRows() const { return mParts->hardwareRows.get(); }

// The caller gets ownership and Parts keeps a plain pointer. The callbacks hold bundle and
// defaults by reference, so both must outlive the picker.
std::unique_ptr<controller::EffectPicker> AgentDisplay::makeEffectPicker(const foundation::Bundle& bundle,
                                                                        const foundation::UserDefaults& defaults) {
    ui::EffectPickerController::Context c;
    c.mainLoop = mParts->mainLoop;
    c.bundle = &bundle;
    c.repository = &graph::CompositionRepository::shared();
    c.forZandoro = [&bundle, &defaults] { return AppController::forZandoro(defaults, bundle); };
    c.forFenno = [&bundle, &defaults] { return AppController::forFenno(defaults, bundle); };
    c.currentMode = [] { return AppController::currentMode(); };
    auto picker = std::make_unique<ui::EffectPickerController>(std::move(c));
    // The picker wakes without a view: its strip and loading view are set later by
    // makeSettingsWindow.
    picker->awakeFromNib();
    // rendererFactory passes this pointer on by value, so the picker has to be made before that
    // method is called; otherwise the factory would be given null.
    mParts->picker = picker.get();
    return picker;
}

// The picker pointer is read now, but the navigator is looked up when the callback runs, because
// it does not exist before wakeUp. The last callback stores the new intercept, from which point
// makeNavigator's thumbnail callback draws through it.
AppViewIntercept::RendererFactory AgentDisplay::rendererFactory() {
    Parts& p = *mParts;
    AppViewIntercept::Options options;
    // Main thread (the intercept posts it there).
    options.navigatorNeedsDisplay = [&p] {
        // Requests that come before wakeUp has made the navigator are dropped.
        if (p.navigator) p.navigator->needsDisplay();
    };
    // The intercept is kept for the navigator's drawing.
    return AppViewIntercept::rendererFactory(std::move(options), p.picker, &p.windowShowing,
                                             [&p](AppViewIntercept& made) { p.intercept.store(&made); });
}

// Builds from the bottom up: the geometry, the navigator that drives it, then the view that shows
// it. wakeUp calls this only when the adjustments exist, and they must outlive the navigator,
// which reaches them through the geometry.
void AgentDisplay::makeNavigator(AppController& app, controller::PictureAdjustments& adjustments) {
    Parts& p = *mParts;
    // The callback sets the window's zoom slider to the value the geometry reports. It uses the
    // window without a check, which holds because wakeUp returns early when makeSettingsWindow has
    // not run.
    p.navigatorGeometry = std::make_unique<ui::AdjustmentsGeometry>(
        adjustments, app.mainLoop(), [&p](float value) { p.window->zoomSlider()->setRealValue(value); });
    ui::PositionSelector::Context c;
    c.mainLoop = &app.mainLoop();
    c.controller = p.navigatorGeometry.get();
    c.redraw = [&p] {
        // The view is made after the navigator, so a redraw asked for during the navigator's
        // construction finds null here and is skipped.
        if (p.navigatorView) p.navigatorView->update();
    };
    c.drawThumbnail = [&p](graph::Bitmap& picture, ThumbRect image, bool mirrored, ThumbRect box) {
        // Before the render object exists the box shows without a picture.
        const ThumbColor black{0, 0, 0, 1};
        // Loaded afresh at each drawing, because the render thread may store the intercept after
        // the navigator is made; the picture then appears at the next redraw.
        if (AppViewIntercept* intercept = p.intercept.load())
            intercept->drawthumbImage(picture, image, mirrored, box, black);
        else
            drawZoomThumbnail(picture, nullptr, image, mirrored, box, black);
    };
    p.navigator = std::make_unique<ui::PositionSelector>(std::move(c));
    // Plain new, because the Qt parent, the window's navigator area, deletes the view.
    p.navigatorView = new uiqt::PositionSelectorView(*p.navigator, p.window->navigatorArea());
    // Woken only once the view pointer is set, so that redraws asked for while waking reach the
    // view.
    p.navigator->awakeFromNib();
    adjustments.setNavigator(p.navigator.get());
}

std::unique_ptr<controller::ParametersPanel> AgentDisplay::makeParametersPanel(controller::ParametersPanelSpec spec) {
    Parts& p = *mParts;
    // This pointer is taken when the panel is made, so a panel made before the window would never
    // be placed in it. The media callbacks below look their parts up at each call instead.
    uiqt::LumivoSettingsWindow* window = p.window.get();
    uiqt::MediaRowSource media;
    // Each panel borrows the same single widget; ownership stays with Parts.
    media.holder = [&p] { return p.mediaControls.get(); };
    media.shown = [&p] {
        if (p.media) p.media->setupMediaRecentMenu();
    };
    return std::make_unique<uiqt::QtParametersPanel>(
        std::move(spec),
        [window](QWidget* panel) {
            if (window) window->setParametersPanel(panel);
        },
        std::move(media));
}

// The caller owns the link. Call this before makeSettingsWindow, which sets the target through the
// pointer kept here; a link made afterwards would stay without one.
std::unique_ptr<controller::MediaSharing> AgentDisplay::makeMediaSharing() {
    auto link = std::make_unique<MediaSharingLink>();
    mParts->mediaLink = link.get();
    return link;
}

// Works as makeMediaSharing does, with the same need to come before makeSettingsWindow.
std::unique_ptr<controller::Presets> AgentDisplay::makePresets() {
    auto link = std::make_unique<PresetsLink>();
    mParts->presetsLink = link.get();
    return link;
}

// Runs while the controller is still being constructed. What is used directly here, such as the
// defaults, main loop, effect picker and both menus, must already exist in app; the renderer,
// frame sender and settings persistence are asked for inside callbacks, when needed. The parts are
// made first and the behaviour last, because it takes pointers to them.
std::unique_ptr<controller::SettingsWindow> AgentDisplay::makeSettingsWindow(AppController& app) {
    Parts& p = *mParts;
    p.controller = &app;
    // Set before the window is built, so artwork loaded during its construction is looked for in
    // the bundle.
    uiqt::setArtworkDirectory(app.bundle().resourcePath());

    uiqt::LumivoSettingsWindow::Config config;
    config.bundlePath = app.bundle().bundlePath();
    config.openUrl = openAddress;
    // Read once for the window's configuration, unlike the forFenno callback below, which asks the
    // defaults again at each call.
    config.ownEditionPictures = AppController::forFenno(app.defaults(), app.bundle());
    p.window = std::make_unique<uiqt::LumivoSettingsWindow>(std::move(config));
    p.tray = std::make_unique<uiqt::TrayStatusItem>();
    p.windowShowing.watch(*p.window);
    // Without makeEffectPicker there is no picker, and the strip and loading view stay
    // unconnected.
    if (p.picker) {
        p.picker->setStrip(p.window->effectStrip());
        p.picker->setLoadingView(p.window.get());
    }

    p.hardwareRowsHost =
        std::make_unique<uiqt::HardwareRowsHost>([&p](QWidget* rows) { p.window->setHardwareRows(rows); });
    ui::HardwareParametersController::Context hardware;
    hardware.mainLoop = &app.mainLoop();
    // The renderer comes with observeRenderer, on the render thread.
    hardware.presetModified = [&app](bool modified) { app.presets().presetModified(modified); };
    hardware.makeRow = [&p] { return p.hardwareRowsHost->makeRow(); };
    hardware.showRows = [&p](ui::HardwareParametersView* view) { p.hardwareRowsHost->showRows(view); };
    // The controls are updated from the composition's inputs first, so the window is sized with
    // their new state. The behaviour is null until the end of this method, hence the check.
    hardware.updateWindow = [&app, &p] {
        app.settingsPersistence().updateUIFromCompInputs();
        if (p.behaviour) p.behaviour->updateWindowSize(false);
    };
    p.hardwareRows = std::make_unique<ui::HardwareParametersController>(std::move(hardware));

    auto forZandoro = [&app] { return AppController::forZandoro(app.defaults(), app.bundle()); };
    auto forFenno = [&app] { return AppController::forFenno(app.defaults(), app.bundle()); };
    // Answers false while there is no renderer, so callers need not tell that apart from a
    // renderer without clients.
    auto haveClients = [&app] { return app.renderer() && app.renderer()->haveClients(); };
    auto minimised = [&p] { return p.behaviour && p.behaviour->weWereMinimizedToStatusBar(); };
    // The panes, presets and behaviour refer to each other. Looking the behaviour up at call time
    // breaks the circle: the panes can be made first, and a call that comes too early does
    // nothing.
    auto openButton = [&p] {
        if (p.behaviour) p.behaviour->openButton();
    };

    ui::PaneController::Context panes;
    panes.defaults = &app.defaults();
    panes.mainLoop = &app.mainLoop();
    panes.panesView = p.window.get();
    panes.windowView = p.window.get();
    panes.renderer = [&app] { return app.renderer(); };
    panes.haveClients = haveClients;
    panes.minimised = minimised;
    panes.effectPicker = &app.effectPicker();
    panes.showError = [&app] { return app.showError(); };
    panes.hideShowErrorMessage = [&app] { app.cameraChoice().hideShowErrorMessage(); };
    panes.openButton = openButton;
    panes.forFenno = forFenno;
    p.panes = std::make_unique<ui::PaneController>(std::move(panes));

    ui::LumivoStatusMenuController::Context status;
    status.defaults = &app.defaults();
    status.mainLoop = &app.mainLoop();
    status.itemView = p.tray.get();
    // Each call makes a new hint window and hands it to the caller, with the click callback
    // already in place.
    status.makeHint = [](std::function<void()> mouseUp) -> std::unique_ptr<ui::HintWindowView> {
        auto hint = std::make_unique<uiqt::PointyArrowWindow>();
        hint->setClickCallback(std::move(mouseUp));
        return hint;
    };
    status.forFenno = forFenno;
    status.screenVisibleFrame = [&p] { return p.window->screenVisibleFrame(); };
    // Passes true, where the shared openButton callback above passes no argument, so the two are
    // not interchangeable.
    status.openButton = [&p] {
        if (p.behaviour) p.behaviour->openButton(true);
    };
    p.statusMenu = std::make_unique<ui::LumivoStatusMenuController>(std::move(status));

    ui::PresetMenuItems::Context items;
    items.defaults = &app.defaults();
    items.forZandoro = forZandoro;
    items.forFenno = forFenno;
    items.cornerMenu = [&app] { return &app.cornerMenu(); };
    items.statusbarPopupMenu = [&app] { return &app.statusbarPopupMenu(); };
    items.remotePrefChanged = [&app] { app.remotePrefChanged(); };
    items.debugLogMenuItem = [&app] {
        // The new state is the opposite of the current one: if shouldDebugLog answers false, on is
        // true, which is stored under LogToFile and then given to the running logger, so the two
        // agree.
        const bool on = !AppController::shouldDebugLog(app.defaults());
        app.defaults().setBool("LogToFile", on);
        app.defaults().synchronize();
        app.logger().setLogToFile(on);
    };
    // Stopping the main loop is what ends exec; closing windows does not, since open turned that
    // off.
    items.quit = [&app] { app.mainLoop().stop(); };
    items.minimised = minimised;
    p.presetItems = std::make_unique<ui::PresetMenuItems>(std::move(items));

    // The cast is done at each call and gives null when the persistence link is not a
    // SettingsController, so each user of this callback tests the result.
    auto settings = [&app] { return dynamic_cast<controller::SettingsController*>(&app.settingsPersistence()); };
    ui::PresetsController::Context presets;
    presets.defaults = &app.defaults();
    presets.mainLoop = &app.mainLoop();
    presets.forZandoro = forZandoro;
    presets.forFenno = forFenno;
    presets.normalSettings = [&app] { return app.normalSettingsValue(); };
    // A known identifier becomes its file's path; one the repository does not know comes back
    // unchanged, so /tmp/a.qtz stays /tmp/a.qtz unless it is itself an identifier.
    presets.builtinCompositionPath = [](const std::string& identifier) {
        const auto builtin = graph::CompositionRepository::shared().compositionWithIdentifier(identifier);
        return builtin ? builtin->filePath() : identifier;
    };
    presets.sampleMoviePath = [&app] { return app.bundle().pathForResource("Cat", "mov"); };
    // menuActions is filled in by wakeUp, so a template built before that has no actions behind
    // its items.
    presets.cameraMenu = [&p] { return ui::presetsTemplateMenu(p.menuActions); };
    // The addresses of both menus are kept, so app must keep the same menu objects and change only
    // their contents.
    presets.statusbarPopupMenu = &app.statusbarPopupMenu();
    presets.cornerMenu = &app.cornerMenu();
    presets.menuItems = p.presetItems.get();
    presets.foundRemote = [&app] { return app.foundRemote(); };
    presets.currentSettings = [&app] { return app.settingsPersistence().currentSettings(); };
    presets.applySettingsDict = [settings](const foundation::Value& dict) {
        if (controller::SettingsController* s = settings()) s->applySettingsDict(dict);
    };
    presets.applyCompParams = [settings](const foundation::Value& params, const std::string& compositionID) {
        if (controller::SettingsController* s = settings()) s->applyCompParams(params, compositionID);
    };
    presets.currentCompParams = [settings] {
        controller::SettingsController* s = settings();
        // An empty dictionary stands in when there is no settings controller, so the presets still
        // get a value of dictionary type.
        return s ? s->currentCompParams() : foundation::Value(foundation::Dictionary{});
    };
    // As the pane's tab does, so that the tab row marks the pane.
    presets.setMode = [&p](int pane) {
        if (p.panes) p.panes->chooseTab(pane);
    };
    presets.openButton = openButton;
    presets.showLumivo = [&p] {
        if (p.behaviour) p.behaviour->openButton(true);
    };
    // The "Bored Cat" movie joins the recent media.
    presets.noteRecentDocument = [&p](const std::string& path) {
        // The media sharing is made after the presets, hence the check. The path is noted before
        // the menu is rebuilt, or the menu would lack it.
        if (!p.media) return;
        p.media->noteRecentMedia(path);
        p.media->setupMediaRecentMenu();
    };
    p.presets = std::make_unique<ui::PresetsController>(std::move(presets));
    p.presetSheets = std::make_unique<uiqt::PresetSheets>(*p.presets, p.window.get());
    // Presets and sheets refer to each other: the sheets take the presets when made, and the
    // presets get their view back here, before the link below makes them reachable.
    p.presets->setSheetsView(p.presetSheets.get());
    if (p.presetsLink) p.presetsLink->setTarget(p.presets.get());

    ui::MediaSharingController::Context media;
    media.defaults = &app.defaults();
    media.mainLoop = &app.mainLoop();
    media.normalSettings = [&app] { return app.normalSettingsValue(); };
    media.saveCompParams = [&app] { app.settingsPersistence().saveCompParams(); };
    media.applyCompParams = [settings](const foundation::Value& params, const std::string& compositionID) {
        if (controller::SettingsController* s = settings()) s->applyCompParams(params, compositionID);
    };
    media.applySettingsDict = [settings](const foundation::Value& dict) {
        if (controller::SettingsController* s = settings()) s->applySettingsDict(dict);
    };
    media.resolveCompositionID = [settings](const std::string& identifier) -> std::optional<std::string> {
        controller::SettingsController* s = settings();
        return s ? s->resolveCompositionID(identifier) : std::nullopt;
    };
    media.setRendererInput = [&app](const std::string& key, const foundation::Value& value) {
        // An input set while there is no renderer is dropped, not stored for later.
        if (app.renderer()) app.renderer()->setInputValue(key, value);
    };
    media.tellUser = [&p](const std::string& title, const std::string& message) {
        if (p.behaviour) p.behaviour->showInformationSheet(title, "OK", message);
    };
    p.media = std::make_unique<ui::MediaSharingController>(std::move(media));
    // repaint draws the background at once, where update would wait for the event loop.
    p.mediaControls = std::make_unique<uiqt::MediaControlsWidget>(*p.media, [&p] { p.window->backgroundView()->repaint(); });
    // No parameters panel has borrowed the new widget yet, so it starts hidden.
    p.mediaControls->hide();
    p.media->setView(p.mediaControls.get());
    p.media->setDropView(&p.mediaControls->well()->view());
    // Comes after setView and setDropView, so the controller has its views when the menu is
    // filled.
    p.media->setupMediaRecentMenu();
    // Files dropped on the effects strip are shared too.
    p.window->effectStrip()->setMoviePathCallback([&p](const std::string& path) { p.media->setMoviePath(path); });
    // The target is set after the views and the recent menu, because notices may come in on other
    // threads as soon as it is.
    if (p.mediaLink) p.mediaLink->setTarget(p.media.get());
    p.thumbGenerating = foundation::NotificationCenter::defaultCenter().addObserver(
        kMediaThumbGenerationStartingNotification, [&p](const foundation::Notification& n) {
            if (p.media) p.media->mediaThumbGenerating(n);
        });

    ui::SettingsWindowController::Context c;
    c.defaults = &app.defaults();
    c.mainLoop = &app.mainLoop();
    c.window = p.window.get();
    c.panes = p.panes.get();
    c.statusMenu = p.statusMenu.get();
    c.panesView = p.window.get();
    c.windowList = p.windowList.get();
    c.ourPid = std::int32_t(::getpid());
    c.currentPIDs = [&app] {
        // Without a frame sender the list is empty and the host-app questions below answer false,
        // as if no host app were connected.
        return app.frameSender() ? app.frameSender()->currentPIDs() : std::vector<std::int32_t>{};
    };
    c.aHostAppIsPluginForApp = [&app](std::string_view name) {
        return app.frameSender() && app.frameSender()->aHostAppIsPluginForApp(name);
    };
    c.aHostAppIsGlobalPlugin = [&app] { return app.frameSender() && app.frameSender()->aHostAppIsGlobalPlugin(); };
    c.aHostAppIsPlugin = [&app] { return app.frameSender() && app.frameSender()->aHostAppIsPlugin(); };
    c.aHostAppIsBrowser = [&app] { return app.frameSender() && app.frameSender()->aHostAppIsBrowser(); };
    c.haveClients = haveClients;
    c.loading = [&app] { return app.renderer() && app.renderer()->loading(); };
    c.showError = [&app] { return app.showError(); };
    c.updateMirroredness = [&app] { app.updateMirroredness(); };
    c.effectPicker = &app.effectPicker();
    c.switchShowHideMenu = [&p] { p.presetItems->switchShowHideMenu(); };
    c.cornerMenu = &app.cornerMenu();
    c.statusMenuModel = &app.statusbarPopupMenu();
    c.forZandoro = forZandoro;
    c.forFenno = forFenno;
    c.openURL = openAddress;
    c.helpFolder = app.bundle().resourcePath() + "/Help";
    c.postDistributed = [](const std::string& name) { ipc::DistributedNotificationCenter::defaultCenter().post(name); };
    c.showErrorMessage = [&app] { app.cameraChoice().showErrorMessage(); };
    c.hideShowErrorMessage = [&app] { app.cameraChoice().hideShowErrorMessage(); };
    c.maybeHideColorPanel = [] { uiqt::maybeHideColorPanel(); };
    c.addDebugItemsToMenu = [&p](controller::Menu& menu) { p.presetItems->addDebugItemsToMenu(menu); };
    auto behaviour = std::make_unique<ui::SettingsWindowController>(std::move(c));
    // The controller owns the behaviour and Parts keeps a plain pointer. From here on the
    // callbacks that test p.behaviour take effect, so the object must live as long as they can be
    // called.
    p.behaviour = behaviour.get();
    return behaviour;
}

void AgentDisplay::wakeUp(AppController& app) {
    Parts& p = *mParts;
    // The behaviour is set last in makeSettingsWindow, so this one check also covers the window,
    // tray, panes, presets and menu items used below without tests of their own.
    if (!p.behaviour) return;
    p.window->setWindowTitle(QString::fromStdString(windowTitle(app)));

    ui::MainMenuActions actions;
    actions.showAbout = [&p] { p.panes->showAbout(); };
    actions.autoHideMenu = [&p] { p.behaviour->autoHideMenu(); };
    actions.help = [&p] { p.behaviour->help(); };
    actions.openButton = [&p] { p.behaviour->openButton(true); };
    actions.savePreset = [&p] { p.presets->showSavePreset(); };
    actions.managePresets = [&p] { p.presets->managePresets(); };
    // Kept as well as used below, because the presets' cameraMenu callback builds its template
    // from this copy.
    p.menuActions = actions;
    ui::fillMainMenus(app.cornerMenu(), app.statusbarPopupMenu(), actions);
    // Done after fillMainMenus, since the items have to be in the menus before they can be
    // adjusted.
    p.presetItems->fixAbout(app.cornerMenu());
    p.presetItems->fixAbout(app.statusbarPopupMenu());

    p.cornerMenu = std::make_unique<QMenu>();
    p.cameraMenu = std::make_unique<QMenu>();
    // The binding asks for the model through a callback and also gets one that lets the controller
    // update that model. The camera and presets bindings below get no update callback.
    p.cornerBinding = std::make_unique<uiqt::MenuBinding>(
        *p.cornerMenu, [&app] { return &app.cornerMenu(); }, [&app] { app.menuNeedsUpdate(app.cornerMenu()); });
    // The window gets a plain pointer; the menu stays owned by Parts.
    p.window->setCornerMenu(p.cornerMenu.get());
    p.cameraBinding = std::make_unique<uiqt::MenuBinding>(*p.cameraMenu,
                                                          [&app] { return app.cameraChoice().messagePanelCameraMenu(); });
    p.window->setMessageCameraMenu(p.cameraMenu.get());
    p.presetsMenu = std::make_unique<QMenu>();
    p.presetsBinding = std::make_unique<uiqt::MenuBinding>(*p.presetsMenu, [&p] { return &p.presets->presetsMenu(); });
    p.window->setPresetsMenu(p.presetsMenu.get());
    p.tray->setOpenButtonCallback([&p] { p.behaviour->openButton(true); });
    p.tray->setMenuModel([&app] { return &app.statusbarPopupMenu(); },
                         [&app] { app.menuNeedsUpdate(app.statusbarPopupMenu()); });

    // The cast gives null when the picture properties are of another type. bindAdjustments is then
    // called with null and no navigator is made, which the navigator callbacks allow for.
    auto* adjustments = dynamic_cast<controller::PictureAdjustments*>(&app.pictureProperties());
    p.window->bindAdjustments(adjustments);
    if (adjustments) makeNavigator(app, *adjustments);
    // Passing the window as the context object ends the connection with the window. A click takes
    // the same chooseTab path as the presets' setMode.
    QObject::connect(p.window.get(), &uiqt::LumivoSettingsWindow::tabClicked, p.window.get(),
                     [&p](int pane) { p.panes->chooseTab(pane); });
    QObject::connect(p.window.get(), &uiqt::LumivoSettingsWindow::aboutCloseClicked, p.window.get(),
                     [&p] { p.panes->hideAbout(); });
    QObject::connect(p.window.get(), &uiqt::LumivoSettingsWindow::closeClicked, p.window.get(),
                     [&p] { p.behaviour->closeButton(); });
    // The panes wake after the menus, bindings and signals are in place, so what they do on waking
    // meets a connected window.
    p.panes->awakeFromNib();
    // The transport starts disabled until a movie reports its position.
    if (p.media) p.media->awakeFromNib();
}

int AgentDisplay::exec() { return QApplication::exec(); }
