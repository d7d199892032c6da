// InstallerWindow: the widgets of the installer and its sheets.
#include "installerqt/InstallerWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "installer/KestromInstaller.h"

namespace installerqt {
namespace {

// Turns the user's clicks into calls on the installer's flow, and the flow's requests into
// widgets. Button clicks and closing the window go to the controller, which answers through the
// presenter methods that set the labels, show the spinner or open a sheet. Sheets open without
// blocking; their finished signal hands the user's answer to the callback given with the request,
// and that moves the flow on. The licence dialog is built once and reused, while a message box is
// made for one question and deleted after it.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The picture when the bundle has none: a camera, drawn.
QPixmap drawnPicture() {
    QPixmap picture(128, 128);
    // A new QPixmap holds undefined pixels, so it is cleared before anything is painted.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2e, 0x3a, 0x4f));
    // Later shapes cover earlier ones, so the order is body, hump, lens ring, glass, highlight.
    // The hump spans 20 to 36 downwards and the body starts at 30, so the two overlap and leave no
    // gap.
    painter.drawRoundedRect(QRectF(8, 30, 112, 76), 14, 14);
    painter.drawRect(QRectF(40, 20, 40, 16));
    painter.setBrush(QColor(0xd8, 0xe4, 0xf0));
    painter.drawEllipse(QPointF(64, 68), 28, 28);
    painter.setBrush(QColor(0x3f, 0x8c, 0xd9));
    painter.drawEllipse(QPointF(64, 68), 18, 18);
    painter.setBrush(QColor(0xff, 0xff, 0xff, 0xb0));
    painter.drawEllipse(QPointF(57, 61), 6, 6);
    return picture;
}

}  // namespace

InstallerWindow::InstallerWindow(std::string licenseHtmlPath, std::string picturePath, QWidget* parent)
    : QWidget(parent), mLicenseHtmlPath(std::move(licenseHtmlPath)) {
    mTitleText = new QLabel(this);
    QFont titleFont = mTitleText->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    mTitleText->setFont(titleFont);
    mTitleText->setAlignment(Qt::AlignCenter);

    mTheImage = new QLabel(this);
    QPixmap picture(qs(picturePath));
    // An empty path and an unreadable file both give a null pixmap, so one test covers both.
    mTheImage->setPixmap(picture.isNull() ? drawnPicture() : picture);
    mTheImage->setAlignment(Qt::AlignCenter);

    mInstallButton = new QPushButton(QStringLiteral("Install"), this);
    mUninstallButton = new QPushButton(QStringLiteral("Uninstall"), this);
    mQuitButton = new QPushButton(QStringLiteral("Quit"), this);
    mInstallButton->setDefault(true);
    connect(mInstallButton, &QPushButton::clicked, this, [this] {
        // The pointer is read when the click comes, so the controller may be set after
        // construction; until then the button does nothing.
        if (mController) mController->install();
    });
    connect(mUninstallButton, &QPushButton::clicked, this, [this] {
        if (mController) mController->uninstall();
    });
    connect(mQuitButton, &QPushButton::clicked, this, [this] {
        if (mController)
            mController->quit();
        else
            quitApplication();
    });

    mText = new QLabel(this);
    mText->setMinimumWidth(260);
    mProgress = new QProgressBar(this);
    mProgress->setRange(0, 0);  // a busy indicator, no amount
    mProgress->setTextVisible(false);
    mProgress->setFixedWidth(120);
    // A hidden widget normally gives up its place in the layout. Keeping the place stops the
    // status text from changing width whenever the spinner comes or goes.
    QSizePolicy keepRoom = mProgress->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    mProgress->setSizePolicy(keepRoom);
    mProgress->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(mInstallButton);
    buttons->addWidget(mUninstallButton);
    buttons->addWidget(mQuitButton);
    buttons->addStretch(1);
    auto* status = new QHBoxLayout;
    status->addWidget(mText, 1);
    status->addWidget(mProgress);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(mTitleText);
    layout->addSpacing(8);
    layout->addWidget(mTheImage, 1);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    layout->addLayout(status);
    resize(480, 320);

    // Has to happen during construction, because showLicense and licenseText use the panel's
    // widgets without a null check.
    buildLicensePanel();
}

InstallerWindow::~InstallerWindow() = default;

void InstallerWindow::buildLicensePanel() {
    mLicensePanel = new QDialog(this);
    mLicensePanel->setWindowModality(Qt::WindowModal);
    mLicensePanelTitle = new QLabel(mLicensePanel);
    QFont bold = mLicensePanelTitle->font();
    bold.setBold(true);
    mLicensePanelTitle->setFont(bold);
    mLicensePanelTitle->setAlignment(Qt::AlignCenter);
    mLicensePanelText = new QTextBrowser(mLicensePanel);
    // Stops a click on a link from replacing the agreement with another page.
    mLicensePanelText->setOpenLinks(false);
    QFile agreement(qs(mLicenseHtmlPath));
    // The file is read once, here, and the same text serves each later showing and the printout.
    if (!mLicenseHtmlPath.empty() && agreement.open(QIODevice::ReadOnly))
        mLicensePanelText->setHtml(QString::fromUtf8(agreement.readAll()));

    auto* okay = new QPushButton(QStringLiteral("Accept"), mLicensePanel);
    auto* cancel = new QPushButton(QStringLiteral("Decline"), mLicensePanel);
    auto* print = new QPushButton(QStringLiteral("Print..."), mLicensePanel);
    okay->setDefault(true);
    connect(okay, &QPushButton::clicked, mLicensePanel, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, mLicensePanel, &QDialog::reject);
    connect(print, &QPushButton::clicked, this, [this] { licensePrint(); });
    // Both buttons, Escape and closing the dialog end in this signal, so one handler covers them;
    // a result other than Accepted counts as Decline.
    connect(mLicensePanel, &QDialog::finished, this, [this](int result) {
        // The callback leaves the member before it runs. It therefore runs once for a showing, and
        // if it shows the licence again, the new callback it stores is not wiped afterwards.
        if (auto done = std::exchange(mLicenseDone, {}))
            done(result == QDialog::Accepted ? installer::LicenseAnswer::Accept : installer::LicenseAnswer::Decline);
    });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(print);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(okay);
    auto* layout = new QVBoxLayout(mLicensePanel);
    layout->addWidget(mLicensePanelTitle);
    layout->addWidget(mLicensePanelText, 1);
    layout->addLayout(buttons);
    mLicensePanel->resize(520, 400);
}

QString InstallerWindow::licenseText() const { return mLicensePanelText->toPlainText(); }

void InstallerWindow::licensePrint() {
    // The title line in bold 14 points, centred, two line breaks, then the
    // agreement, fitted to the page's width.
    auto* document = new QTextDocument(mLicensePanel);
    document->setDefaultFont(font());
    // The title is plain text and must be escaped, while toHtml already returns markup. The
    // two-argument form of arg fills both places in one pass, so a "%2" inside the title would
    // stay as text.
    document->setHtml(QStringLiteral("<p align=\"center\" style=\"font-weight:bold; font-size:14pt\">%1</p><br/>%2")
                          .arg(mLicensePanelTitle->text().toHtmlEscaped(), mLicensePanelText->toHtml()));
    // QPrinter is not a QObject and can have no parent to delete it. It must outlive this method,
    // since the dialog opens without blocking, so the finished handler frees it.
    auto* printer = new QPrinter;
    auto* dialog = new QPrintDialog(printer, mLicensePanel);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, mLicensePanel, [dialog, printer, document](int result) {
        if (result == QDialog::Accepted) document->print(printer);
        dialog->deleteLater();
        document->deleteLater();
        delete printer;
    });
    dialog->open();
}

