// QtHelpPresenter: the delegate's presenter on the Qt panel, with the
// pictures of a resources folder, critical alerts as message boxes and the
// application's end through Qt. QtKeyModifiers: the keyboard's modifiers as
// Qt sees them now (Alt is the Option key).
// Owner: the program's main(). Thread rules: main thread (GUI thread).
#pragma once

#include <QPixmap>
#include <QPointer>
#include <functional>
#include <map>
#include <string>

#include "help/HelpPresenter.h"
#include "help/KeyModifiers.h"
#include "helpqt/IntroWindow.h"

namespace helpqt {

class QtHelpPresenter final : public help::HelpPresenter {
public:
    // pictureFolder: where "<name>.png" pictures are; plugInFolder: where the
    // preview loads camera plug-ins from.
    QtHelpPresenter(IntroWindow& window, std::string pictureFolder, std::string plugInFolder);

    // What a chosen menu item calls (with the item's key).
    void setMenuHandler(std::function<void(const std::string&)> handler) { mMenuHandler = std::move(handler); }
    // How long the panel's resize takes.
    static constexpr int kAnimationMs = 200;

    std::optional<help::Rect> panelFrame() const override;
    std::optional<help::Size> pictureSize(const std::string& name) const override;
    void setMenuEntries(const std::vector<help::MenuEntry>& entries) override;
    void setBackgroundPicture(const std::string& name) override;
    void setInstructionsPicture(const std::string& name) override;
    void animatePanelFrame(const help::Rect& frame, std::function<void()> done) override;
    void hideOkButton() override;
    void setupCaptureSession() override;
    void showPanel() override;
    void showCriticalAlert(const std::string& title, const std::string& message, const std::string& button) override;
    void quit() override;

private:
    const QPixmap& picture(const std::string& name) const;

    QPointer<IntroWindow> mWindow;
    std::string mPictureFolder;
    std::string mPlugInFolder;
    mutable std::map<std::string, QPixmap> mPictures;
    std::function<void(const std::string&)> mMenuHandler;
};

class QtKeyModifiers final : public help::KeyModifiers {
public:
    std::uint32_t currentKeyModifiers() const override;
};

}  // namespace helpqt
