// The login window's flow against local S3 and Cognito services: the remembered sign-in at start,
// typed sign-ins refused and accepted, the game folder step, logout and close, and the launcher's
// self-update (nothing to do, staged files with the update script, a failed download, a stop while
// the run is still busy).
#include "app/firstwindow.h"
#include "app/launchercoordinator.h"
#include "assets/zentrovaassets.h"
#include "loginenvironment.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/run/syncrun.h"
#include "tests/support/holdingrelay.h"
#include "tests/support/loopgapmeter.h"
#include "tests/support/testfiles.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customcheckbox.h"
#include "ui/widgets/customlineedit.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>

#include <atomic>

using namespace LoginTest;

namespace {

const QString Assets = QStringLiteral(":/assets/");
// The texts below are compared character by character with what the window shows, so leading
// spaces and line breaks are part of what is expected.
const QString SameFolderBox = QStringLiteral(
    "Please select the game folder again, the path to the game folder should not be the same as the path to the launcher.");
const QString TooSmall = QStringLiteral("  Not enough space in selected directory.\n                8 GB free space required.");
const QString SameAsLauncher = QStringLiteral("  Launcher path same as client path.");
const QString EarlyAccess = QStringLiteral("Free access to the game will be open later\nPlease wait for the announcement");
const QString DownloadFailed = QStringLiteral(
    "Failed to download file after several attempts! Check your internet connection and try again.");

// Builds the whole style sheet a login button is expected to carry. The hover part is the same for
// each button; only the normal image and text colour vary. Callers pass the colour with its own
// semicolon, and the comparison is exact, so the doubled semicolon that results belongs to the
// expected text.
QString buttonSheet(const QString &normal, const QString &colour)
{
    return QStringLiteral("QPushButton {  background-image: url(%1);  background-position: center;"
                          "  background-repeat: no-repeat;  color: %2;  border: none;}QPushButton:hover {"
                          "  background-image: url(:/assets/Btn_Hover.png);  color: rgba(20, 151, 225, 1);}")
        .arg(normal, colour);
}

// Lower-case hex, the form in which the manifests built here list a file's digest.
QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Reads the ini file by raw key instead of through the UserSettings loaders, so a test can tell
// what was stored from what a loader makes of it. A key that is absent gives an empty string.
QString storedValue(const QString &key)
{
    QSettings settings(UserSettings::settingsFilePath(), QSettings::IniFormat);
    return settings.value(key).toString();
}

// Counts only windows on screen: one that is hidden and merely waiting for its deletion is left
// out. The cast picks the requested window class from all top-level widgets, and the result is
// empty if there is none.
template <typename T>
QList<T *> visibleWindows()
{
    QList<T *> found;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<T *>(widget); window && window->isVisible())
            found.append(window);
    return found;
}

// Runs the application's event loop the way the launcher does, until something quits it. A window
// that never quits fails the test after a minute instead of hanging it.
int runEventLoop(std::function<void()> first)
{
    // Queued, so that the callback runs once exec() is under way. A quit requested before the loop
    // starts would be lost, and the test would then wait for the fail-safe.
    QTimer::singleShot(0, qApp, std::move(first));
    QTimer failSafe;
    failSafe.setSingleShot(true);
    // 99 is told apart from the 0 of an ordinary quit and from the 7 one test below uses, so the
    // result shows which way the loop ended.
    QObject::connect(&failSafe, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    failSafe.start(60000);
    return QApplication::exec();
}

} // namespace

// The local services live for the whole executable, while folder, settings, message box answers
// and coordinator are renewed for each case. A case therefore has to set what it needs before it
// opens a window, and has to put back the service addresses it changes, as only the start of the
// executable sets those.
class TestLoginFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstWindowIsCentred();
    void rememberedSignInAtStart_data();
    void rememberedSignInAtStart();
    void typedSignInRefusals();
    void typedSignInAccepted_data();
    void typedSignInAccepted();
    void folderStep_data();
    void folderStep();
    void folderStepChangeAndContinue();
    void logoutFromFolderStep();
    void closeButton_data();
    void closeButton();
    void selfUpdateNothingToDo();
    void selfUpdateStagesAndRestarts_data();
    void selfUpdateStagesAndRestarts();
    void selfUpdateScriptNotListed_data();
    void selfUpdateScriptNotListed();
    void failedDownloadWarnsAndQuits_data();
    void failedDownloadWarnsAndQuits();
    void stopWhileTheRunIsBusy_data();
    void stopWhileTheRunIsBusy();
    void signInNeverFreezesTheWindow();
    void signInWithoutNetworkIsANetworkState();
    void enterInThePasswordFieldSignsIn();
    void handOverAndLogoutThroughTheCoordinator();

private:
    LoginForm *signInForm(const QPoint &at = QPoint(120, 80));
    void typeAndSubmit(LoginForm *form, const QString &email, const QString &password, bool remember = false);
    LoginForm *folderStepFor(qint64 freeBytes, const QString &proposed);
    QStringList boxTexts() const;
    void publishLauncher(const QMap<QString, QByteArray> &files);

    Environment env;
    // Made after the case's folder and settings are in place, and dropped after its windows are
    // gone.
    std::unique_ptr<LauncherCoordinator> coordinator;
};

void TestLoginFlow::initTestCase()
{
    initZentrovaAssets();
    QString error;
    QVERIFY2(env.start(&error), qPrintable(error));
}

void TestLoginFlow::cleanupTestCase()
{
    env.stop();
}

// beginCase() comes first: it switches the working folder and the settings file, and the
// coordinator should not come to life with those of the previous case.
void TestLoginFlow::init()
{
    QVERIFY(env.beginCase());
    coordinator = std::make_unique<LauncherCoordinator>();
}

// endCase() deletes the windows that are still open while the coordinator they were opened through
// still exists. It also ends a running analytics session and takes back the test hooks, so nothing
// a case installed, such as a lambda holding references to its locals, outlives it for long.
void TestLoginFlow::cleanup()
{
    env.endCase();
    coordinator.reset();
}

// Opens a window through the coordinator and presses its base button, which brings up the fields
// the typing helper needs. The pointer returned is a plain one. An accepted sign-in can destroy
// the window, so callers that expect a hand-over keep it in a QPointer.
LoginForm *TestLoginFlow::signInForm(const QPoint &at)
{
    LoginForm *form = coordinator->openLoginWindow(false, at);
    QTest::mouseClick(child<CustomButton>(form, "loginBaseButton"), Qt::LeftButton);
    return form;
}