void InstallerWindow::presentAtStart() {
    // The position below is worked out from the window's size, so the size is settled first.
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // rect() starts at 0,0, so its centre is the offset from the window's corner to its
        // middle. For an area of 1920 by 1080 at 0,0 and a window of 480 by 320, the centres are
        // (959, 539) and (239, 159), and the window moves to (720, 380).
        move(area.center() - rect().center());
    }
    show();
    raise();
    activateWindow();
    // Once in front of everything, a moment after it appears, then back to
    // the normal level.
    QPointer<InstallerWindow> self(this);
    QTimer::singleShot(100, this, [self] {
        if (!self) return;
        // Changing a window flag hides a visible window, so a show() has to follow, here and when
        // the flag is taken off again.
        self->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        self->show();
    });
    QTimer::singleShot(200, this, [self] {
        if (!self) return;
        self->setWindowFlag(Qt::WindowStaysOnTopHint, false);
        self->show();
        self->raise();
        self->activateWindow();
    });
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
    // Once the flow is quitting, the close must go through; ignoring it again would keep the
    // window open against the flow's own decision.
    if (!mController || mController->state() == installer::KestromInstaller::State::Quitting) {
        event->accept();
        return;
    }
    event->ignore();
    mController->quit();
}

void InstallerWindow::setWindowTitle(const std::string& title) { QWidget::setWindowTitle(qs(title)); }

