// The game folder step of the login window: the proposed folder, the chooser, the checks (not the
// launcher's folder, enough free space) and the player's name with "Log out".
#include "ui/login/gamefolderstep.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/freespace.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/customlineedit.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

namespace {

// Builds the folder step's widgets on the login form and decides whether the player may continue.
// The proposed folder and a folder picked in the chooser take the same path: checkFolder() sets
// the button, labels and frame to the accepted or refused look, and only an accepted folder is
// saved to the user settings. The free space query and the directory chooser can each be replaced
// by a function shared by all instances.
QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

// Empty by default, in which case checkFolder() asks FreeSpace. The local static is built on first
// use, so it can be set before any step exists.
GameFolderStep::FreeSpaceQuery &freeSpaceQuery()
{
    static GameFolderStep::FreeSpaceQuery query;
    return query;
}

GameFolderStep::DirectoryChooser &directoryChooser()
{
    static GameFolderStep::DirectoryChooser chooser;
    return chooser;
}

} // namespace

void GameFolderStep::setFreeSpaceQueryForTesting(FreeSpaceQuery query)
{
    freeSpaceQuery() = std::move(query);
}

void GameFolderStep::setDirectoryChooserForTesting(DirectoryChooser chooser)
{
    directoryChooser() = std::move(chooser);
}

bool GameFolderStep::checkGameFilesFolder(const QString &path, const QString &logPrefix)
{
    // Cleaning makes "/opt/launcher/" and "/opt/launcher/." equal to the working folder
    // "/opt/launcher", so these spellings are refused too.
    const QString cleaned = QDir::cleanPath(path);
    qDebug() << logPrefix << "checkGameFilesFolder path" << cleaned;
    const QString current = QDir::currentPath();
    qDebug() << logPrefix << "checkGameFilesFolder pathLauncher" << current;
    if (cleaned == current) {
        qDebug() << logPrefix << "checkGameFilesFolder incorrect";
        return false;
    }
    return true;
}