// Signs in the way a user does, with key and mouse events, and returns when the attempt is over.
// It does not judge the outcome: callers look at the labels, windows and settings afterwards.
void TestLoginFlow::typeAndSubmit(LoginForm *form, const QString &email, const QString &password, bool remember)
{
    auto *emailEdit = child<CustomLineEdit>(form, "emailEdit");
    auto *passwordEdit = child<CustomLineEdit>(form, "passwordEdit");
    // The same window can be used for several attempts, so what the last one typed has to go
    // first.
    emailEdit->clear();
    passwordEdit->clear();
    QTest::keyClicks(emailEdit, email);
    QTest::keyClicks(passwordEdit, password);
    child<CustomCheckBox>(form, "rememberCheckBox")->setChecked(remember);
    // The window may be deleted while the wait below spins the event loop. The guarded pointer
    // turns null then, and that counts as finished too.
    QPointer<LoginForm> guarded = form;
    QTest::mouseClick(child<CustomButton>(form, "loginButton"), Qt::LeftButton);
    // The sign-in runs off the GUI thread; the window (or the one it handed over to) follows.
    QTRY_VERIFY_WITH_TIMEOUT(!guarded || !guarded->isSignInBusy(), 30000);
}

// Brings a window to the game folder step. The proposed folder and the free space are set before
// the window opens. The sign-in uses the account that is let in, and the case's fresh settings
// hold no game folder, so the window has to ask for one. The same number of free bytes is answered
// for each volume.
LoginForm *TestLoginFlow::folderStepFor(qint64 freeBytes, const QString &proposed)
{
    SettingsDevMode::setValueForTesting(QStringLiteral("gameFolderDef"), proposed);
    LoginForm::setFreeSpaceQueryForTesting([freeBytes](const QString &) { return freeBytes; });
    LoginForm *form = signInForm();
    typeAndSubmit(form, email("player"), Password);
    return form;
}

QStringList TestLoginFlow::boxTexts() const
{
    QStringList texts;
    for (const MessageBoxes::Box &box : env.boxes)
        texts.append(box.text);
    return texts;
}

// Puts the files and an unsigned manifest into the launcher bucket. Each line has the form name ::
// MD5 :: size, so the 16 bytes of "launcher build 1" end in ":: 16". The manifest goes up last,
// once the objects it lists are there.
void TestLoginFlow::publishLauncher(const QMap<QString, QByteArray> &files)
{
    QByteArray manifest;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY2(env.s3.putObject(LauncherBucket, it.key(), it.value()), qPrintable(env.s3.errorText()));
        manifest += (it.key() + QStringLiteral(" :: ") + md5Hex(it.value()) + QStringLiteral(" :: ")
                     + QString::number(it.value().size()) + QStringLiteral("\n")).toUtf8();
    }
    QVERIFY2(env.s3.putObject(LauncherBucket, QStringLiteral("launcherHashes"), manifest), qPrintable(env.s3.errorText()));
}

void TestLoginFlow::firstWindowIsCentred()
{
    FirstWindow::open();
    const QList<LoginForm *> windows = visibleWindows<LoginForm>();
    QCOMPARE(windows.size(), 1);
    // Centred in the available area; a screen smaller than the window keeps its top-left corner on it.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // 1140 by 924 is the window's size. On an available area of 1920 by 1080 at the origin this
    // gives 390 and 78. On one 1024 wide the difference is negative, and the lower bound keeps x
    // at the area's left edge.
    const int x = screen.x() + std::max(0, (screen.width() - 1140) / 2);
    const int y = screen.y() + std::max(0, (screen.height() - 924) / 2);
    QCOMPARE(windows.first()->pos(), QPoint(x, y));
    QVERIFY(log().contains(QStringLiteral("center x= %1  y= %2").arg(x).arg(y)));
    // Nothing remembered: the window waits in Base.
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" startReadCredentials done")));
    QVERIFY(child<CustomButton>(windows.first(), "loginBaseButton")->isEnabled());
    shot(windows.first(), "base-not-update");
}

// The folder column uses short names which the test turns into real paths, since the launcher
// folder and the games folder are made anew for each row. The box column holds the text of the
// question expected, and folderAfter is what loading the game folder gives at the end.
void TestLoginFlow::rememberedSignInAtStart_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("storedDigest");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("handedOver");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("folderAfter");

    const QString right = digest(Password);
    QTest::newRow("nothing remembered") << QString() << QString() << "game" << false << QString() << "game";
    // Both parts are needed for an attempt. With the digest missing, no request and no
    // authentication error are expected.
    QTest::newRow("e-mail without digest: no attempt") << "player" << QString() << "game" << false << QString() << "game";
    QTest::newRow("digest refused") << "player" << digest("other") << "game" << false << QString() << "game";
    QTest::newRow("signed in, folder stored") << "player" << right << "game" << true << QString() << "game";
    // Only the launcher folder itself is refused; a folder below it is a valid place for the game.
    QTest::newRow("signed in, sub-folder of the launcher's") << "player" << right << "launcher/Game" << true
                                                             << QString() << "launcher/Game";
    QTest::newRow("signed in, no folder") << "player" << right << QString() << false
                                          << QStringLiteral("Please select game folder") << QString();
    QTest::newRow("signed in, the launcher's own folder") << "player" << right << "launcher" << false << SameFolderBox
                                                          << QString();
    // "/./x/.." leads back to the launcher folder, so the comparison has to be made on cleaned
    // paths. A plain string comparison would let this row through.
    QTest::newRow("the launcher's folder written unclean") << "player" << right << "launcher/./x/.." << false
                                                           << SameFolderBox << QString();
}