void InstallerWindow::setTitleText(const std::string& text) { mTitleText->setText(qs(text)); }

void InstallerWindow::setStatusText(const std::string& text) {
    mText->setText(qs(text));
    // Paints now instead of queuing an update, so the text is visible even if the caller then
    // keeps the event loop busy.
    mText->repaint();
}

void InstallerWindow::setSpinning(bool spinning) { mProgress->setVisible(spinning); }

void InstallerWindow::showLicense(const std::string& title, std::function<void(installer::LicenseAnswer)> done) {
    // There is room for one callback: a second call before the first is answered would replace it,
    // and the first would get no answer.
    mLicenseDone = std::move(done);
    mLicensePanelTitle->setText(qs(title));
    mLicensePanel->setWindowTitle(qs(title));
    mLicensePanel->open();
}

void InstallerWindow::showSheet(const installer::SheetSpec& sheet, std::function<void(int)> done) {
    // The title serves both as the window title and as the box's main text. NoButton leaves out
    // the standard buttons, so just those added below appear.
    auto* box = new QMessageBox(sheet.style == installer::SheetStyle::Critical ? QMessageBox::Critical
                                                                                : QMessageBox::Information,
                                qs(sheet.title), qs(sheet.title), QMessageBox::NoButton, this);
    box->setInformativeText(qs(sheet.message));
    box->setWindowModality(Qt::WindowModal);
    QPushButton* first = box->addButton(qs(sheet.defaultButton), QMessageBox::AcceptRole);
    box->setDefaultButton(first);
    // Escape and the close box act as the escape button. With two buttons that is the second,
    // which answers 0; with one it is that button, which answers 1.
    if (!sheet.alternateButton.empty()) {
        QPushButton* second = box->addButton(qs(sheet.alternateButton), QMessageBox::RejectRole);
        box->setEscapeButton(second);
    } else {
        box->setEscapeButton(first);
    }
    mSheet = box;
    // The signal's own number is ignored, because it says nothing dependable for custom buttons;
    // the clicked button is compared instead.
    connect(box, &QMessageBox::finished, this, [this, box, first, done = std::move(done)](int) {
        const int returnCode = box->clickedButton() == first ? installer::kSheetDefaultReturn
                                                             : installer::kSheetAlternateReturn;
        // Cleared before the callback runs, since that may put up the next sheet and set mSheet
        // anew. The comparison leaves the member alone if another box has already taken it.
        if (mSheet == box) mSheet = nullptr;
        // The box is still delivering its own signal, so it may not be deleted on the spot.
        box->deleteLater();
        done(returnCode);
    });
    box->open();
}

void InstallerWindow::quitApplication() {
    // The zero timer lets the calling handler return before the application quits. It hangs on
    // qApp, so it does not depend on this window.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

}  // namespace installerqt
