// The installer's window as its flow's presenter, on the offscreen platform:
// sheets answer with the codes the flow expects, the licence carries the
// agreement and its answer, and the buttons drive the flow.
#include "installerqt/InstallerWindow.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "InstallerFakes.h"
#include "InstallerQtApp.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/ScopedEnv.h"
#include "installer/KestromInstaller.h"

namespace installerqt {
namespace {

using installer::LicenseAnswer;
using installer::SheetSpec;
using installer::SheetStyle;

// GoogleTest builds a new fixture for each TEST_F, so every test here starts with its own window,
// while the Qt application is shared by the whole suite.
class InstallerWindowTest : public ::testing::Test {
protected:
    // Runs before the first fixture is constructed, so the Qt application already exists when
    // mWindow is built; Qt aborts the process when a widget is created without one.
    static void SetUpTestSuite() { test::qtApplication(); }

    // Puts a sheet up and clicks the button with the given text; the code it answered.
    std::optional<int> answerSheet(const SheetSpec& sheet, const QString& click) {
        // Stays empty until the callback runs, which lets a sheet that never answered be told
        // apart from one that answered 0.
        std::optional<int> answered;
        mWindow.showSheet(sheet, [&](int code) { answered = code; });
        QMessageBox* box = mWindow.currentSheet();
        EXPECT_NE(box, nullptr);
        if (!box) return answered;
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(test::processEventsUntil([&] { return box->isVisible(); }));
        // The button is found by its text, so a text that matches no button leaves the sheet
        // unanswered and the wait below fails.
        for (QAbstractButton* button : box->buttons())
            if (button->text() == click) button->click();
        // The answer need not have arrived when click() returns, so events are processed until the
        // callback has stored a code.
        EXPECT_TRUE(test::processEventsUntil([&] { return answered.has_value(); }));
        return answered;
    }

    InstallerWindow mWindow{INSTALLER_LICENSE_HTML, ""};
};

TEST_F(InstallerWindowTest, SheetsAnswerOneForTheFirstButtonAndZeroForTheSecond) {
    mWindow.show();
    const SheetSpec question{SheetStyle::Informational, "Install Lumivo",
                             "We have to quit Skype before proceeding.  Quit Skype now?", "Quit Skype", "Cancel"};
    // The same question goes up twice on one window, so this also checks that a second sheet can
    // follow an answered one.
    EXPECT_EQ(answerSheet(question, "Quit Skype"), installer::kSheetDefaultReturn);
    EXPECT_EQ(answerSheet(question, "Cancel"), installer::kSheetAlternateReturn);
    const SheetSpec result{SheetStyle::Critical, "Lumivo Not Installed.", "Lumivo was NOT installed.", "OK", ""};
    EXPECT_EQ(answerSheet(result, "OK"), installer::kSheetDefaultReturn);
    // An answered sheet must no longer count as the current one, or the next caller would be
    // handed a finished box.
    EXPECT_EQ(mWindow.currentSheet(), nullptr);
}

TEST_F(InstallerWindowTest, ASheetShowsItsTitleMessageAndStyle) {
    mWindow.show();
    mWindow.showSheet({SheetStyle::Critical, "Restart Required", "You must restart your computer.", "Restart Now", "OK"},
                      [](int) {});
    QMessageBox* box = mWindow.currentSheet();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Restart Required");
    EXPECT_EQ(box->informativeText(), "You must restart your computer.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    ASSERT_EQ(box->buttons().size(), 2);
    // The first button text in the spec must become the default button, the one the Return key
    // presses.
    EXPECT_EQ(box->defaultButton()->text(), "Restart Now");
}

TEST_F(InstallerWindowTest, TheLicenceHoldsTheAgreementAndGivesTheAnswer) {
    mWindow.show();
    EXPECT_TRUE(mWindow.licenseText().contains("Software License Agreement"));
    // Both rounds use the same window, so the second also checks that the licence can be shown
    // again after it has been answered.
    for (const auto& [button, expected] : {std::pair{QString("Accept"), LicenseAnswer::Accept},
                                           std::pair{QString("Decline"), LicenseAnswer::Decline}}) {
        // Declared inside the loop so that the first round's answer cannot satisfy the second
        // round's wait.
        std::optional<LicenseAnswer> answer;
        mWindow.showLicense("Lumivo License Agreement", [&](LicenseAnswer a) { answer = a; });
        QDialog* panel = mWindow.licensePanel();
        ASSERT_TRUE(test::processEventsUntil([&] { return panel->isVisible(); }));
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_EQ(panel->findChild<QLabel*>()->text(), "Lumivo License Agreement");
        for (QPushButton* b : panel->findChildren<QPushButton*>())
            if (b->text() == button) b->click();
        ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, expected);
    }
}

TEST(InstallerWindowLicence, AMissingAgreementLeavesTheTextEmpty) {
    test::qtApplication();
    InstallerWindow window("/nonexistent/Lumivo_EULA.html", "");
    EXPECT_TRUE(window.licenseText().isEmpty());
}

TEST_F(InstallerWindowTest, TheButtonsDriveTheFlowAndTheStatusLineFollowsIt) {
    foundation::test::TempDir home;
    // Whatever looks up its settings folder through XDG_CONFIG_HOME during this test gets the
    // temporary directory instead of the tester's own.
    foundation::test::ScopedEnv config("XDG_CONFIG_HOME", home.path());
    foundation::VirtualClock clock;
    foundation::RunLoop loop(clock);
    installer::test::FakeRunner runner;
    installer::test::FakeCommands commands;
    installer::test::FakeProc proc;
    const installer::ProcessTable processes = proc.table();
    installer::InstallerContext context;
    context.bundleName = "Install Lumivo";
    // The controller is handed references to the objects above; being declared after them, it is
    // destroyed before them.
    installer::KestromInstaller controller(mWindow, runner, commands, processes, loop, context);
    mWindow.setController(&controller);
    controller.awakeFromNib();
    mWindow.show();
    EXPECT_EQ(mWindow.windowTitle(), "Install Lumivo");

    mWindow.uninstallButton()->click();
    // None of the applications is running, so each of the 11 names costs one 10 ms delay: the tool
    // starts after about 110 ms, and 200 ms covers that.
    clock.advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(runner.running());
    EXPECT_EQ(mWindow.statusLine()->text(), "Uninstalling Lumivo...");
    EXPECT_TRUE(mWindow.spinner()->isVisible());
    mWindow.installButton()->click();  // refused while the tool runs
    EXPECT_FALSE(mWindow.licensePanel()->isVisible());
    EXPECT_FALSE(mWindow.close());  // and so is closing the window
    EXPECT_TRUE(mWindow.isVisible());
    EXPECT_EQ(controller.state(), installer::KestromInstaller::State::RunningTool);

    // -50 has no branch of its own in finishInstall, so it ends in the general uninstall failure,
    // which appends the number to the message.
    runner.complete(-50);
    // The spinner and status line are cleared while the result sheet is still up, not when it is
    // answered.
    EXPECT_FALSE(mWindow.spinner()->isVisible());
    EXPECT_EQ(mWindow.statusLine()->text(), "");
    ASSERT_NE(mWindow.currentSheet(), nullptr);
    EXPECT_EQ(mWindow.currentSheet()->informativeText(), "Lumivo was NOT uninstalled.  Please try again.\n(Error: -50)");
    // The window belongs to the fixture and outlives the controller, a local of this test, so the
    // pointer is taken back before the controller goes.
    mWindow.setController(nullptr);
}

}  // namespace
}  // namespace installerqt
