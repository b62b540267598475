// The login window: the launcher's self-update, the sign-in flow (typed or remembered) and the
// hand-over to the play window; the screens it shows are built by their own classes.
#include "ui/login/loginform.h"

#include "account/authservice.h"
#include "analytics/gameanalytichandler.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/scriptrunner.h"
#include "sync/manifest/manifestcheck.h"
#include "sync/run/syncrun.h"
#include "sync/syncresult.h"
#include "ui/login/gamefolderstep.h"
#include "ui/login/loginbasescreen.h"
#include "ui/login/signinfields.h"
#include "ui/login/updatescript.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/messageboxes.h"
#include "ui/widgets/registrationbutton.h"
#include "ui/widgets/syncfailuretext.h"
#include "ui/widgets/windowframe.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace {

QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

} // namespace

// Fonts are loaded before any widget asks for them, and the AWS settings are filled in before the
// worker receives them. The constructor only prepares the self-update and the remembered sign-in;
// startUpdateLauncher() and startReadCredentials() start them.
LoginForm::LoginForm(bool updating, QWidget *parent)
    : QWidget(parent)
    , updating(updating)
    , logPrefix(QStringLiteral("LoginForm: "))
{
    qDebug() << logPrefix;
    loadFonts();

    m_frame = new WindowFrame(this);
    connect(m_frame, &WindowFrame::closeRequested, this, &LoginForm::onCloseButtonClicked);

    m_base.build(this, updating);
    // Connected after build(), which may have replaced the button; an earlier connection would
    // belong to the hidden one.
    connect(m_base.loginBaseButton, &QPushButton::clicked, this, &LoginForm::showLoginFields);

    startInitAws();
    setUpLauncherWorker();

    // Top-level windows replace one another (sign-in, logout); a closed one is not needed again.
    setAttribute(Qt::WA_DeleteOnClose);
    show();
}

// A font that fails to load does not stop the window: it is logged and Qt falls back to another
// family.
void LoginForm::loadFonts()
{
    bool fontsLoaded = true;
    for (const char *font : {"Jura-Light.ttf", "GemunuLibre-Light.ttf"}) {
        // addApplicationFont() returns -1 on failure and an id from 0 upwards otherwise.
        if (QFontDatabase::addApplicationFont(Constants::FontPrefix + QLatin1String(font)) < 0) {
            qWarning() << "Font " << font << "could not be loaded";
            fontsLoaded = false;
        }
    }
    if (fontsLoaded)
        qDebug() << logPrefix << "Successfully loaded fonts";
}

// Takes the work down before the members it uses. The launcher run is detached first, then a
// running sign-in is cancelled and the pool drained. The watcher's finished signal needs the event
// loop, so waiting here does not run the sign-in callback on a half-destroyed window.
LoginForm::~LoginForm()
{
    qDebug() << logPrefix << "try delete ";
    // Null when the window closes before the sign-in fields were ever opened.
    if (m_fields)
        m_fields->deleteInputs();
    stopS3Thread(false);
    qDebug() << logPrefix << "delete ";
    // A sign-in still running on the pool ends at once and releases the service there.
    if (authService)
        authService->cancel();
    authService.reset();
    // The cancelled request returns at once; nothing the window started outlives it.
    m_tasks.waitForDone();
}

// The service is given the addresses of two members of this window, so both are filled in first
// and must stay alive while a request uses them; the destructor's wait on the pool sees to that.
void LoginForm::startInitAws()
{
    qDebug() << logPrefix << "startInitAws";
    configuration.region = "eu-central-1";
    credentials.SetAWSAccessKeyId(SettingsDevMode::instance()->awsAccessKeyId().toStdString());
    credentials.SetAWSSecretKey(SettingsDevMode::instance()->awsSecretKey().toStdString());
    qDebug() << logPrefix << "startInitAws done";
    authService = std::make_shared<AuthService>(&configuration, &credentials);
    qDebug() << logPrefix << "authService done";
}