// The credentials and folder are stored first, then the first window opens and signs in by itself.
// The rows differ only in what was stored, and the checks follow from that: one window of one
// kind, at most the one question, the folder left in the settings, and what the log says about an
// attempt.
void TestLoginFlow::rememberedSignInAtStart()
{
    QFETCH(QString, account);
    QFETCH(QString, storedDigest);
    QFETCH(QString, folder);
    QFETCH(bool, handedOver);
    QFETCH(QString, box);
    QFETCH(QString, folderAfter);

    QTemporaryDir games;
    QVERIFY(games.isValid());
    // Turns a row's folder name into a path: empty stays empty, "launcher" and anything after it
    // is put onto this case's launcher folder (mid(8) drops the word itself), and other names go
    // below the games folder.
    const auto resolve = [&](const QString &name) {
        if (name.isEmpty())
            return QString();
        if (name.startsWith(QLatin1String("launcher")))
            return env.launcherFolder + name.mid(8);
        return games.path() + QLatin1Char('/') + name;
    };
    if (!account.isEmpty())
        UserSettings::saveCredentials(email(account.toLatin1().constData()), storedDigest);
    UserSettings::saveGameFolder(resolve(folder));

    FirstWindow::open();
    // Ends either way the sign-in can go: the login window has disappeared after a hand-over, or
    // it is still there and no longer busy. With nothing to sign in with, it holds at once.
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindows<LoginForm>().isEmpty() || !visibleWindows<LoginForm>().first()->isSignInBusy(),
                             30000);
    // Carries out pending deleteLater() calls now, so that the windows counted below are the ones
    // that remain.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    const QList<PlayWindow *> play = visibleWindows<PlayWindow>();
    const QList<LoginForm *> login = visibleWindows<LoginForm>();
    QCOMPARE(play.size(), handedOver ? 1 : 0);
    QCOMPARE(login.size(), handedOver ? 0 : 1);
    QCOMPARE(boxTexts().contains(box), !box.isEmpty());
    if (!box.isEmpty()) {
        const MessageBoxes::Box &shown = env.boxes.first();
        QCOMPARE(shown.kind, MessageBoxes::Kind::Question);
        QCOMPARE(shown.title, QStringLiteral("CAUTION"));
        QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    QCOMPARE(UserSettings::loadGameFilesFolder(), resolve(folderAfter));
    // The line is written only where the start ends quietly in the login window, so it is expected
    // neither after a hand-over nor when a question about the folder came up.
    QCOMPARE(log().contains(QStringLiteral("\"LoginForm: \" startReadCredentials done")), !handedOver && box.isEmpty());
    const bool attempted = !account.isEmpty() && !storedDigest.isEmpty();
    // Exactly one error for a wrong digest: a refusal must not be tried again.
    QCOMPARE(log().filter(QStringLiteral("Authentication error: ")).size(),
             attempted && storedDigest != digest(Password) ? 1 : 0);
    if (!attempted)
        QVERIFY(log().filter(QStringLiteral("AuthService")).isEmpty());
}

// All refusals go through one window on purpose. Its labels are made when first needed and then
// reused, so text, size and visibility left from one attempt could show up in the next.
void TestLoginFlow::typedSignInRefusals()
{
    LoginForm *form = signInForm();
    auto *emailEdit = child<CustomLineEdit>(form, "emailEdit");
    auto *passwordEdit = child<CustomLineEdit>(form, "passwordEdit");
    const QString errorFrame = Assets + "Input_Error.png";

    // Unknown account, then a wrong password: the red text under LOG IN follows the service.
    shot(form, "sign-in");
    typeAndSubmit(form, email("nobody"), Password);
    auto *error = child<QLabel>(form, "loginErrorLabel");
    QVERIFY(error);
    QVERIFY(error->isVisible());
    const QString first = error->text();
    QVERIFY(!first.isEmpty());
    typeAndSubmit(form, email("player"), QStringLiteral("wrong password"));
    // The second refusal has to bring its own text into the label the first one made.
    QVERIFY(error->isVisible());
    QVERIFY(!error->text().isEmpty());
    QCOMPARE(error->styleSheet(), QStringLiteral("QLabel {color: red;}"));
    QCOMPARE(error->pos(), QPoint(406, 818));
    // Guards against a label that keeps the size of the first message and cuts a longer one.
    QVERIFY(error->width() >= error->sizeHint().width());
    // Both fields are marked, since the refusal does not say which of the two was wrong.
    QCOMPARE(emailEdit->frameImagePath(), errorFrame);
    QCOMPARE(passwordEdit->frameImagePath(), errorFrame);
    shot(form, "refused");
    QVERIFY(visibleWindows<PlayWindow>().isEmpty());

    // Early-access refusal: the banner replaces the red text, twice with the same two lines.
    for (int attempt = 0; attempt < 2; ++attempt) {
        typeAndSubmit(form, email("gated"), Password);
        auto *banner = child<QLabel>(form, "earlyAccessLabel");
        QVERIFY(banner);
        QVERIFY(banner->isVisible());
        QVERIFY(!error->isVisible());
        QCOMPARE(banner->text(), EarlyAccess);
        QCOMPARE(banner->margin(), 5);
        QCOMPARE(banner->font().families(), QStringList{"Jura Light"});
        QCOMPARE(banner->font().pointSize(), 24);
        QCOMPARE(banner->alignment(), Qt::AlignCenter);
        QCOMPARE(banner->styleSheet(),
                 QStringLiteral("color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);border-width: 2px;"
                                "border-style: solid;border-color: rgba(254, 70, 70, 1);"));
        // The banner's place depends on the width of its text in the font actually loaded, so it
        // is computed here the same way. With a width of 400 the x is 570 - 100 - 40 = 430; y is
        // 924 / 7, which integer division makes 132.
        const int w = banner->fontMetrics().boundingRect(EarlyAccess).width();
        QCOMPARE(banner->pos(), QPoint(570 - w / 4 - 40, 924 / 7));
    }
    QVERIFY(log().contains(QStringLiteral("User is not privileged")));
    shot(form, "early-access");

    // An ordinary refusal after the banner has to swap the two back: the banner still exists but
    // is hidden, and the red text is visible again.
    typeAndSubmit(form, email("player"), QStringLiteral("wrong again"));
    QVERIFY(!child<QLabel>(form, "earlyAccessLabel")->isVisible());
    QVERIFY(error->isVisible());

    // Back in a field, its frame is the default one again.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
    // The event is sent straight to the field, so the result does not depend on the window system
    // giving the window focus. Only the field entered loses its error frame; the other keeps it.
    QCoreApplication::sendEvent(emailEdit, &focusIn);
    QCOMPARE(emailEdit->frameImagePath(), Assets + "Input_Default.png");
    QCOMPARE(passwordEdit->frameImagePath(), errorFrame);
}

// Other credentials are stored beforehand, so an unticked box can be told from one that wipes the
// store: the earlier pair must still be there, not an empty one.
void TestLoginFlow::typedSignInAccepted_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<QString>("storedEmail");
    QTest::newRow("Remember me ticked: stored") << true << email("player");
    QTest::newRow("Remember me unticked: earlier credentials kept") << false << email("earlier");
}

void TestLoginFlow::typedSignInAccepted()
{
    QFETCH(bool, remember);
    QFETCH(QString, storedEmail);
    QTemporaryDir games;
    UserSettings::saveCredentials(email("earlier"), digest(QStringLiteral("earlier")));
    // With a usable folder stored, the sign-in skips the folder step and goes straight to the play
    // window.
    UserSettings::saveGameFolder(games.path());

    QPointer<LoginForm> form = signInForm(QPoint(140, 60));
    typeAndSubmit(form, email("player"), Password, remember);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(!form);
    const QList<PlayWindow *> play = visibleWindows<PlayWindow>();
    QCOMPARE(play.size(), 1);
    // The play window opens where the login window stood.
    QCOMPARE(play.first()->pos(), QPoint(140, 60));
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" DEV not update cient")));
    const auto [storedName, storedDigest] = UserSettings::loadCredentials();
    QCOMPARE(storedName, storedEmail);
    // What is kept is the salted digest of the password, and it has to change together with the
    // e-mail or not at all.
    QCOMPARE(storedDigest, remember ? digest(Password) : digest(QStringLiteral("earlier")));
    // Neither the password nor its digest reaches the log.
    QVERIFY(log().filter(Password).isEmpty());
    QVERIFY(log().filter(digest(Password)).isEmpty());
}

