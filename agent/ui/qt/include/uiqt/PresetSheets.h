// The presets' two sheets on Qt: the save sheet (a name field, OK and
// Cancel) and the manage sheet (the user's presets in a one-column table
// whose names are edited in place, Delete and Done). Each is a window-modal
// dialog over the settings window, which itself never takes the keyboard;
// the dialogs do, so that a name can be typed.
//
// What the buttons and the table do is the delegate's; the dialogs only
// show, read and forward. A renamed row reaches the delegate after the edit
// has ended (the delegate reloads the very table the edit came from).
//
// Owner: the agent's user interface, beside the settings window; the
// delegate must outlive it. Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <cstddef>
#include <string>
#include <vector>

#include "ui/AppControllerPresets.h"

namespace uiqt {

class PresetSheets : public QObject, public ui::PresetSheetsView {
    Q_OBJECT
public:
    // window: the settings window the sheets belong to (null: none).
    PresetSheets(ui::PresetSheetsDelegate& delegate, QWidget* window);
    ~PresetSheets() override;

    // ---- ui::PresetSheetsView ----
    void showSaveSheet() override;
    std::string newPresetName() const override;
    void showManageSheet() override;
    void reloadPresetsTable() override;
    std::vector<std::size_t> selectedPresetRows() const override;
    void endSaveSheet() override;
    void endManageSheet() override;

    // The views, for tests.
    QDialog* saveSheet() const { return mSave; }
    QLineEdit* nameField() const { return mName; }
    QPushButton* saveButton() const { return mSaveOkay; }
    QPushButton* saveCancelButton() const { return mSaveCancel; }
    QDialog* manageSheet() const { return mManage; }
    QTableWidget* presetsTable() const { return mTable; }
    QPushButton* deleteButton() const { return mDelete; }
    QPushButton* doneButton() const { return mDone; }

private:
    void tableItemChanged(QTableWidgetItem* item);

    ui::PresetSheetsDelegate& mDelegate;
    // Children of the window, which may go first.
    QPointer<QDialog> mSave;
    QLineEdit* mName = nullptr;
    QPushButton* mSaveOkay = nullptr;
    QPushButton* mSaveCancel = nullptr;
    QPointer<QDialog> mManage;
    QTableWidget* mTable = nullptr;
    QPushButton* mDelete = nullptr;
    QPushButton* mDone = nullptr;
    // While the table is filled: its changes are no renames.
    bool mReloading = false;
};

}  // namespace uiqt