// Swaps the base screen for the sign-in fields. The base button is hidden with the rest, so it
// cannot be clicked again to build a second set, and setSignInBusy() then picks the fields'
// button. The network line is left as it is.
void LoginForm::showLoginFields()
{
    qDebug() << logPrefix << "loginBase clicked";
    m_base.registrationButton->hide();
    m_base.leftSeparator->hide();
    m_base.rightSeparator->hide();
    m_base.orLabel->hide();
    m_base.progressLabel->hide();
    m_base.updatingLabel->hide();
    m_base.animationLabel->hide();
    m_base.loginBaseButton->hide();

    m_fields = new SignInFields(this);
    connect(m_fields->button(), &QPushButton::clicked, this, &LoginForm::onLoginButtonClicked);
    // Enter in the password field signs in, as it does in every other sign-in form.
    connect(m_fields->passwordField(), &QLineEdit::returnPressed, this, &LoginForm::onLoginButtonClicked);
}

// ---- Self-update -------------------------------------------------------------------------------

void LoginForm::setFreeSpaceQueryForTesting(FreeSpaceQuery query)
{
    GameFolderStep::setFreeSpaceQueryForTesting(std::move(query));
}

void LoginForm::setDirectoryChooserForTesting(DirectoryChooser chooser)
{
    GameFolderStep::setDirectoryChooserForTesting(std::move(chooser));
}

// Prepares the run that compares the launcher's own folder with its bucket, without starting it.
// Downloads go to a staging folder, and the update script takes over from there in
// updateFinished().
void LoginForm::setUpLauncherWorker()
{
    SyncRun::Options options;
    options.bucket = SettingsDevMode::instance()->bucketLauncher();
    options.localRoot = QStringLiteral(".");
    options.downloadRoot = Constants::UpdateStagingFolder;
    options.hashesName = QStringLiteral("launcherHashes");
    options.checkMaintenance = false;
    m_run = new SyncRun(credentials, configuration, options, this);

    // Connected before downloadFinished() below on the same signal, and Qt calls slots in the
    // order of connection. updateFinished() can therefore set m_updateNotApplied before
    // downloadFinished() checks it; swapped, the player would read "Updating complete" first.
    connect(m_run, &SyncRun::downloadFinished, this, &LoginForm::updateFinished);
    // Kept for launcherRunFinished(), which shows it if the run ends as failed.
    connect(m_run, &SyncRun::errorDownloadFile, this, [this](const QString &error) { m_runError = error; });
    connect(m_run, &SyncRun::finished, this, &LoginForm::launcherRunFinished);
    // Without the self-update's status line there is nothing to show progress on, so a plain
    // window listens to the end of the run and its error alone.
    if (updating) {
        connect(m_run, &SyncRun::downloadedFilesCountUpdated, this, &LoginForm::updateProgress);
        connect(m_run, &SyncRun::downloadFinished, this, &LoginForm::downloadFinished);
        connect(m_run, &SyncRun::showNetworkError, this, &LoginForm::showNetworkError);
        connect(m_run, &SyncRun::hideNetworkError, this, &LoginForm::hideNetworkError);
    }
}