// The order matters: each widget is placed from the geometry of earlier ones, and checkFolder()
// needs the edit, both buttons and both free space labels to exist.
GameFolderStep::GameFolderStep(QWidget *form, CustomButton *continueButton, const QWidget *passwordEdit,
                               const QString &email, QString logPrefix)
    : QObject(form), m_form(form), loginButton(continueButton), passwordEdit(passwordEdit), logPrefix(std::move(logPrefix))
{
    const QString proposed = SettingsDevMode::instance()->gameFolderDef();

    gameFolderEdit = new CustomLineEdit(m_form);
    gameFolderEdit->setObjectName(QStringLiteral("gameFolderEdit"));
    gameFolderEdit->setFixedWidth(300);
    // Integer arithmetic: a password field at x = 200 puts this one at 150.
    gameFolderEdit->move(passwordEdit->x() * 3 / 4, passwordEdit->y());
    gameFolderEdit->setPlaceholderText(proposed);
    gameFolderEdit->setText(proposed);
    // The text changes only through code, so a typed path cannot get past checkFolder().
    gameFolderEdit->setReadOnly(true);
    gameFolderEdit->show();

    auto *chooseLabel = new CustomLabel(QStringLiteral("Choose directory"), Constants::ColorWhite,
                                        Constants::FontBody, 12, m_form);
    chooseLabel->setObjectName(QStringLiteral("chooseDirectoryLabel"));
    chooseLabel->setFixedWidth(150);
    chooseLabel->move(m_form->width() / 2 - chooseLabel->width() / 2, gameFolderEdit->y() - 20);
    chooseLabel->show();

    changeFolderButton = new CustomButton(image("BtnSmall_Default.png"), image("BtnSmall_Hover.png"),
                                          QSize(248, gameFolderEdit->height()), m_form);
    changeFolderButton->setObjectName(QStringLiteral("changeFolderButton"));
    changeFolderButton->setText(QStringLiteral("CHANGE"));
    changeFolderButton->move(gameFolderEdit->x() + gameFolderEdit->width() - 20, gameFolderEdit->y());
    connect(changeFolderButton, &QPushButton::clicked, this, &GameFolderStep::onGameFolderEditClicked);
    changeFolderButton->show();

    freeSpaceSizeLabel = new CustomLabel(QStringLiteral("8 GB "), QStringLiteral("white"), Constants::FontHeadings, 16, m_form);
    freeSpaceSizeLabel->setObjectName(QStringLiteral("freeSpaceSizeLabel"));
    freeSpaceSizeLabel->adjustSize();
    freeSpaceSizeLabel->move(loginButton->x() + 24, changeFolderButton->y() + 50);
    freeSpaceSizeLabel->show();

    freeSpaceTextLabel = new CustomLabel(QStringLiteral("free space required for installation"), Constants::ColorBlue,
                                         Constants::FontBody, 12, m_form);
    freeSpaceTextLabel->setObjectName(QStringLiteral("freeSpaceTextLabel"));
    freeSpaceTextLabel->adjustSize();
    freeSpaceTextLabel->move(freeSpaceSizeLabel->x() + 40, freeSpaceSizeLabel->y());
    freeSpaceTextLabel->show();

    // Stored only once it has passed its checks: a refused folder must not be taken at the next start.
    if (checkFolder(proposed))
        UserSettings::saveGameFolder(proposed);

    userNameLabel = new QLabel(email + QStringLiteral(" "), m_form);
    userNameLabel->setObjectName(QStringLiteral("userNameLabel"));
    userNameLabel->setStyleSheet(
        QStringLiteral("QLabel {color:rgba(73, 113, 137, 1);font: Gemunu Libre Light;font-size: 12pt;}"));
    const QRect textSize = userNameLabel->fontMetrics().boundingRect(userNameLabel->text());
    userNameLabel->move(m_form->width() / 2 - textSize.width() / 2 - 54, m_form->height() - textSize.height() - 16);
    // Must precede the placing of the logout button, which uses this label's final width.
    userNameLabel->adjustSize();
    userNameLabel->show();

    logoutButton = new QPushButton(QStringLiteral("Log out"), m_form);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setFlat(true);
    logoutButton->setStyleSheet(Constants::LinkButtonStyle);
    logoutButton->adjustSize();
    logoutButton->move(userNameLabel->x() + userNameLabel->width(), userNameLabel->y());
    connect(logoutButton, &QPushButton::clicked, this, &GameFolderStep::logoutRequested);
    logoutButton->show();
}


