// The presets' save and manage sheets on Qt (offscreen): what the buttons
// and the table hand to the delegate, the table filled from it, and a name
// still being edited when Done is clicked.
#include "uiqt/PresetSheets.h"

#include <gtest/gtest.h>

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QLineEdit>
#include <QKeyEvent>
#include <QWidget>
#include <string>
#include <vector>

#include "QtTestApp.h"

namespace {

// The rows it holds, and what it was asked, in order.
class FakeDelegate final : public ui::PresetSheetsDelegate {
public:
    std::vector<std::string> rows;
    std::vector<std::string> calls;
    ui::PresetSheetsView* view = nullptr;
    // The names the text field held when OK was clicked.
    std::vector<std::string> okayNames;

    void addPresetOkay() override {
        calls.push_back("okay");
        // The name is read before the sheet is ended, so nothing the ending does to the field can
        // show up here.
        okayNames.push_back(view->newPresetName());
        view->endSaveSheet();
    }
    void addPresetCancel() override {
        calls.push_back("cancel");
        view->endSaveSheet();
    }
    std::size_t numberOfPresetRows() const override { return rows.size(); }
    std::string presetNameAtRow(std::size_t row) const override { return rows.at(row); }
    void renamePresetAtRow(std::size_t row, const std::string& text) override {
        // The call records the text as typed, while the stored name gets a suffix. A table showing
        // "Theirs 2" was therefore refilled from the delegate and not just left as edited.
        calls.push_back("rename " + std::to_string(row) + " " + text);
        // As the presets do: the table is reloaded from within.
        rows.at(row) = text + " 2";
        view->reloadPresetsTable();
    }
    void clearPreset() override {
        std::string selected;
        // Rows are appended in the order the view gives them, so "clear 0 2" also pins that order;
        // with nothing selected the entry is plain "clear".
        for (std::size_t row : view->selectedPresetRows()) selected += " " + std::to_string(row);
        calls.push_back("clear" + selected);
    }
    void manageCustomOkay() override {
        calls.push_back("done");
        view->endManageSheet();
    }
};

class PresetSheetsTest : public uiqt::test::QtTest {
protected:
    // The window and the delegate are declared above the sheets, so both exist when the sheets
    // take them and outlive them at the end. The delegate's pointer back has to wait until the
    // sheets are built.
    PresetSheetsTest() : mSheets(mDelegate, &mWindow) {
        mDelegate.view = &mSheets;
        mWindow.resize(260, 320);
        mWindow.show();
    }
    std::vector<std::string> tableNames() const {
        std::vector<std::string> names;
        QTableWidget* table = mSheets.presetsTable();
        for (int row = 0; row < table->rowCount(); ++row)
            names.push_back(table->item(row, 0) ? table->item(row, 0)->text().toStdString() : "<none>");
        return names;
    }
    // Delivers queued calls first, then whatever else is pending. Renames arrive through the event
    // loop, so the tests need this before they look for one.
    void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    QWidget mWindow;
    FakeDelegate mDelegate;
    uiqt::PresetSheets mSheets;
};

TEST_F(PresetSheetsTest, TheSaveSheetHandsItsNameToOkayAndEnds) {
    mSheets.showSaveSheet();
    ASSERT_TRUE(mSheets.saveSheet()->isVisible());
    EXPECT_EQ(mSheets.saveSheet()->parentWidget(), &mWindow) << "it belongs to the settings window";
    mSheets.nameField()->insert(QStringLiteral("Evening & Night"));
    mSheets.saveButton()->click();
    EXPECT_EQ(mDelegate.okayNames, std::vector<std::string>{"Evening & Night"});
    EXPECT_FALSE(mSheets.saveSheet()->isVisible());

    mSheets.showSaveSheet();
    mSheets.saveCancelButton()->click();
    EXPECT_FALSE(mSheets.saveSheet()->isVisible());
    mSheets.showSaveSheet();
    // Sent straight to the dialog, so keyboard focus does not matter. Escape must reach the
    // delegate as a cancel, not just close the sheet.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(mSheets.saveSheet(), &escape);
    EXPECT_FALSE(mSheets.saveSheet()->isVisible());
    EXPECT_EQ(mDelegate.calls, (std::vector<std::string>{"okay", "cancel", "cancel"}));
}

TEST_F(PresetSheetsTest, TheTableShowsTheRowsWithNoneSelected) {
    mDelegate.rows = {"Mine", "Yours", "Ours"};
    mSheets.showManageSheet();
    mSheets.reloadPresetsTable();
    EXPECT_EQ(tableNames(), (std::vector<std::string>{"Mine", "Yours", "Ours"}));
    mSheets.presetsTable()->selectRow(1);
    ASSERT_EQ(mSheets.selectedPresetRows(), std::vector<std::size_t>{1});

    mDelegate.rows = {"Mine"};
    // Row 1 was selected and is now gone; the reload must drop the selection, or a delete would be
    // handed a row past the end.
    mSheets.reloadPresetsTable();
    EXPECT_EQ(tableNames(), std::vector<std::string>{"Mine"});
    EXPECT_TRUE(mSheets.selectedPresetRows().empty());
    EXPECT_TRUE(mDelegate.calls.empty()) << "filling the table renames nothing";
}

TEST_F(PresetSheetsTest, DeleteHandsOverTheSelectedRows) {
    mDelegate.rows = {"Mine", "Yours", "Ours"};
    mSheets.showManageSheet();
    mSheets.reloadPresetsTable();
    QTableWidget* table = mSheets.presetsTable();
    // Select without Clear adds to the selection. Row 2 is picked before row 0, and the delegate
    // still gets them in ascending order.
    table->selectionModel()->select(table->model()->index(2, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    mSheets.deleteButton()->click();
    EXPECT_EQ(mDelegate.calls, std::vector<std::string>{"clear 0 2"});
}

TEST_F(PresetSheetsTest, AnEditedNameIsARenameOfItsRowAfterTheEdit) {
    mDelegate.rows = {"Mine", "Yours"};
    mSheets.showManageSheet();
    mSheets.reloadPresetsTable();
    // Changing the item's text raises the same change signal as a finished edit. The rename has to
    // wait for the event loop because the delegate reloads the table from within it, which would
    // replace items while one of them is still changing.
    mSheets.presetsTable()->item(1, 0)->setText("Theirs");
    EXPECT_TRUE(mDelegate.calls.empty()) << "not from within the table's own change";
    settle();
    // One entry, although the rename refilled the table: the reload's own changes are not taken
    // for edits.
    EXPECT_EQ(mDelegate.calls, std::vector<std::string>{"rename 1 Theirs"});
    EXPECT_EQ(tableNames(), (std::vector<std::string>{"Mine", "Theirs 2"})) << "the reload shows";
}

TEST_F(PresetSheetsTest, DoneCommitsANameStillBeingEdited) {
    mDelegate.rows = {"Mine", "Yours"};
    mSheets.showManageSheet();
    mSheets.reloadPresetsTable();
    QTableWidget* table = mSheets.presetsTable();
    table->setCurrentCell(0, 0);
    table->editItem(table->item(0, 0));
    // The editor may not hold the keyboard focus offscreen, so it is looked for under the table if
    // the focus widget is no line edit.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    if (!editor) editor = table->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "no editor opened";
    // The text sits in the open editor and not in the item yet; the click on Done has to commit
    // it.
    editor->setText("Morning");
    mSheets.doneButton()->click();
    EXPECT_FALSE(mSheets.manageSheet()->isVisible());
    settle();
    // The sheet ends first and the rename follows from the event loop, so the delegate must still
    // accept a rename after the sheet is gone.
    EXPECT_EQ(mDelegate.calls, (std::vector<std::string>{"done", "rename 0 Morning"}));
}

}  // namespace