void TestLoginFlow::folderStep_data()
{
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<bool>("ownFolder");
    QTest::addColumn<QString>("message");
    // The limit is 8 * 10^9 bytes, not 8 GiB (8589934592), and reaching it exactly is enough.
    QTest::newRow("one byte short of 8 GB") << qint64(7999999999) << false << TooSmall;
    QTest::newRow("exactly 8 GB") << qint64(8000000000) << false << QString();
    QTest::newRow("volume not found counts as 0") << qint64(-1) << false << TooSmall;
    // Space is plentiful here, so the refusal can only come from the folder check, and its own
    // message has to be shown.
    QTest::newRow("the launcher's own folder") << qint64(1000000000000) << true << SameAsLauncher;
}

// One outcome, passes, drives all the checks: whether the row has a message decides the frame, the
// button's state and sheet, which labels are visible, what is stored and what is logged. The
// proposed folder need not exist for the check to pass.
void TestLoginFlow::folderStep()
{
    QFETCH(qint64, freeBytes);
    QFETCH(bool, ownFolder);
    QFETCH(QString, message);
    const bool passes = message.isEmpty();
    const QString proposed = ownFolder ? env.launcherFolder : env.launcherFolder + QStringLiteral("/Games");

    LoginForm *form = folderStepFor(freeBytes, proposed);

    // These are hidden and not removed, as CONTINUE signs in again with what was typed into them.
    for (const char *hidden : {"emailEdit", "passwordEdit", "rememberCheckBox", "eyeButton", "registrationLink", "forgotLink"})
        QVERIFY2(!child<QWidget>(form, hidden)->isVisible(), hidden);
    auto *edit = child<CustomLineEdit>(form, "gameFolderEdit");
    QCOMPARE(edit->geometry(), QRect(304, 662, 300, 36));
    QVERIFY(edit->isReadOnly());
    QCOMPARE(edit->text(), proposed);
    QCOMPARE(edit->placeholderText(), proposed);
    QCOMPARE(edit->frameImagePath(), Assets + (passes ? "Input_Default.png" : "Input_Error.png"));
    auto *choose = child<QLabel>(form, "chooseDirectoryLabel");
    QCOMPARE(choose->text(), QStringLiteral("Choose directory"));
    QCOMPARE(choose->pos(), QPoint(495, 642));
    QCOMPARE(choose->width(), 150);
    auto *change = child<CustomButton>(form, "changeFolderButton");
    QCOMPARE(change->geometry(), QRect(584, 662, 248, 36));
    QCOMPARE(change->text(), QStringLiteral("CHANGE"));

    auto *continueButton = child<CustomButton>(form, "loginButton");
    QCOMPARE(continueButton->text(), QStringLiteral("CONTINUE"));
    QCOMPARE(continueButton->isEnabled(), passes);
    QCOMPARE(continueButton->styleSheet(), passes ? buttonSheet(Assets + "Btn_Default.png", "rgba(19, 23, 26, 1);")
                                                  : buttonSheet(Assets + "Btn_Unavaliable.png", "rgba(143, 155, 163, 1);"));
    auto *size = child<QLabel>(form, "freeSpaceSizeLabel");
    auto *text = child<QLabel>(form, "freeSpaceTextLabel");
    QCOMPARE(size->pos(), QPoint(430, 712));
    QCOMPARE(text->pos(), QPoint(470, 712));
    QCOMPARE(size->text(), QStringLiteral("8 GB "));
    QCOMPARE(text->text(), QStringLiteral("free space required for installation"));
    QCOMPARE(size->isVisible(), passes);
    QCOMPARE(text->isVisible(), passes);
    auto *error = child<QLabel>(form, "folderErrorLabel");
    // The label is made only when there is something to report, so in a passing row it must be
    // missing altogether.
    QCOMPARE(error != nullptr, !passes);
    if (error) {
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), message);
        QCOMPARE(error->pos(), QPoint(421, 697));
        QVERIFY(error->width() >= error->sizeHint().width());
    }
    // Guards against storing a refused default folder: it is stored only once it passed its check.
    QCOMPARE(storedValue(QStringLiteral("Credentials/GameFilesFolder")), passes ? proposed : QString());

    auto *user = child<QLabel>(form, "userNameLabel");
    QCOMPARE(user->text(), email("player") + QStringLiteral(" "));
    QVERIFY(user->isVisible());
    auto *logoutButton = child<QPushButton>(form, "logoutButton");
    QCOMPARE(logoutButton->text(), QStringLiteral("Log out"));
    QVERIFY(logoutButton->isFlat());
    QCOMPARE(logoutButton->styleSheet(),
             QStringLiteral("QPushButton {color: rgba(73, 113, 137, 1);border: none;background: transparent;"
                            "text-decoration: underline;font: Gemunu Libre Light;font-size: 12pt;}"));
    // The button follows directly after the name, whatever the name's width; the blank at the end
    // of the label's text is the gap between them.
    QCOMPARE(logoutButton->pos(), QPoint(user->x() + user->width(), user->y()));
    QCOMPARE(log().contains(QStringLiteral("\"LoginForm: \" Check folder failde: \"%1\"").arg(proposed)), !passes);
    shot(form, passes ? "folder-step" : (ownFolder ? "folder-step-launcher-folder" : "folder-step-too-small"));
}