// Sorts the end of the run into three cases: anything but a failure needs nothing here, a check
// that could not run leads on to the sign-in, and any other failure is shown by
// errorDownloadFile(), which ends the launcher.
void LoginForm::launcherRunFinished(const SyncResult &result)
{
    qDebug() << logPrefix << "launcher run ended:" << result.describe();
    if (result.kind != SyncResult::Kind::Failed)
        return;
    if (result.failure == SyncResult::Failure::ManifestUnavailable
        || result.failure == SyncResult::Failure::ManifestInvalid
        || result.failure == SyncResult::Failure::ManifestUntrusted
        || result.failure == SyncResult::Failure::ProxyRefused
        || result.failure == SyncResult::Failure::ProxyAuthentication) {
        // A proxy that says no refuses every request alike, the manifest's first: the run could
        // not check anything, whichever request met the refusal.
        // The installed launcher still works: say briefly that the check could not run and go on
        // to the sign-in, without claiming that the launcher is up to date.
        m_base.progressLabel->hide();
        m_base.animationLabel->hide();
        m_base.networkErrorLabel->hide();
        // The label was half the button's width, placed beside the percentage; it now takes the
        // full width so that the message is centred under the button.
        m_base.updatingLabel->setFixedWidth(m_base.loginBaseButton->width());
        m_base.updatingLabel->setText(SyncFailureText::checkNotRun());
        m_base.updatingLabel->setAlignment(Qt::AlignCenter);
        m_base.updatingLabel->move(m_base.loginBaseButton->x(), m_base.loginBaseButton->y() + m_base.loginBaseButton->height() + 5);
        m_base.updatingLabel->show();
        // False skips the script and unlocks the sign-in.
        updateFinished(false);
        return;
    }
    // Stored before the call, because errorDownloadFile() adds the detail from m_failure to its
    // message.
    m_failure = result;
    errorDownloadFile(m_runError);
}

// With the self-update switched off, updateFinished(false) is still called, so the button is
// unlocked and updateDone is emitted as after a real run.
void LoginForm::startUpdateLauncher()
{
    qDebug() << logPrefix << "startUpdateLauncher";
    if (SettingsDevMode::instance()->notUpdate()) {
        qDebug() << logPrefix << "not update launcher";
        updateFinished(false);
        return;
    }
    qDebug() << logPrefix << "update launcher";
    // m_run is null once stopS3Thread() has let a running one go.
    if (m_run)
        m_run->start();
}

// Cuts the percentage to two decimals instead of rounding: 2 of 3 gives 6666 hundredths and
// "66.66%". The 'g' format drops trailing zeros, so 1 of 8 gives "12.5%" and 8 of 8 gives "100%".
QString LoginForm::progressText(quint64 newCount, quint64 total)
{
    // Zero files would make the ratio a division by zero, whose result cannot be converted to an
    // integer.
    if (total == 0)
        return QStringLiteral("0%");
    const float ratio = static_cast<float>(newCount) / static_cast<float>(total);
    const auto hundredths = static_cast<qint64>(ratio * 10000.0f);
    return QString::number(hundredths / 100.0, 'g', 6) + QStringLiteral("%");
}

void LoginForm::updateProgress(quint64 newCount, quint64 total)
{
    qDebug() << logPrefix << "Login window downloadedFilesCountUpdated";
    const QString text = progressText(newCount, total);
    qDebug() << logPrefix << "CNT=" << newCount << " TOTAL=" << total << " " << text;
    m_base.progressLabel->setText(text);
    // Paints at once instead of waiting for the event loop to get to it.
    m_base.progressLabel->repaint();
}

// The one exit of the self-update. Either the script is started and restartForUpdate is emitted,
// with the button left as it is, or the sign-in is unlocked and updateDone is emitted. A script
// that cannot run comes back here through updateNotApplied() with restart false, so updateDone is
// emitted once in that case too.
void LoginForm::updateFinished(bool restart)
{
    qDebug() << logPrefix << "updateFinished start" << restart;
    // A run may ask for a restart in a window that was not opened for updating; that window goes
    // on to the sign-in.
    if (restart && updating) {
        qDebug() << logPrefix << "updateFinished start update process" << restart;
        const QString script = Constants::UpdateScript;
        qDebug() << logPrefix << qPrintable(QStringLiteral("Start ") + script);
        QString why;
        if (!UpdateScript::prepare(SettingsDevMode::instance()->bucketLauncher(), &why)) {
            updateNotApplied(QStringLiteral("update script refused: ") + why);
            return;
        }
        // Started in the launcher's working folder, the same one the run compares as its local
        // root.
        if (!ScriptRunner::startDetached(script, QDir::currentPath())) {
            updateNotApplied(QStringLiteral("update script could not be started: ") + script);
            return;
        }
        // Emitted only once the script has started, so a failed start never leads to a restart.
        emit restartForUpdate();
        qDebug() << logPrefix << "And here we will restart our app...";
        return;
    }
    // Turns the grey button of the updating state into the active one; in the base state it
    // already looks like this.
    m_base.loginBaseButton->setText(QStringLiteral("LOG IN"));
    m_base.loginBaseButton->setTextColor(QStringLiteral("rgba(19, 23, 26, 1);"));
    m_base.loginBaseButton->setEnabled(true);
    m_base.loginBaseButton->setImages(image("Btn_Default.png"), image("Btn_Hover.png"));
    emit updateDone();
}

