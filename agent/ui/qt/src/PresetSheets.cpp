/*
 * Builds two window-modal dialogs, one to name a new preset and one to rename or delete presets,
 * and passes the user's actions to a delegate. The delegate holds the names; the table is a copy
 * of them that reloadPresetsTable refills, and an edit in it goes back as a rename by row number.
 * Button clicks only call the delegate, and endSaveSheet and endManageSheet do the hiding.
 */
#include "uiqt/PresetSheets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>
#include <algorithm>

namespace uiqt {

namespace {

QDialog* makeSheet(QWidget* window, const char* title) {
    // A top-level dialog kept above its window (its parent); window-modal.
    auto* sheet = new QDialog(window, Qt::Dialog);
    sheet->setWindowTitle(QString::fromUtf8(title));
    sheet->setWindowModality(Qt::WindowModal);
    return sheet;
}

}  // namespace

PresetSheets::PresetSheets(ui::PresetSheetsDelegate& delegate, QWidget* window) : mDelegate(delegate) {
    mSave = makeSheet(window, "Save Preset");
    auto* saveLayout = new QVBoxLayout(mSave);
    saveLayout->addWidget(new QLabel(QStringLiteral("Name of the new preset:"), mSave));
    mName = new QLineEdit(mSave);
    saveLayout->addWidget(mName);
    auto* saveButtons = new QHBoxLayout;
    saveButtons->addStretch();
    mSaveCancel = new QPushButton(QStringLiteral("Cancel"), mSave);
    mSaveOkay = new QPushButton(QStringLiteral("OK"), mSave);
    mSaveOkay->setDefault(true);
    saveButtons->addWidget(mSaveCancel);
    saveButtons->addWidget(mSaveOkay);
    saveLayout->addLayout(saveButtons);
    connect(mSaveOkay, &QPushButton::clicked, this, [this] { mDelegate.addPresetOkay(); });
    // Calls the delegate directly and not through reject(). Hiding a dialog does not emit
    // rejected, so one Cancel is reported once.
    connect(mSaveCancel, &QPushButton::clicked, this, [this] { mDelegate.addPresetCancel(); });
    // Escape or the window's close button: as Cancel.
    connect(mSave, &QDialog::rejected, this, [this] { mDelegate.addPresetCancel(); });

    mManage = makeSheet(window, "Manage Presets");
    auto* manageLayout = new QVBoxLayout(mManage);
    mTable = new QTableWidget(0, 1, mManage);
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->horizontalHeader()->hide();
    mTable->verticalHeader()->hide();
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mTable->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    manageLayout->addWidget(mTable);
    auto* manageButtons = new QHBoxLayout;
    mDelete = new QPushButton(QStringLiteral("Delete"), mManage);
    mDone = new QPushButton(QStringLiteral("Done"), mManage);
    mDone->setDefault(true);
    manageButtons->addWidget(mDelete);
    manageButtons->addStretch();
    manageButtons->addWidget(mDone);
    manageLayout->addLayout(manageButtons);
    connect(mTable, &QTableWidget::itemChanged, this, &PresetSheets::tableItemChanged);
    connect(mDelete, &QPushButton::clicked, this, [this] { mDelegate.clearPreset(); });
    connect(mDone, &QPushButton::clicked, this, [this] { mDelegate.manageCustomOkay(); });
    // Renames and deletions have already gone to the delegate, so there is nothing to take back
    // and Escape ends the sheet as Done does.
    connect(mManage, &QDialog::rejected, this, [this] { mDelegate.manageCustomOkay(); });
}

PresetSheets::~PresetSheets() {
    // The dialogs are children of the window, which may outlive this.
    delete mSave.data();
    delete mManage.data();
}

void PresetSheets::showSaveSheet() {
    mSave->show();
    mSave->raise();
    mSave->activateWindow();
    mName->setFocus();
}

std::string PresetSheets::newPresetName() const { return mName->text().toStdString(); }

void PresetSheets::showManageSheet() {
    mManage->show();
    mManage->raise();
    mManage->activateWindow();
}

void PresetSheets::reloadPresetsTable() {
    // setText and setItem emit itemChanged just as a user's edit does; the flag keeps
    // tableItemChanged from sending these names back as renames.
    mReloading = true;
    const std::size_t rows = mDelegate.numberOfPresetRows();
    // Going from 5 rows to 3 drops the last two; added rows have no item yet, hence the test in
    // the loop.
    mTable->setRowCount(int(rows));
    for (std::size_t row = 0; row < rows; ++row) {
        const QString name = QString::fromStdString(mDelegate.presetNameAtRow(row));
        if (QTableWidgetItem* item = mTable->item(int(row), 0))
            item->setText(name);
        else
            mTable->setItem(int(row), 0, new QTableWidgetItem(name));
    }
    mTable->clearSelection();
    mTable->viewport()->update();
    mReloading = false;
}

std::vector<std::size_t> PresetSheets::selectedPresetRows() const {
    std::vector<std::size_t> rows;
    for (const QModelIndex& index : mTable->selectionModel()->selectedRows()) rows.push_back(std::size_t(index.row()));
    // The selection lists rows in no promised order; callers get them ascending, so rows 4 and 1
    // come out as 1, 4.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void PresetSheets::tableItemChanged(QTableWidgetItem* item) {
    if (mReloading || !item) return;
    // Row and text are copied now because the item may be gone when the queued call runs. The call
    // is dropped if this object is deleted first.
    const std::size_t row = std::size_t(item->row());
    const std::string text = item->text().toStdString();
    // After the edit has ended: the rename reloads this table.
    QMetaObject::invokeMethod(
        this, [this, row, text] { mDelegate.renamePresetAtRow(row, text); }, Qt::QueuedConnection);
}

void PresetSheets::endSaveSheet() {
    // The field's text is read live, so there is nothing to commit.
    mSave->hide();
}

void PresetSheets::endManageSheet() {
    // A name still being edited is committed (moving the current cell
    // away ends its editor with its text).
    mTable->setCurrentIndex(QModelIndex());
    mManage->hide();
}

}  // namespace uiqt