void TestLoginFlow::folderStepChangeAndContinue()
{
    QTemporaryDir games;
    const QString proposed = env.launcherFolder + QStringLiteral("/Proposed");
    const QString roomy = games.path() + QStringLiteral("/Zentrova Games");
    // The space is asked for the chosen folder's volume: the folder itself, or on Windows its drive
    // ("C:/"), which the proposed and the roomy folder share here.
    const auto volumeOf = [](const QString &folder) {
#ifdef Q_OS_WIN
        return folder.left(3);
#else
        return folder;
#endif
    };
    // Below the limit at first. The query reads this variable by reference, so raising it later
    // changes the answer without installing a new one.
    qint64 available = 3000000000;
    QStringList queried;
    LoginForm::setFreeSpaceQueryForTesting([&](const QString &volume) {
        queried.append(volume);
        return available;
    });
    QStringList chooserCalls;
    // One answer for each click on CHANGE, in order; the empty string is a cancelled dialog.
    // takeFirst() needs an entry each time, so one more click needs one more answer here.
    QStringList answers{env.launcherFolder, roomy, QString()};
    LoginForm::setDirectoryChooserForTesting([&](QWidget *, const QString &caption, const QString &dir) {
        chooserCalls.append(caption + QStringLiteral("|") + dir);
        return answers.takeFirst();
    });
    SettingsDevMode::setValueForTesting(QStringLiteral("gameFolderDef"), proposed);
    QPointer<LoginForm> form = signInForm();
    typeAndSubmit(form, email("player"), Password);
    auto *change = child<CustomButton>(form, "changeFolderButton");
    auto *continueButton = child<CustomButton>(form, "loginButton");
    auto *edit = child<CustomLineEdit>(form, "gameFolderEdit");
    QVERIFY(!continueButton->isEnabled());
    QCOMPARE(child<QLabel>(form, "folderErrorLabel")->text(), TooSmall);

    // The launcher's folder: refused with its own message and not stored.
    QTest::mouseClick(change, Qt::LeftButton);
    // Available space is still too small at this point, so this also fixes the order of the
    // checks: the launcher's folder is named before the lack of space.
    QCOMPARE(child<QLabel>(form, "folderErrorLabel")->text(), SameAsLauncher);
    QCOMPARE(UserSettings::loadGameFilesFolder(), QString());
    QVERIFY(!continueButton->isEnabled());

    // A roomy folder: stored, CONTINUE enabled, the red text gone.
    available = 20000000000;
    QTest::mouseClick(change, Qt::LeftButton);
    QCOMPARE(edit->text(), roomy);
    // The last query must be for the folder just chosen, not for the proposed one.
    QCOMPARE(queried.value(queried.size() - 1), volumeOf(roomy));
    QCOMPARE(UserSettings::loadGameFilesFolder(), roomy);
    QVERIFY(continueButton->isEnabled());
    QVERIFY(!child<QLabel>(form, "folderErrorLabel")->isVisible());
    QVERIFY(child<QLabel>(form, "freeSpaceTextLabel")->isVisible());

    // Cancelled: nothing changes.
    QTest::mouseClick(change, Qt::LeftButton);
    QCOMPARE(edit->text(), roomy);
    QVERIFY(continueButton->isEnabled());
    // Guards against a chooser opening in the launcher's own folder: the proposed folder does not
    // exist and its parent is the launcher's, so the chooser starts one level further up.
    const QString expected = QStringLiteral("Choose Directory|") + QFileInfo(env.launcherFolder).path();
    // The third call comes after a roomy folder was accepted and is still expected to start in the
    // same place.
    QCOMPARE(chooserCalls, (QStringList{expected, expected, expected}));

    // CONTINUE signs in again with the hidden fields and hands over with the stored folder.
    QTest::mouseClick(continueButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form || !form->isSignInBusy(), 30000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form);
    QCOMPARE(visibleWindows<PlayWindow>().size(), 1);
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" Create PlayWindow step1 done")));
}

// Credentials are stored first so that logout has something to forget. The 9 GB let the proposed
// folder pass, so it is stored as well and must survive the logout.
void TestLoginFlow::logoutFromFolderStep()
{
    UserSettings::saveCredentials(email("player"), digest(Password));
    QPointer<LoginForm> form = folderStepFor(qint64(9000000000), env.launcherFolder + QStringLiteral("/Games"));
    // Moved away from where it opened, so that the next window's position shows it was taken from
    // the window at logout.
    form->move(150, 90);
    env.startAnalytics();
    QTest::mouseClick(child<QPushButton>(form, "logoutButton"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QVERIFY(!form);
    const QList<LoginForm *> windows = visibleWindows<LoginForm>();
    QCOMPARE(windows.size(), 1);
    LoginForm *next = windows.first();
    QCOMPARE(next->pos(), QPoint(150, 90));
    QVERIFY(child<CustomButton>(next, "loginBaseButton")->isEnabled());
    QVERIFY(!child<QWidget>(next, "updatingLabel")->isVisible());
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" s3Thread not working ")));
    QCOMPARE(storedValue(QStringLiteral("Credentials/Username")), QString());
    QCOMPARE(storedValue(QStringLiteral("Credentials/Token")), QString());
    // Logout forgets the remembered digest.
    QVERIFY(storedValue(QStringLiteral("Credentials/Password")).isEmpty());
    QCOMPARE(storedValue(QStringLiteral("Credentials/GameFilesFolder")), env.launcherFolder + QStringLiteral("/Games"));
    // The new window does not sign in by itself.
    next->startReadCredentials();
    QVERIFY(visibleWindows<PlayWindow>().isEmpty());
    // No run was going: nothing to report.
    QVERIFY(env.errorEvents().isEmpty());
}

void TestLoginFlow::closeButton_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("closes");
    QTest::newRow("No: stays") << int(QMessageBox::No) << false;
    QTest::newRow("Yes: closes") << int(QMessageBox::Yes) << true;
}

void TestLoginFlow::closeButton()
{
    QFETCH(int, answer);
    QFETCH(bool, closes);
    // Set before the click because the question is answered from inside it; no real dialog opens
    // to be pressed.
    env.answerBoxes(QMessageBox::StandardButton(answer));
    QPointer<LoginForm> form = coordinator->openLoginWindow(false);
    env.startAnalytics();
    QTest::mouseClick(child<CustomButton>(form, "closeButton"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QCOMPARE(env.boxes.size(), 1);
    QCOMPARE(env.boxes.first().kind, MessageBoxes::Kind::Question);
    QCOMPARE(env.boxes.first().title, QStringLiteral("CAUTION"));
    QCOMPARE(env.boxes.first().text, QStringLiteral("Are you sure you want to exit Zentrova Launcher?"));
    QCOMPARE(env.boxes.first().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(env.boxes.first().defaultButton, QMessageBox::NoButton);
    // Only Yes may take the window away; after No the same window must still be there.
    QCOMPARE(form.isNull(), closes);
    QCOMPARE(log().contains(QStringLiteral("\"LoginForm: \" onCloseButtonClicked")), closes);
    QVERIFY(env.errorEvents().isEmpty());
}

// The file on disk has the same bytes as the published one, so the run has nothing to fetch. The
// window must still go through its whole course: a run in progress, one updateDone, the completed
// text and an enabled base button, with nothing staged.
void TestLoginFlow::selfUpdateNothingToDo()
{
    const QByteArray launcher("launcher build 1");
    // Relative names land in this case's launcher folder, which is the working folder.
    QVERIFY(writeFile(QStringLiteral("Launcher.bin"), launcher));
    publishLauncher({{QStringLiteral("Launcher.bin"), launcher}});
    // Each case starts with updates switched off, so this has to be set before the window opens.
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdate"), false);

    FirstWindow::open();
    QList<LoginForm *> windows = visibleWindows<LoginForm>();
    QCOMPARE(windows.size(), 1);
    LoginForm *form = windows.first();
    QPointer<SyncRun> run = form->launcherRun();
    QVERIFY(run && run->isRunning());
    QSignalSpy done(form, &LoginForm::updateDone);
    shot(form, "updating");

    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 30000);
    QVERIFY(child<CustomButton>(form, "loginBaseButton")->isEnabled());
    QCOMPARE(child<QLabel>(form, "updatingLabel")->text(), QStringLiteral("\u2714 Updating complete"));
    // updateDone runs the remembered sign-in (nothing remembered here, so it ends at once).
    QVERIFY(!form->isSignInBusy());
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" startReadCredentials done")));
    // The run ends and joins its thread.
    QTRY_VERIFY(!run->isRunning());
    QVERIFY(!QDir(Constants::UpdateStagingFolder).exists(QStringLiteral("Launcher.bin")));
    shot(form, "updating-complete");
}