void LoginForm::updateNotApplied(const QString &why)
{
    // The staged files stay in tmp_launcher and the launcher runs on as it is; the player learns
    // that the update did not happen instead of reading that it is complete.
    qCritical() << logPrefix << qPrintable(why);
    // Cleared so that a later updateFinished() cannot try the script again in this window.
    updating = false;
    // Tells downloadFinished(), which runs next for the same signal, to leave the message below
    // alone.
    m_updateNotApplied = true;
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + SyncFailureText::updateNotApplied());
    m_base.progressLabel->hide();
    m_base.animationLabel->hide();
    m_base.networkErrorLabel->hide();
    m_base.updatingLabel->setFixedWidth(m_base.loginBaseButton->width());
    m_base.updatingLabel->setText(SyncFailureText::updateNotApplied());
    m_base.updatingLabel->setAlignment(Qt::AlignCenter);
    m_base.updatingLabel->move(m_base.loginBaseButton->x(), m_base.loginBaseButton->y() + m_base.loginBaseButton->height() + 5);
    m_base.updatingLabel->show();
    updateFinished(false);
}

// Reuses the "Updating..." label for the final message, widened to the button and moved to 5 px
// below it. The label is already visible, since this slot is connected only in the updating state.
void LoginForm::downloadFinished()
{
    qDebug() << logPrefix << "downloadFinished";
    if (m_updateNotApplied)
        return;
    m_base.progressLabel->hide();
    m_base.animationLabel->hide();
    m_base.networkErrorLabel->hide();
    m_base.updatingLabel->setFixedWidth(m_base.loginBaseButton->width());
    m_base.updatingLabel->setText(QStringLiteral("\u2714 Updating complete"));
    m_base.updatingLabel->setAlignment(Qt::AlignCenter);
    m_base.updatingLabel->move(m_base.loginBaseButton->x(), m_base.loginBaseButton->y() + m_base.loginBaseButton->height() + 5);
    qDebug() << logPrefix << "downloadFinished done";
}

void LoginForm::showNetworkError()
{
    qDebug() << logPrefix << "Show network error";
    // Once the run has recorded an error, that error is what the player should see, not a
    // connection notice.
    if (m_run && !m_run->lastError().isEmpty())
        return;
    m_base.networkErrorLabel->setText(QStringLiteral("No internet connection"));
    // The width is fixed, so this changes only the height.
    m_base.networkErrorLabel->adjustSize();
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + m_base.networkErrorLabel->text());
    m_base.networkErrorLabel->show();
}

// Called when the run reports the network back; progress and status text were not touched by the
// error and simply stay.
void LoginForm::hideNetworkError()
{
    qDebug() << logPrefix << "Hide network error";
    m_base.networkErrorLabel->hide();
}

