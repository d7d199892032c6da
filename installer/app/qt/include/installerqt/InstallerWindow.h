// InstallerWindow: the installer's one window on Qt's widgets, and the
// presenter of its flow: the welcome line and picture, the three buttons,
// the status line with its spinner, the licence sheet (the agreement as
// HTML) and the sheets as window-modal message boxes.
// Thread rules: main thread (the QApplication's), which owns it.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "installer/InstallerPresenter.h"

class QDialog;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace installer {
class KestromInstaller;
}

namespace installerqt {

class InstallerWindow final : public QWidget, public installer::InstallerPresenter {
public:
    // licenseHtmlPath: the agreement's file; "" or a missing file leaves it empty.
    // picturePath: the installer's picture; "" or missing draws its own.
    InstallerWindow(std::string licenseHtmlPath, std::string picturePath, QWidget* parent = nullptr);
    ~InstallerWindow() override;

    // The flow the buttons drive; it must outlive the window's use of it.
    void setController(installer::KestromInstaller* controller) { mController = controller; }

    // Centres the window on its screen, shows it and brings it to the front
    // once, as the installer starts.
    void presentAtStart();

    // InstallerPresenter
    void setWindowTitle(const std::string& title) override;
    void setTitleText(const std::string& text) override;
    void setStatusText(const std::string& text) override;
    void setSpinning(bool spinning) override;
    void showLicense(const std::string& title, std::function<void(installer::LicenseAnswer)> done) override;
    void showSheet(const installer::SheetSpec& sheet, std::function<void(int returnCode)> done) override;
    void quitApplication() override;

    // For tests and pictures: what is up now (null when nothing).
    QMessageBox* currentSheet() const { return mSheet; }
    QDialog* licensePanel() const { return mLicensePanel; }
    QPushButton* installButton() const { return mInstallButton; }
    QPushButton* uninstallButton() const { return mUninstallButton; }
    QLabel* statusLine() const { return mText; }
    QProgressBar* spinner() const { return mProgress; }
    // The licence's text as the agreement holds it.
    QString licenseText() const;

protected:
    // Closing the window is the Quit button: the flow decides (it refuses
    // while the tool runs).
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLicensePanel();
    void licensePrint();

    installer::KestromInstaller* mController = nullptr;
    const std::string mLicenseHtmlPath;
    QLabel* mTitleText = nullptr;
    QLabel* mTheImage = nullptr;
    QLabel* mText = nullptr;
    QProgressBar* mProgress = nullptr;
    QPushButton* mInstallButton = nullptr;
    QPushButton* mUninstallButton = nullptr;
    QPushButton* mQuitButton = nullptr;
    QDialog* mLicensePanel = nullptr;
    QLabel* mLicensePanelTitle = nullptr;
    QTextBrowser* mLicensePanelText = nullptr;
    QMessageBox* mSheet = nullptr;
    std::function<void(installer::LicenseAnswer)> mLicenseDone;
};

}  // namespace installerqt