void TestLoginFlow::selfUpdateStagesAndRestarts_data()
{
    QTest::addColumn<bool>("olderScriptPresent");
    QTest::newRow("staged script copied and started") << false;
    // Guards against an older script left in the folder winning over the staged one.
    QTest::newRow("the staged script replaces an older one") << true;
}

// Runs the real loop, because success ends in the application quitting. The new files are expected
// in the staging folder, the staged script copied to the launcher folder and started, and the
// installed file untouched.
void TestLoginFlow::selfUpdateStagesAndRestarts()
{
    QFETCH(bool, olderScriptPresent);
    const QString script = Constants::UpdateScript;
    // Each script writes its own word, so the output shows which one ran. It writes to ran.tmp and
    // renames that, so update-ran.txt appears only with its full content.
    const auto scriptWriting = [](const char *word) {
#ifdef Q_OS_WIN
        // Update.bat, which the launcher starts with cmd.exe /c.
        return QByteArray("@echo ") + word + "> ran.tmp\r\n@move /y ran.tmp update-ran.txt > nul\r\n";
#else
        return QByteArray("printf ") + word + " > ran.tmp && mv ran.tmp update-ran.txt\n";
#endif
    };
    const QByteArray newLauncher("launcher build 2");
    QVERIFY(writeFile(QStringLiteral("Launcher.bin"), "launcher build 1"));
    if (olderScriptPresent)
        QVERIFY(writeFile(script, scriptWriting("older")));
    publishLauncher({{QStringLiteral("Launcher.bin"), newLauncher}, {script, scriptWriting("staged")}});
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdate"), false);

    QPointer<LoginForm> form;
    const int result = runEventLoop([&form] {
        FirstWindow::open();
        // value(0) gives null when no window is open, so the callback does not fail on an empty
        // list.
        form = visibleWindows<LoginForm>().value(0);
    });
    QCOMPARE(result, 0);
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" updateFinished start update process true")));
    QCOMPARE(readFile(Constants::UpdateStagingFolder + QStringLiteral("/Launcher.bin")), newLauncher);
    QCOMPARE(readFile(Constants::UpdateStagingFolder + QLatin1Char('/') + script), scriptWriting("staged"));
    QCOMPARE(readFile(script), scriptWriting("staged"));
    // The launcher itself leaves its files alone: replacing them is the script's job.
    QCOMPARE(readFile(QStringLiteral("Launcher.bin")), QByteArray("launcher build 1"));
    // The script is a process of its own and may still be working when the loop has ended, hence
    // the wait. Trimming drops the line ending that echo adds on Windows.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(QStringLiteral("update-ran.txt")).trimmed(), QByteArray("staged"), 20000);
    if (form)
        QVERIFY(!form->launcherRun() || !form->launcherRun()->isRunning());
}

void TestLoginFlow::selfUpdateScriptNotListed_data()
{
    QTest::addColumn<bool>("signedManifest");
    QTest::addColumn<bool>("runs");
    // Guards against an unsigned release that does not list the script never being applied and
    // losing the deployed script.
    QTest::newRow("unsigned: the deployed script runs") << false << true;
    QTest::newRow("signed: refused, the deployed script kept") << true << false;
}

// The release lists a new launcher file but not the update script, while an older script lies in
// the launcher folder. Both rows stage the file and leave that script in place. They part
// afterwards: unsigned, the script is run and the launcher quits; signed, the window stays and
// says the update could not be applied.
void TestLoginFlow::selfUpdateScriptNotListed()
{
    QFETCH(bool, signedManifest);
    QFETCH(bool, runs);
    const QString script = Constants::UpdateScript;
#ifdef Q_OS_WIN
    const QByteArray deployed("@echo deployed> ran.tmp\r\n@move /y ran.tmp update-ran.txt > nul\r\n");
#else
    const QByteArray deployed("printf deployed > ran.tmp && mv ran.tmp update-ran.txt\n");
#endif
    QVERIFY(writeFile(QStringLiteral("Launcher.bin"), "launcher build 1"));
    QVERIFY(writeFile(script, deployed));
    const QByteArray newLauncher("launcher build 2");
    QVERIFY2(env.s3.putObject(LauncherBucket, QStringLiteral("Launcher.bin"), newLauncher), qPrintable(env.s3.errorText()));
    // This manifest also carries a SHA-256, unlike the three-field lines publishLauncher() writes.
    // Its exact bytes are what gets signed below, so it is built once and used for both.
    const QByteArray manifest = Manifest::formatLine(QStringLiteral("Launcher.bin"), md5Hex(newLauncher), newLauncher.size(),
                                                     QString::fromLatin1(QCryptographicHash::hash(newLauncher, QCryptographicHash::Sha256).toHex()))
        + '\n';
    QVERIFY(env.s3.putObject(LauncherBucket, QStringLiteral("launcherHashes"), manifest));
    // Cleared before and after, so that nothing kept here from another case has a say in whether
    // this manifest is accepted.
    QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
    // A failed check returns from the test early, and the guard still runs then. The signature and
    // the key have to go because starting a new case resets neither, and later cases publish
    // unsigned manifests to the same bucket.
    const auto unsign = qScopeGuard([this] {
        env.s3.removeObject(LauncherBucket, QStringLiteral("launcherHashes.sig"));
        SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
        QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
    });
    if (signedManifest) {
        QByteArray key;
        QString publicKey;
        QString why;
        // A key pair made for this row: the private half signs the manifest with an expiry an hour
        // ahead, the public half goes into the settings.
        QVERIFY2(ManifestSignature::generateKey(&key, &publicKey, &why), qPrintable(why));
        ManifestSignature signature;
        QVERIFY2(ManifestSignature::sign(manifest, QStringLiteral("launcherHashes"), 1,
                                         QDateTime::currentSecsSinceEpoch() + 3600, key, &signature, &why),
                 qPrintable(why));
        QVERIFY(env.s3.putObject(LauncherBucket, QStringLiteral("launcherHashes.sig"), signature.toText()));
        SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), publicKey);
    }
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdate"), false);
    env.startAnalytics();

    QPointer<LoginForm> form;
    bool doneSeen = false;
    const int result = runEventLoop([&form, &doneSeen] {
        FirstWindow::open();
        form = visibleWindows<LoginForm>().value(0);
        if (form)
            QObject::connect(form, &LoginForm::updateDone, qApp, [&doneSeen] {
                doneSeen = true;
                QCoreApplication::exit(7);
            });
    });
    QCOMPARE(readFile(Constants::UpdateStagingFolder + QStringLiteral("/Launcher.bin")), newLauncher);
    // The deployed script is never taken away.
    QCOMPARE(readFile(script), deployed);
    if (runs) {
        QCOMPARE(result, 0);
        QVERIFY(!doneSeen);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(QStringLiteral("update-ran.txt")).trimmed(), QByteArray("deployed"), 20000);
    } else {
        QCOMPARE(result, 7);
        QVERIFY(form);
        QCOMPARE(child<QLabel>(form, "updatingLabel")->text(), QStringLiteral("Update could not be applied"));
        QVERIFY(child<QLabel>(form, "updatingLabel")->isVisible());
        QVERIFY(child<CustomButton>(form, "loginBaseButton")->isEnabled());
        QVERIFY(env.errorEvents().join(QLatin1Char('\n')).contains(QStringLiteral("Launcher: Update could not be applied")));
        // The refusal has to hold for the script as well: had it been started, its output would
        // turn up here.
        QVERIFY(!QFileInfo::exists(QStringLiteral("update-ran.txt")));
        // The loop was left at updateDone, when the run may still have been winding down.
        QTRY_VERIFY(!form->launcherRun() || !form->launcherRun()->isRunning());
    }
}