// Shows the failure and quits the launcher on Ok. Analytics receives the plain text, while the
// player also sees the detail taken from m_failure.
void LoginForm::errorDownloadFile(QString error)
{
    qDebug() << logPrefix << "errorDownloadFile error" << error;
    QString text = error;
    // A run can fail without having reported a text; the player then gets a general one instead of
    // an empty box.
    if (text.isEmpty()) {
        text = QStringLiteral("Failed to download file after several attempts! Check your internet connection and try again.");
        qDebug() << logPrefix << "errorDownloadFile error empty";
    }
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + text);
    if (MessageBoxes::warning(this, SyncFailureText::withDetail(text, m_failure), QMessageBox::Ok) == QMessageBox::Ok) {
        qDebug() << logPrefix << "Exit errorDownloadFile";
        QCoreApplication::quit();
    }
}

// Lets a running launcher run go without blocking the window. It may be called repeatedly: closing
// by the button calls it first and the destructor again, and the second call returns at the check
// below because m_run is null by then. A run that is not working stays a child of the window and
// is deleted with it.
void LoginForm::stopS3Thread(bool logout)
{
    if (!m_run || !m_run->isRunning()) {
        qDebug() << logPrefix << "s3Thread not working ";
        return;
    }
    GameAnalyticHandler::instance()->sendErrorEvent(
        1, Constants::AnalyticsErrorPrefix
            + (logout ? QStringLiteral(" logout while downloaded") : QStringLiteral(" exit while downloaded")));
    qDebug() << logPrefix << " s3Thread quit ";
    // This window is done with the run: nothing it still reports may reach the window.
    disconnect(m_run, nullptr, this, nullptr);
    m_run->stop();
    // The window does not wait: the run lives on by itself until its thread has ended, then goes.
    // The application's end (and main, before the AWS layer) waits for it.
    qDebug() << logPrefix << "s3Thread terminate ";
    // As a child the run would be deleted together with the window while its thread is still
    // working.
    m_run->setParent(nullptr);
    connect(m_run, &SyncRun::finished, m_run, &QObject::deleteLater);
    // The other methods test this pointer, so none of them touches a run that now deletes itself.
    m_run = nullptr;
}

// ---- Sign-in -----------------------------------------------------------------------------------

void LoginForm::startReadCredentials()
{
    qDebug() << logPrefix << "startReadCredentials";
    const auto [email, digest] = UserSettings::loadCredentials();
    const QString folder = UserSettings::loadGameFilesFolder();
    // Checked before the request starts; the result travels with the callback, which runs long
    // after this method has returned.
    const bool folderOk = GameFolderStep::checkGameFilesFolder(folder, logPrefix);

    if (email.isEmpty() || digest.isEmpty()) {
        qDebug() << logPrefix << "startReadCredentials done";
        return;
    }
    // True says that the value is already a digest, as saved by signInFinished(), and not a typed
    // password.
    runSignIn(email, digest, true, [this, email, folder, folderOk](const SignInResult &result) {
        if (!result.succeeded()) {
            // A remembered sign-in that is refused shows nothing; one that met no network says so.
            if (result.kind == SignInResult::Kind::Network || result.kind == SignInResult::Kind::Proxy)
                showSignInNetworkError(result);
            qDebug() << logPrefix << "startReadCredentials done";
            return;
        }
        const QString sessionToken = authService->makeSessionToken(result.accessToken, email);
        qDebug() << logPrefix << "gameFilesFolder" << folder;
        // The window stays open on its base screen. The player signs in by hand, and
        // signInFinished() then finds no folder and opens the folder step.
        if (folder.isEmpty()) {
            qDebug() << logPrefix << "ERROR: gameFilesFolder is empty";
            MessageBoxes::question(this, QStringLiteral("Please select game folder"), QMessageBox::Ok);
            return;
        }
        if (folderOk) {
            qDebug() << logPrefix << "Create PlayWindow gameFilesFolder" << folder;
            openPlayWindow(email, sessionToken, folder, result.developer);
            qDebug() << logPrefix << "Create PlayWindow done";
            close();
            deleteLater();
            return;
        }
        qDebug() << logPrefix << "ERROR: gameFilesFolder not correct";
        MessageBoxes::question(this,
                               QStringLiteral("Please select the game folder again, the path to the game folder "
                                              "should not be the same as the path to the launcher."),
                               QMessageBox::Ok);
        // signInFinished() accepts any stored folder that is not empty, so clearing it is what
        // brings up the folder step at the next sign-in.
        UserSettings::saveGameFolder(QString());
    });
}