// Cancelling leaves the shown folder, the button state and the saved setting as they were.
void GameFolderStep::onGameFolderEditClicked()
{
    const QString caption = tr("Choose Directory");
    const QString start = chooserStart(SettingsDevMode::instance()->gameFolderDef());
    const QString chosen = directoryChooser()
        ? directoryChooser()(m_form, caption, start)
        : QFileDialog::getExistingDirectory(m_form, caption, start,
                                            QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (chosen.isEmpty())
        return;
    // Shown before the check, so a refused folder stays visible beside its error while the saved
    // setting keeps its earlier value.
    gameFolderEdit->setText(chosen);
    if (checkFolder(chosen))
        UserSettings::saveGameFolder(chosen);
}

QString GameFolderStep::chooserStart(const QString &proposed) const
{
    // A folder that does not exist yet would make the chooser fall back to the working folder, which
    // is the launcher's own and the one folder this step refuses: start at the nearest existing
    // parent instead, and never in the launcher's folder.
    const QString launcherFolder = QDir::cleanPath(QDir::currentPath());
    // With "/srv/games/new" missing and "/srv/games" present, the loop moves up once and returns
    // "/srv/games". An empty proposal resolves to the working folder, so the search moves on to
    // its parent.
    QString candidate = QDir::cleanPath(QDir(proposed).absolutePath());
    while (!candidate.isEmpty()) {
        if (QFileInfo(candidate).isDir() && candidate != launcherFolder)
            return candidate;
        const QString parent = QFileInfo(candidate).path();
        // A root is its own parent. Without this test the loop would not end when the root is
        // missing, as with an absent drive, or is itself the launcher's folder; the home folder is
        // used then.
        if (parent == candidate)
            break;
        candidate = parent;
    }
    return QDir::homePath();
}

// Returns whether the folder is accepted and leaves the form in the matching state; saving is up
// to the caller.
bool GameFolderStep::checkFolder(const QString &path)
{
    QString root = QDir::rootPath();
    // A path this short is only logged as a warning; the checks go on, with the space measured on
    // the root path.
    if (path.size() < 3) {
        qWarning() << "gameFilesFolder format is not supported. Check " << root;
    } else {
#ifdef Q_OS_WIN
        // "D:/Games/New" gives "D:/", so the folder itself need not exist yet.
        root = path.left(3);
#else
        // No drive letters here: the folder itself (or its nearest existing parent) names the volume.
        root = path;
#endif
    }
    qDebug() << logPrefix << "Check folder:" << path;

    if (!checkGameFilesFolder(path, logPrefix)) {
        failFolderCheck(QStringLiteral("  Launcher path same as client path."), path);
        return false;
    }

    const qint64 available = freeSpaceQuery() ? freeSpaceQuery()(root) : FreeSpace::bytesAvailable(root);
    // Whole decimal gigabytes, rounded down: 7999999999 bytes count as 7 and are refused,
    // 8000000000 count as 8 and pass. A zero or negative answer counts as no space.
    const qint64 gb = available > 0 ? available / 1000000000 : 0;
    qDebug() << logPrefix << "avaliableSpace= " << gb << " on " << root;

    // Undoes everything failFolderCheck() changes, so a good choice after a bad one restores the
    // form. Anything added there needs its counterpart here.
    if (gb >= 8) {
        if (folderErrorLabel)
            folderErrorLabel->hide();
        freeSpaceTextLabel->show();
        freeSpaceSizeLabel->show();
        loginButton->setEnabled(true);
        loginButton->setTextColor(QStringLiteral("rgba(19, 23, 26, 1);"));
        loginButton->setImages(image("Btn_Default.png"), image("Btn_Hover.png"));
        gameFolderEdit->setFrameImage(image("Input_Default.png"));
        qDebug() << logPrefix << "Check folder done:" << path;
        return true;
    }
    failFolderCheck(QStringLiteral("  Not enough space in selected directory.\n                8 GB free space required."),
                    path);
    return false;
}

// Blocks the continue button and swaps the free space labels for the error text. The path is used
// only for the log.
void GameFolderStep::failFolderCheck(const QString &message, const QString &path)
{
    loginButton->setEnabled(false);
    loginButton->setTextColor(Constants::ColorGrey);
    loginButton->setImages(image("Btn_Unavaliable.png"), image("Btn_Hover.png"));
    freeSpaceTextLabel->hide();
    freeSpaceSizeLabel->hide();
    // Created on the first failure and then reused; checkFolder() merely hides it, hence its null
    // test there.
    if (!folderErrorLabel) {
        folderErrorLabel = new CustomLabel(message, Constants::ColorRed, Constants::FontHeadings, 16, m_form);
        folderErrorLabel->setObjectName(QStringLiteral("folderErrorLabel"));
        folderErrorLabel->move(loginButton->x() + 15, changeFolderButton->y() + 35);
    }
    // Set again for a reused label, which may still hold the message of the other check; the size
    // then follows the new text.
    folderErrorLabel->setText(message);
    folderErrorLabel->adjustSize();
    folderErrorLabel->show();
    gameFolderEdit->setFrameImage(image("Input_Error.png"));
    qDebug() << logPrefix << "Check folder failde:" << path;
}