void TestLoginFlow::failedDownloadWarnsAndQuits_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("reported");
    QTest::newRow("no text: the fixed text") << QString() << DownloadFailed << DownloadFailed;
    // The analytics report leaves the local path out.
    QTest::newRow("the worker's text") << QStringLiteral("Can't open file for writing: tmp_launcher/a")
                                       << QStringLiteral("Can't open file for writing: tmp_launcher/a")
                                       << QStringLiteral("Can't open file for writing");
}

// Nothing is downloaded here: the window's run object is made to emit its signals by hand, inside
// the event loop so that the quit that follows takes effect. The failure's text comes with the
// first signal and its cause with the second, and both must end up in a single box.
void TestLoginFlow::failedDownloadWarnsAndQuits()
{
    QFETCH(QString, error);
    QFETCH(QString, shown);
    QFETCH(QString, reported);
    QPointer<LoginForm> form = new LoginForm(true);
    env.startAnalytics();
    const int result = runEventLoop([&form, error] {
        SyncResult failed;
        failed.kind = SyncResult::Kind::Failed;
        failed.failure = SyncResult::Failure::Network;
        emit form->launcherRun()->errorDownloadFile(error);
        emit form->launcherRun()->finished(failed);
    });
    QCOMPARE(result, 0);
    QCOMPARE(env.boxes.size(), 1);
    QCOMPARE(env.boxes.first().kind, MessageBoxes::Kind::Warning);
    QCOMPARE(env.boxes.first().title, QStringLiteral("CAUTION"));
    // The design's text, then why the run failed.
    QCOMPARE(env.boxes.first().text, shown + QStringLiteral("\n\nReason: the connection was lost"));
    QCOMPARE(env.boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(env.errorEvents(), QStringList{QStringLiteral("error 1 |Launcher: %1| || false").arg(reported)});
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \" Exit errorDownloadFile")));
    QCOMPARE(log().contains(QStringLiteral("\"LoginForm: \" errorDownloadFile error empty")), error.isEmpty());
}

void TestLoginFlow::stopWhileTheRunIsBusy_data()
{
    QTest::addColumn<bool>("logout");
    QTest::newRow("close") << false;
    QTest::newRow("logout") << true;
}

// A relay in front of the S3 service holds the run's request, so the run stays busy for as long as
// the test wants. The test first checks that the window remains live, then stops it by closing or
// by logout and waits for the run to disappear on its own.
void TestLoginFlow::stopWhileTheRunIsBusy()
{
    QFETCH(bool, logout);
    HoldingRelay relay;
    QVERIFY(relay.start(env.s3.port()));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), relay.endpoint());
    SettingsDevMode::setValueForTesting(QStringLiteral("notUpdate"), false);
    QPointer<LoginForm> form = coordinator->openLoginWindow(true);
    env.startAnalytics();
    // Switched on before the run starts, so that its first request is already held.
    relay.holding = true;

    QSignalSpy done(form, &LoginForm::updateDone);
    // The window's first paint is not what is measured: only the time the run is busy.
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QTest::qWait(200);
    LoopGapMeter meter;
    // Started by hand, after the meter, so the gaps measured cover the run from its beginning.
    form->startUpdateLauncher();
    QPointer<SyncRun> run = form->launcherRun();
    QVERIFY(run && run->isRunning());
    // The run is busy: its request sits in the relay, and the window stays live meanwhile.
    QTRY_VERIFY(relay.held > 0);
    QTest::qWait(1000);
    // Put back before the stop, since a logout opens another window and later cases use the same
    // setting.
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), env.s3.endpoint());
    // A window waiting on the held request would stand frozen for the whole second watched; a
    // busy machine may delay a tick by a few hundred ms.
    QVERIFY2(meter.longestGapMs() < 800, qPrintable(QString::number(meter.longestGapMs())));

    env.answerBoxes(QMessageBox::Yes);
    if (logout)
        QVERIFY(QMetaObject::invokeMethod(form, "logout"));
    else
        QTest::mouseClick(child<CustomButton>(form, "closeButton"), Qt::LeftButton);
    // Unlike a stop with no run going, this one is reported, exactly once and with the way it was
    // stopped.
    QCOMPARE(env.errorEvents(), QStringList{QStringLiteral("error 1 |Launcher:  %1 while downloaded| || false")
                                             .arg(logout ? "logout" : "exit")});
    QVERIFY(log().contains(QStringLiteral("\"LoginForm: \"  s3Thread quit ")));

    // The run notices the stop, its thread ends and the run goes; nothing reached the window.
    QTRY_VERIFY_WITH_TIMEOUT(run.isNull(), 30000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form);
    // A stopped run must not look like a finished update; after a close no login window is left,
    // after a logout there is one new one.
    QCOMPARE(done.count(), 0);
    QCOMPARE(visibleWindows<LoginForm>().size(), logout ? 1 : 0);
}