// Runs the blocking request on the window's own pool and calls done on the window's thread. The
// email and password are copied into the task, which does not touch the window.
void LoginForm::runSignIn(const QString &email, const QString &password, bool passwordHashed,
                          std::function<void(const SignInResult &)> done)
{
    // Set before the request starts, so that a second click or Enter cannot start another one.
    setSignInBusy(true);
    // The service goes with the request: a window closed meanwhile cancels it, and the pool thread
    // releases the service when the aborted request returns.
    std::shared_ptr<AuthService> service = authService;
    auto *watcher = new QFutureWatcher<SignInResult>(this);
    // Connected before setFuture(), so a request that ends very quickly is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
        const SignInResult result = watcher->result();
        watcher->deleteLater();
        // Must come before done(). The callback may open the folder step, which sets the button by
        // its own checks; restoring the saved state afterwards would overwrite that.
        setSignInBusy(false);
        done(result);
    });
    watcher->setFuture(QtConcurrent::run(
        &m_tasks,
        [service, email, password, passwordHashed] { return service->signIn(email, password, passwordHashed); }));
}

// Blocks or frees the controls around one request. The button is the fields' own if it is visible,
// otherwise the base button, as in a remembered sign-in. The spinner goes 12 px to its right,
// centred on its height: for a button 48 high, (48 - 18) / 2 = 15 px below its top.
void LoginForm::setSignInBusy(bool busy)
{
    m_signInBusy = busy;
    CustomButton *button = (m_fields && m_fields->button()->isVisible()) ? m_fields->button() : m_base.loginBaseButton;
    if (busy) {
        m_base.networkErrorLabel->hide();
        // Remembered rather than assumed, because the self-update may be holding the base button
        // disabled at this moment.
        m_buttonWasEnabled = button->isEnabled();
        button->setEnabled(false);
        // The fields do not exist yet during a remembered sign-in.
        if (m_fields)
            m_fields->setReadOnly(true);
        // The spinner turns beside the button that started the request.
        m_base.animationLabel->move(button->x() + button->width() + 12, button->y() + (button->height() - 18) / 2);
        m_base.animationLabel->show();
        m_base.progressMovie->start();
    } else {
        button->setEnabled(m_buttonWasEnabled);
        if (m_fields)
            m_fields->setReadOnly(false);
        m_base.animationLabel->hide();
        m_base.progressMovie->stop();
    }
}

bool LoginForm::isSignInBusy() const
{
    return m_signInBusy;
}

// Shared by the typed and the remembered sign-in, so the fields may be missing. An earlier refusal
// is removed first, since the two messages would contradict each other.
void LoginForm::showSignInNetworkError(const SignInResult &result)
{
    if (m_fields)
        m_fields->hideRefusal();
    // A proxy that said no is named as such: the player's connection itself may be fine.
    m_base.networkErrorLabel->setText(result.kind == SignInResult::Kind::Proxy
                                          ? result.errorText
                                          : QStringLiteral("No internet connection"));
    // The label keeps its width; a longer proxy text takes a second line instead of being cut.
    m_base.networkErrorLabel->adjustSize();
    m_base.networkErrorLabel->show();
    // The sign-in fields were created after this label and would otherwise be stacked above it.
    m_base.networkErrorLabel->raise();
}

