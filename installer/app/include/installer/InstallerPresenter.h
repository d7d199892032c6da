// InstallerPresenter: what the installer's flow asks of its window. The flow
// (KestromInstaller) knows no widgets; a window implements this, and tests
// implement it with a recorder. Sheets are calls with a callback: the
// window puts the sheet up, returns at once, and calls back once when the
// user has answered.
// Thread rules: main thread.
#pragma once

#include <functional>
#include <string>

namespace installer {

enum class SheetStyle { Informational, Critical };

// The return codes a sheet answers with: its first (default) button 1, its
// second button 0.
inline constexpr int kSheetDefaultReturn = 1;
inline constexpr int kSheetAlternateReturn = 0;

struct SheetSpec {
    SheetStyle style = SheetStyle::Informational;
    std::string title;
    std::string message;
    std::string defaultButton;
    std::string alternateButton;  // "" for a sheet with one button
};

enum class LicenseAnswer { Accept, Decline };

class InstallerPresenter {
public:
    virtual ~InstallerPresenter() = default;

    virtual void setWindowTitle(const std::string& title) = 0;
    virtual void setTitleText(const std::string& text) = 0;
    // The status line under the buttons; shown at once.
    virtual void setStatusText(const std::string& text) = 0;
    virtual void setSpinning(bool spinning) = 0;
    // The licence agreement as a sheet, headed by title; done once with the answer.
    virtual void showLicense(const std::string& title, std::function<void(LicenseAnswer)> done) = 0;
    // A window-modal sheet; done once with kSheetDefaultReturn or kSheetAlternateReturn.
    virtual void showSheet(const SheetSpec& sheet, std::function<void(int returnCode)> done) = 0;
    // Ends the application (after the current event).
    virtual void quitApplication() = 0;
};

}  // namespace installer