void TestLoginFlow::signInNeverFreezesTheWindow()
{
    // Guards against sign-in requests on the GUI thread: with the user pool not answering, the
    // window kept no repaint for the whole of the retries.
    HoldingRelay relay;
    QVERIFY(relay.start(env.cognito.port()));
    relay.holding = true;
    // The address only has to be in place while the window is being opened. It is restored right
    // after, before the click, and the request still reaches the relay.
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), relay.endpoint());
    QPointer<LoginForm> form = signInForm();
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), env.cognito.endpoint());
    QTest::keyClicks(child<CustomLineEdit>(form, "emailEdit"), email("player"));
    QTest::keyClicks(child<CustomLineEdit>(form, "passwordEdit"), Password);
    auto *button = child<CustomButton>(form, "loginButton");

    QVERIFY(QTest::qWaitForWindowExposed(form));
    QTest::qWait(200);
    LoopGapMeter meter;
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY(relay.held > 0);
    QTest::qWait(1000);
    // Frozen on the held request would mean the whole second; a busy machine delays a tick a little.
    QVERIFY2(meter.longestGapMs() < 800, qPrintable(QString::number(meter.longestGapMs())));
    // Busy, and the control that would start it again is off.
    QVERIFY(form->isSignInBusy());
    QVERIFY(!button->isEnabled());
    QVERIFY(child<QLabel>(form, "animationLabel")->isVisible());
    shot(form, "signing-in");

    // Closing the window meanwhile abandons the request and waits for it (a request that went on
    // would hold the close for its whole 20 s); nothing is left on the shared pool.
    QElapsedTimer closing;
    closing.start();
    // Deleted directly instead of through the close button, so the time measured is that of the
    // destructor, which has to wait for the abandoned request.
    delete form.data();
    QVERIFY2(closing.elapsed() < 5000, qPrintable(QString::number(closing.elapsed())));
    // A job left on the pool could go on using a window that no longer exists.
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

void TestLoginFlow::signInWithoutNetworkIsANetworkState()
{
    // Guards against a network failure shown as a refused password (red fields) or as the
    // early-access banner.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    // Listening and closing again yields a port that was free a moment ago, so a connection there
    // is refused at once and no time-out has to be waited for.
    closed.close();
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), nowhere);
    LoginForm *form = signInForm();
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), env.cognito.endpoint());
    // This account would be turned away with the early-access banner if an answer came, so the
    // banner's absence shows the failure was not taken for one.
    typeAndSubmit(form, email("gated"), Password);

    auto *banner = child<QLabel>(form, "networkErrorLabel");
    QVERIFY(banner->isVisible());
    QCOMPARE(banner->text(), QStringLiteral("No internet connection"));
    // Neither label may even have been made: the failed connection takes a path of its own, and
    // the button stays enabled for another try.
    QVERIFY(!child<QLabel>(form, "earlyAccessLabel"));
    QVERIFY(!child<QLabel>(form, "loginErrorLabel"));
    QCOMPARE(child<CustomLineEdit>(form, "emailEdit")->frameImagePath(), Assets + "Input_Default.png");
    QCOMPARE(child<CustomLineEdit>(form, "passwordEdit")->frameImagePath(), Assets + "Input_Default.png");
    QVERIFY(child<CustomButton>(form, "loginButton")->isEnabled());
    shot(form, "sign-in-no-network");
}

void TestLoginFlow::enterInThePasswordFieldSignsIn()
{
    QTemporaryDir games;
    UserSettings::saveGameFolder(games.path());
    QPointer<LoginForm> form = signInForm();
    QTest::keyClicks(child<CustomLineEdit>(form, "emailEdit"), email("player"));
    QTest::keyClicks(child<CustomLineEdit>(form, "passwordEdit"), Password);
    QTest::keyClick(child<CustomLineEdit>(form, "passwordEdit"), Qt::Key_Return);
    // The play window is the sign that the key did what a click on the button does; the folder
    // stored above keeps the folder step out of the way.
    QTRY_VERIFY_WITH_TIMEOUT(visibleWindows<PlayWindow>().size() == 1, 30000);
}

// Follows one session through the coordinator: the login fills it in and opens the play window,
// the logout there empties it and brings back a login window. Each window takes over the position
// of the one before it.
void TestLoginFlow::handOverAndLogoutThroughTheCoordinator()
{
    QTemporaryDir games;
    UserSettings::saveGameFolder(games.path());
    QPointer<LoginForm> form = signInForm(QPoint(140, 60));
    // Noted now, because the login window no longer exists when the play window can be compared
    // with it.
    const QPoint versionAtLogin = child<QLabel>(form, "versionLabel")->pos();
    typeAndSubmit(form, email("player"), Password, true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form);

    QCOMPARE(coordinator->session().email, email("player"));
    // The token begins with the address, so this also shows that the session belongs to the
    // account that was typed in.
    QVERIFY(coordinator->session().sessionToken.startsWith(email("player") + QLatin1Char('#')));
    QCOMPARE(coordinator->session().gameFolder, games.path());
    QList<PlayWindow *> play = visibleWindows<PlayWindow>();
    QCOMPARE(play.size(), 1);
    QCOMPARE(play.first()->pos(), QPoint(140, 60));
    // The version label does not jump at the hand-over.
    QCOMPARE(child<QLabel>(play.first(), "versionLabel")->pos(), versionAtLogin);

    // A new position before logout, so the next login window cannot pass by opening at the first
    // one's place.
    play.first()->move(150, 70);
    QPointer<PlayWindow> playWindow = play.first();
    QTest::mouseClick(child<QPushButton>(playWindow, "logoutButton"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!playWindow);
    QCOMPARE(coordinator->session().email, QString());
    const QList<LoginForm *> login = visibleWindows<LoginForm>();
    QCOMPARE(login.size(), 1);
    QCOMPARE(login.first()->pos(), QPoint(150, 70));
    QVERIFY(child<CustomButton>(login.first(), "loginBaseButton")->isEnabled());
    // What "Remember me" kept is gone: the new window does not sign in by itself.
    QCOMPARE(UserSettings::loadCredentials(), std::make_pair(QString(), QString()));
    QVERIFY(!login.first()->isSignInBusy());
}

// These tests open real widgets, so they need the main function that sets up the full application
// object.
QTEST_MAIN(TestLoginFlow)
#include "tst_loginflow.moc"