// Serves "LOG IN" and, after enterFolderStep(), "CONTINUE" as well: the second press signs in
// again with the same typed data.
void LoginForm::onLoginButtonClicked()
{
    // Enter in the password field arrives here even when the button is disabled, so its state is
    // checked by hand.
    if (m_signInBusy || !m_fields->button()->isEnabled())
        return;
    qDebug() << logPrefix << "onLoginButtonClicked";
    const QString email = m_fields->typedEmail();
    const QString password = m_fields->typedPassword();
    runSignIn(email, password, false, [this, email, password](const SignInResult &result) {
        signInFinished(email, password, result);
    });
}

// Follows a typed sign-in to its end. With no folder stored the first success opens the folder
// step; the step stores a folder, "CONTINUE" signs in again, and the second success finds the
// folder and opens the play window.
void LoginForm::signInFinished(const QString &email, const QString &password, const SignInResult &result)
{
    if (result.succeeded()) {
        m_base.networkErrorLabel->hide();
        // The digest is stored, not the typed password; startReadCredentials() later hands it back
        // marked as hashed.
        if (m_fields->rememberMe())
            UserSettings::saveCredentials(email, authService->hashPassword(password));
        const QString sessionToken = authService->makeSessionToken(result.accessToken, email);
        // Read again at each sign-in, because the folder step may have stored one since the last.
        gameFilesFolder = UserSettings::loadGameFilesFolder();
        if (gameFilesFolder.isEmpty()) {
            // A step that is already open is kept, so a repeated sign-in without a folder does not
            // build a second one over it.
            if (!m_folderStep)
                enterFolderStep(email);
            return;
        }
        qDebug() << logPrefix << "Create PlayWindow step1";
        openPlayWindow(email, sessionToken, gameFilesFolder, result.developer);
        qDebug() << logPrefix << "Create PlayWindow step1 done";
        close();
        deleteLater();
        return;
    }

    if (result.kind == SignInResult::Kind::Network || result.kind == SignInResult::Kind::Proxy) {
        // Nothing is wrong with what the player typed: no red frames, no refusal text.
        showSignInNetworkError(result);
        return;
    }
    m_base.networkErrorLabel->hide();
    // Reached when the service answered and said no, so the fields themselves show the reason.
    m_fields->showRefusal(result);
}

// Only reports the session through signedIn; closing this window is left to the caller. The
// setting below affects nothing here but the log line.
void LoginForm::openPlayWindow(const QString &email, const QString &sessionToken, const QString &folder,
                               bool developer)
{
    // The coordinator opens the play window at this window's place and starts (or, with
    // "notUpdateClient", skips) its synchronisation.
    emit signedIn(Session{email, sessionToken, folder, developer});
    if (SettingsDevMode::instance()->notUpdateClient())
        qDebug() << logPrefix << "DEV not update cient";
    else
        qDebug() << logPrefix << "DEV update cient";
}

// The credentials are cleared before loggedOut is emitted, so a login window opened in answer to
// it finds none to sign in with. The close comes last, and the deletion it triggers is deferred
// until control is back in the event loop, after the step's signal has returned.
void LoginForm::logout()
{
    stopS3Thread(true);
    UserSettings::clearCredentials();
    // The coordinator opens the next login window at this one's place.
    emit loggedOut();
    close();
}

// Any answer but Yes leaves the window and a running update untouched.
void LoginForm::onCloseButtonClicked()
{
    const auto answer = MessageBoxes::question(this, QStringLiteral("Are you sure you want to exit Zentrova Launcher?"),
                                               QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        qDebug() << logPrefix << "onCloseButtonClicked";
        stopS3Thread(false);
        close();
    }
}

// ---- Game folder step --------------------------------------------------------------------------

void LoginForm::enterFolderStep(const QString &email)
{
    m_fields->hideForFolderStep();

    // Only the text changes; the click stays connected to onLoginButtonClicked().
    m_fields->button()->setText(QStringLiteral("CONTINUE"));

    m_folderStep = new GameFolderStep(this, m_fields->button(), m_fields->passwordField(), email, logPrefix);
    connect(m_folderStep, &GameFolderStep::logoutRequested, this, &LoginForm::logout);
}
