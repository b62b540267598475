// The login window: construction and layout of the base screen and the sign-in form, window
// dragging, and the sign-in flow up to the hand-over to the play window.
#include "ui/login/loginform.h"

#include "account/authservice.h"
#include "analytics/gameanalytichandler.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/freespace.h"
#include "platform/scriptrunner.h"
#include "sync/manifestcheck.h"
#include "platform/urlopener.h"
#include "sync/syncresult.h"
#include "sync/syncrun.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customcheckbox.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/customlineedit.h"
#include "ui/widgets/linklabel.h"
#include "ui/widgets/messageboxes.h"
#include "ui/widgets/registrationbutton.h"
#include "ui/widgets/syncfailuretext.h"
#include "ui/widgets/windowframe.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace {

QString image(const char *name)
{
    return Constants::ImagePrefix + QLatin1String(name);
}

} // namespace

LoginForm::LoginForm(bool updating, QWidget *parent)
    : QWidget(parent)
    , updating(updating)
    , logPrefix(QStringLiteral("LoginForm: "))
{
    qDebug() << logPrefix;
    loadFonts();

    m_frame = new WindowFrame(this);
    connect(m_frame, &WindowFrame::closeRequested, this, &LoginForm::onCloseButtonClicked);

    // Built top to bottom; each part places itself from the one above it.
    makeRegistrationRow();
    makeStatusLine();
    if (updating)
        showUpdatingState();
    else
        showBaseState();
    connect(loginBaseButton, &QPushButton::clicked, this, &LoginForm::showLoginFields);
    makeNetworkLine();

    startInitAws();
    setUpLauncherWorker();

    // Top-level windows replace one another (sign-in, logout); a closed one is not needed again.
    setAttribute(Qt::WA_DeleteOnClose);
    show();
}

void LoginForm::loadFonts()
{
    bool fontsLoaded = true;
    for (const char *font : {"Jura-Light.ttf", "GemunuLibre-Light.ttf"}) {
        if (QFontDatabase::addApplicationFont(Constants::FontPrefix + QLatin1String(font)) < 0) {
            qWarning() << "Font " << font << "could not be loaded";
            fontsLoaded = false;
        }
    }
    if (fontsLoaded)
        qDebug() << logPrefix << "Successfully loaded fonts";
}

void LoginForm::makeRegistrationRow()
{
    const int W = width();
    const int H = height();

    registrationButton = new RegistrationButton(this);
    registrationButton->setObjectName(QStringLiteral("registrationButton"));
    registrationButton->setText(QStringLiteral("REGISTRATION"));
    registrationButton->move(W / 2 - registrationButton->width() / 2, 2 * H / 3 + 36);
    connect(registrationButton, &QPushButton::clicked, this, [] {
        UrlOpener::open(QUrl(SettingsDevMode::instance()->siteUrl() + QStringLiteral("/registration/")));
    });
    if (!SettingsDevMode::instance()->registrationVisible())
        registrationButton->hide();

    leftSeparator = new QLabel(this);
    leftSeparator->setObjectName(QStringLiteral("leftSeparator"));
    const QPixmap separator(image("Separator.png"));
    leftSeparator->setPixmap(separator);
    leftSeparator->resize(registrationButton->width() / 2 - 20, separator.height());
    leftSeparator->move(registrationButton->x(),
                        registrationButton->y() + registrationButton->height() + 20);

    orLabel = new CustomLabel(QStringLiteral("or"), Constants::ColorBlue, Constants::FontHeadings, 12, this);
    orLabel->setObjectName(QStringLiteral("orLabel"));
    orLabel->setAlignment(Qt::AlignCenter);
    orLabel->resize(30, 12);
    orLabel->move(leftSeparator->x() + leftSeparator->width() + 5,
                  registrationButton->y() + registrationButton->height() + 16);

    rightSeparator = new QLabel(this);
    rightSeparator->setObjectName(QStringLiteral("rightSeparator"));
    rightSeparator->setPixmap(separator);
    rightSeparator->resize(leftSeparator->size());
    rightSeparator->move(orLabel->x() + orLabel->width() + 5, leftSeparator->y());
}

void LoginForm::makeStatusLine()
{
    loginBaseButton = new CustomButton(image("Btn_Unavaliable.png"), image("Btn_Hover.png"), QSize(328, 48), this);
    loginBaseButton->setObjectName(QStringLiteral("loginBaseButton"));
    loginBaseButton->setText(QStringLiteral("LOG IN"));
    loginBaseButton->setEnabled(false);
    loginBaseButton->setTextColor(Constants::ColorGrey);
    loginBaseButton->move(registrationButton->x(), leftSeparator->y() + leftSeparator->height() + 20);
    loginBaseButton->hide();

    updatingLabel = new CustomLabel(QStringLiteral("Updating..."), Constants::ColorBlue, Constants::FontBody, 12, this);
    updatingLabel->setObjectName(QStringLiteral("updatingLabel"));
    updatingLabel->setAlignment(Qt::AlignRight);
    updatingLabel->setFixedWidth(loginBaseButton->width() / 2);
    updatingLabel->move(loginBaseButton->x() + 20, loginBaseButton->y() + loginBaseButton->height() + 16);
    updatingLabel->hide();

    animationLabel = new QLabel(this);
    animationLabel->setObjectName(QStringLiteral("animationLabel"));
    progressMovie = std::make_unique<QMovie>(image("Progress_Animation.gif"), QByteArray());
    if (!progressMovie->isValid())
        qWarning() << "Progress animation is not valid";
    animationLabel->setMovie(progressMovie.get());
    animationLabel->resize(18, 18);
    animationLabel->move(updatingLabel->x() + 64, updatingLabel->y());
    animationLabel->hide();

    progressLabel = new CustomLabel(QStringLiteral("0%"), QStringLiteral("white"), Constants::FontHeadings, 16, this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setAlignment(Qt::AlignLeft);
    progressLabel->setFixedWidth(loginBaseButton->width() / 2);
    progressLabel->move(updatingLabel->x() + updatingLabel->width() + 10, updatingLabel->y() - 6);
    progressLabel->hide();
}

void LoginForm::showUpdatingState()
{
    loginBaseButton->show();
    updatingLabel->show();
    animationLabel->show();
    progressLabel->show();
    progressMovie->start();
}

void LoginForm::showBaseState()
{
    // The disabled button stays behind, hidden; the enabled one takes its place.
    const QPoint place = loginBaseButton->pos();
    loginBaseButton->setObjectName(QStringLiteral("updatingLoginBaseButton"));
    loginBaseButton = new CustomButton(image("Btn_Default.png"), image("Btn_Hover.png"), QSize(328, 48), this);
    loginBaseButton->setObjectName(QStringLiteral("loginBaseButton"));
    loginBaseButton->setText(QStringLiteral("LOG IN"));
    loginBaseButton->setEnabled(true);
    loginBaseButton->move(place);
    progressLabel->hide();
    updatingLabel->hide();
    animationLabel->hide();
}

void LoginForm::makeNetworkLine()
{
    networkErrorLabel = new CustomLabel(QStringLiteral("No internet connection"), Constants::ColorRed,
                                        Constants::FontBody, 16, this);
    networkErrorLabel->setObjectName(QStringLiteral("networkErrorLabel"));
    networkErrorLabel->setAlignment(Qt::AlignCenter);
    networkErrorLabel->setFixedWidth(300);
    // Above the footer line of the background art (which the layout's rule would put it on).
    networkErrorLabel->move(loginBaseButton->x() + 16, progressLabel->y() + 25);
    networkErrorLabel->hide();
}

LoginForm::~LoginForm()
{
    qDebug() << logPrefix << "try delete ";
    delete emailEdit;
    delete passwordEdit;
    delete rememberCheckBox;
    emailEdit = nullptr;
    passwordEdit = nullptr;
    rememberCheckBox = nullptr;
    stopS3Thread(false);
    qDebug() << logPrefix << "delete ";
    // A sign-in still running on the pool ends at once and releases the service there.
    if (authService)
        authService->cancel();
    authService.reset();
    // The cancelled request returns at once; nothing the window started outlives it.
    m_tasks.waitForDone();
}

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

void LoginForm::showLoginFields()
{
    qDebug() << logPrefix << "loginBase clicked";
    registrationButton->hide();
    leftSeparator->hide();
    rightSeparator->hide();
    orLabel->hide();
    progressLabel->hide();
    updatingLabel->hide();
    animationLabel->hide();
    loginBaseButton->hide();

    const int W = width();
    const int H = height();

    emailEdit = new CustomLineEdit(this);
    emailEdit->setObjectName(QStringLiteral("emailEdit"));
    emailEdit->setPlaceholderText(QStringLiteral("Email"));
    emailEdit->move(W / 2 - emailEdit->width() / 2, 2 * H / 3);
    emailEdit->show();

    passwordEdit = new CustomLineEdit(this);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setPlaceholderText(QStringLiteral("Password"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->move(W / 2 - passwordEdit->width() / 2, emailEdit->y() + emailEdit->height() + 10);
    passwordEdit->show();

    eyeButton = new CustomButton(image("Icon_Eye_Off.png"), image("Icon_Eye_Off.png"), QSize(21, 13), this);
    eyeButton->setObjectName(QStringLiteral("eyeButton"));
    eyeButton->move(passwordEdit->x() + passwordEdit->width() + 10,
                    passwordEdit->y() + passwordEdit->height() / 2 - eyeButton->height() / 2);
    eyeButton->show();

    rememberCheckBox = new CustomCheckBox(image("Icon_Check_Frame.png"), image("Icon_Confirm.png"), this);
    rememberCheckBox->setObjectName(QStringLiteral("rememberCheckBox"));
    rememberCheckBox->setText(QStringLiteral("Remember me"));
    rememberCheckBox->setFixedWidth(passwordEdit->width());
    rememberCheckBox->move(passwordEdit->x() + 16, passwordEdit->y() + passwordEdit->height() + 7);
    rememberCheckBox->show();

    loginButton = new CustomButton(image("Btn_Default.png"), image("Btn_Hover.png"), QSize(328, 48), this);
    loginButton->setObjectName(QStringLiteral("loginButton"));
    loginButton->setText(QStringLiteral("LOG IN"));
    loginButton->move(passwordEdit->x() + passwordEdit->width() / 2 - loginButton->width() / 2,
                      passwordEdit->y() + passwordEdit->height() + 50);
    loginButton->show();

    const QString site = SettingsDevMode::instance()->siteUrl();
    forgotLink = new LinkLabel(QStringLiteral("Forgot your password? CLICK HERE"), site + QStringLiteral("/login/#forgot"),
                               this);
    forgotLink->setObjectName(QStringLiteral("forgotLink"));
    forgotLink->adjustSize();
    forgotLink->move(loginButton->x(), loginButton->y() + loginButton->height() + 6);
    forgotLink->show();

    registrationLink = new LinkLabel(QStringLiteral("Registration"), site + QStringLiteral("/registration/"), this);
    registrationLink->setObjectName(QStringLiteral("registrationLink"));
    registrationLink->adjustSize();
    registrationLink->move(W / 2 - registrationLink->width() / 2 + 16, H - registrationLink->height());
    registrationLink->setVisible(SettingsDevMode::instance()->registrationVisible());

    connect(loginButton, &QPushButton::clicked, this, &LoginForm::onLoginButtonClicked);
    // Enter in the password field signs in, as it does in every other sign-in form.
    connect(passwordEdit, &QLineEdit::returnPressed, this, &LoginForm::onLoginButtonClicked);
    connect(eyeButton, &QPushButton::clicked, this, [this] {
        if (passwordEdit->echoMode() == QLineEdit::Password) {
            passwordEdit->setEchoMode(QLineEdit::Normal);
            eyeButton->setImages(image("Icon_Eye_On.png"), image("Icon_Eye_On.png"));
        } else {
            passwordEdit->setEchoMode(QLineEdit::Password);
            eyeButton->setImages(image("Icon_Eye_Off.png"), image("Icon_Eye_Off.png"));
        }
    });
}

// ---- Self-update -------------------------------------------------------------------------------

namespace {

LoginForm::FreeSpaceQuery &freeSpaceQuery()
{
    static LoginForm::FreeSpaceQuery query;
    return query;
}

LoginForm::DirectoryChooser &directoryChooser()
{
    static LoginForm::DirectoryChooser chooser;
    return chooser;
}

} // namespace

void LoginForm::setFreeSpaceQueryForTesting(FreeSpaceQuery query)
{
    freeSpaceQuery() = std::move(query);
}

void LoginForm::setDirectoryChooserForTesting(DirectoryChooser chooser)
{
    directoryChooser() = std::move(chooser);
}

void LoginForm::setUpLauncherWorker()
{
    SyncRun::Options options;
    options.bucket = SettingsDevMode::instance()->bucketLauncher();
    options.localRoot = QStringLiteral(".");
    options.downloadRoot = Constants::UpdateStagingFolder;
    options.hashesName = QStringLiteral("launcherHashes");
    options.checkMaintenance = false;
    m_run = new SyncRun(credentials, configuration, options, this);

    connect(m_run, &SyncRun::downloadFinished, this, &LoginForm::updateFinished);
    connect(m_run, &SyncRun::errorDownloadFile, this, [this](const QString &error) { m_runError = error; });
    connect(m_run, &SyncRun::finished, this, &LoginForm::launcherRunFinished);
    if (updating) {
        connect(m_run, &SyncRun::downloadedFilesCountUpdated, this, &LoginForm::updateProgress);
        connect(m_run, &SyncRun::downloadFinished, this, &LoginForm::downloadFinished);
        connect(m_run, &SyncRun::showNetworkError, this, &LoginForm::showNetworkError);
        connect(m_run, &SyncRun::hideNetworkError, this, &LoginForm::hideNetworkError);
    }
}

void LoginForm::launcherRunFinished(const SyncResult &result)
{
    qDebug() << logPrefix << "launcher run ended:" << result.describe();
    if (result.kind != SyncResult::Kind::Failed)
        return;
    if (result.failure == SyncResult::Failure::ManifestUnavailable
        || result.failure == SyncResult::Failure::ManifestInvalid
        || result.failure == SyncResult::Failure::ManifestUntrusted) {
        // The installed launcher still works: say briefly that the check could not run and go on
        // to the sign-in, without claiming that the launcher is up to date.
        progressLabel->hide();
        animationLabel->hide();
        networkErrorLabel->hide();
        updatingLabel->setFixedWidth(loginBaseButton->width());
        updatingLabel->setText(SyncFailureText::checkNotRun());
        updatingLabel->setAlignment(Qt::AlignCenter);
        updatingLabel->move(loginBaseButton->x(), loginBaseButton->y() + loginBaseButton->height() + 5);
        updatingLabel->show();
        updateFinished(false);
        return;
    }
    m_failure = result;
    errorDownloadFile(m_runError);
}

void LoginForm::startUpdateLauncher()
{
    qDebug() << logPrefix << "startUpdateLauncher";
    if (SettingsDevMode::instance()->notUpdate()) {
        qDebug() << logPrefix << "not update launcher";
        updateFinished(false);
        return;
    }
    qDebug() << logPrefix << "update launcher";
    if (m_run)
        m_run->start();
}

QString LoginForm::progressText(quint64 newCount, quint64 total)
{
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
    progressLabel->setText(text);
    progressLabel->repaint();
}

void LoginForm::updateFinished(bool restart)
{
    qDebug() << logPrefix << "updateFinished start" << restart;
    if (restart && updating) {
        qDebug() << logPrefix << "updateFinished start update process" << restart;
        const QString script = Constants::UpdateScript;
        qDebug() << logPrefix << qPrintable(QStringLiteral("Start ") + script);
        // The staged script always replaces one left behind by an earlier update: otherwise the
        // older script would run and a changed script would never take effect.
        const QString staged = Constants::UpdateStagingFolder + QStringLiteral("/") + script;
        if (QFile::exists(staged)) {
            QFile::remove(script);
            QFile::copy(staged, script);
        }
        // Only the script the verified launcher manifest lists runs, checked as it now lies where
        // it is run from (a few hundred bytes: read here).
        QString why;
        if (!ManifestCheck::fileMatchesManifest(SettingsDevMode::instance()->bucketLauncher(),
                                                Constants::UpdateStagingFolder, QStringLiteral("launcherHashes"),
                                                script, &why, script)) {
            qCritical() << logPrefix << "update script refused:" << why;
            QFile::remove(script);
            updating = false;
            updateFinished(false);
            return;
        }
        ScriptRunner::startDetached(script, QDir::currentPath());
        emit restartForUpdate();
        qDebug() << logPrefix << "And here we will restart our app...";
        return;
    }
    loginBaseButton->setText(QStringLiteral("LOG IN"));
    loginBaseButton->setTextColor(QStringLiteral("rgba(19, 23, 26, 1);"));
    loginBaseButton->setEnabled(true);
    loginBaseButton->setImages(image("Btn_Default.png"), image("Btn_Hover.png"));
    emit updateDone();
}

void LoginForm::downloadFinished()
{
    qDebug() << logPrefix << "downloadFinished";
    progressLabel->hide();
    animationLabel->hide();
    networkErrorLabel->hide();
    updatingLabel->setFixedWidth(loginBaseButton->width());
    updatingLabel->setText(QStringLiteral("\u2714 Updating complete"));
    updatingLabel->setAlignment(Qt::AlignCenter);
    updatingLabel->move(loginBaseButton->x(), loginBaseButton->y() + loginBaseButton->height() + 5);
    qDebug() << logPrefix << "downloadFinished done";
}

void LoginForm::showNetworkError()
{
    qDebug() << logPrefix << "Show network error";
    if (m_run && !m_run->lastError().isEmpty())
        return;
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + networkErrorLabel->text());
    networkErrorLabel->show();
}

void LoginForm::hideNetworkError()
{
    qDebug() << logPrefix << "Hide network error";
    networkErrorLabel->hide();
}

void LoginForm::errorDownloadFile(QString error)
{
    qDebug() << logPrefix << "errorDownloadFile error" << error;
    QString text = error;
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
    m_run->setParent(nullptr);
    connect(m_run, &SyncRun::finished, m_run, &QObject::deleteLater);
    m_run = nullptr;
}

// ---- Sign-in -----------------------------------------------------------------------------------

bool LoginForm::checkGameFilesFolder(const QString &path)
{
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

void LoginForm::startReadCredentials()
{
    qDebug() << logPrefix << "startReadCredentials";
    const auto [email, digest] = UserSettings::loadCredentials();
    const QString folder = UserSettings::loadGameFilesFolder();
    const bool folderOk = checkGameFilesFolder(folder);

    if (email.isEmpty() || digest.isEmpty()) {
        qDebug() << logPrefix << "startReadCredentials done";
        return;
    }
    runSignIn(email, digest, true, [this, email, folder, folderOk](const SignInResult &result) {
        if (!result.succeeded()) {
            // A remembered sign-in that is refused shows nothing; one that met no network says so.
            if (result.kind == SignInResult::Kind::Network)
                showSignInNetworkError();
            qDebug() << logPrefix << "startReadCredentials done";
            return;
        }
        const QString sessionToken = authService->makeSessionToken(result.accessToken, email);
        qDebug() << logPrefix << "gameFilesFolder" << folder;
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
        UserSettings::saveGameFolder(QString());
    });
}

void LoginForm::runSignIn(const QString &email, const QString &password, bool passwordHashed,
                          std::function<void(const SignInResult &)> done)
{
    setSignInBusy(true);
    // The service goes with the request: a window closed meanwhile cancels it, and the pool thread
    // releases the service when the aborted request returns.
    std::shared_ptr<AuthService> service = authService;
    auto *watcher = new QFutureWatcher<SignInResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
        const SignInResult result = watcher->result();
        watcher->deleteLater();
        setSignInBusy(false);
        done(result);
    });
    watcher->setFuture(QtConcurrent::run(
        &m_tasks,
        [service, email, password, passwordHashed] { return service->signIn(email, password, passwordHashed); }));
}

void LoginForm::setSignInBusy(bool busy)
{
    m_signInBusy = busy;
    CustomButton *button = (loginButton && loginButton->isVisible()) ? loginButton : loginBaseButton;
    if (busy) {
        networkErrorLabel->hide();
        m_buttonWasEnabled = button->isEnabled();
        button->setEnabled(false);
        if (emailEdit)
            emailEdit->setReadOnly(true);
        if (passwordEdit)
            passwordEdit->setReadOnly(true);
        // The spinner turns beside the button that started the request.
        animationLabel->move(button->x() + button->width() + 12, button->y() + (button->height() - 18) / 2);
        animationLabel->show();
        progressMovie->start();
    } else {
        button->setEnabled(m_buttonWasEnabled);
        if (emailEdit)
            emailEdit->setReadOnly(false);
        if (passwordEdit)
            passwordEdit->setReadOnly(false);
        animationLabel->hide();
        progressMovie->stop();
    }
}

bool LoginForm::isSignInBusy() const
{
    return m_signInBusy;
}

void LoginForm::showSignInNetworkError()
{
    if (loginErrorLabel)
        loginErrorLabel->hide();
    if (earlyAccessLabel)
        earlyAccessLabel->hide();
    networkErrorLabel->show();
    networkErrorLabel->raise();
}

void LoginForm::onLoginButtonClicked()
{
    if (m_signInBusy || !loginButton->isEnabled())
        return;
    qDebug() << logPrefix << "onLoginButtonClicked";
    const QString email = emailEdit->text();
    const QString password = passwordEdit->text();
    runSignIn(email, password, false, [this, email, password](const SignInResult &result) {
        signInFinished(email, password, result);
    });
}

void LoginForm::signInFinished(const QString &email, const QString &password, const SignInResult &result)
{
    if (result.succeeded()) {
        networkErrorLabel->hide();
        if (rememberCheckBox->isChecked())
            UserSettings::saveCredentials(email, authService->hashPassword(password));
        const QString sessionToken = authService->makeSessionToken(result.accessToken, email);
        gameFilesFolder = UserSettings::loadGameFilesFolder();
        if (gameFilesFolder.isEmpty()) {
            if (!gameFolderEdit)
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

    if (result.kind == SignInResult::Kind::Network) {
        // Nothing is wrong with what the player typed: no red frames, no refusal text.
        showSignInNetworkError();
        return;
    }
    networkErrorLabel->hide();
    emailEdit->setFrameImage(image("Input_Error.png"));
    passwordEdit->setFrameImage(image("Input_Error.png"));
    if (result.kind != SignInResult::Kind::NoEarlyAccess) {
        if (earlyAccessLabel)
            earlyAccessLabel->hide();
        if (!loginErrorLabel) {
            loginErrorLabel = new QLabel(this);
            loginErrorLabel->setObjectName(QStringLiteral("loginErrorLabel"));
        }
        loginErrorLabel->setText(result.errorText);
        loginErrorLabel->setStyleSheet(QStringLiteral("QLabel {color: red;}"));
        loginErrorLabel->setAlignment(Qt::AlignLeft);
        // Sized to each new text: a longer message must not be cut to the first one's size.
        loginErrorLabel->adjustSize();
        loginErrorLabel->move(forgotLink->x(), forgotLink->y() + 16);
        loginErrorLabel->show();
        return;
    }

    if (!earlyAccessLabel) {
        earlyAccessLabel = new QLabel(this);
        earlyAccessLabel->setObjectName(QStringLiteral("earlyAccessLabel"));
    }
    if (loginErrorLabel)
        loginErrorLabel->hide();
    earlyAccessLabel->setStyleSheet(QStringLiteral(
        "color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);border-width: 2px;"
        "border-style: solid;border-color: rgba(254, 70, 70, 1);"));
    const QString text = QStringLiteral("Free access to the game will be open later")
        + QStringLiteral("\nPlease wait for the announcement");
    earlyAccessLabel->setText(text);
    earlyAccessLabel->setMargin(5);
    QFont font;
    font.setFamilies(QStringList{Constants::FontBody});
    font.setPointSize(24);
    earlyAccessLabel->setFont(font);
    earlyAccessLabel->setAlignment(Qt::AlignCenter);
    earlyAccessLabel->adjustSize();
    const int w = earlyAccessLabel->fontMetrics().boundingRect(text).width();
    earlyAccessLabel->move(width() / 2 - w / 4 - 40, height() / 7);
    earlyAccessLabel->show();
}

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

void LoginForm::logout()
{
    stopS3Thread(true);
    UserSettings::clearCredentials();
    // The coordinator opens the next login window at this one's place.
    emit loggedOut();
    close();
}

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
    emailEdit->hide();
    passwordEdit->hide();
    rememberCheckBox->hide();
    eyeButton->hide();
    registrationLink->hide();
    forgotLink->hide();
    if (loginErrorLabel)
        loginErrorLabel->hide();
    if (earlyAccessLabel)
        earlyAccessLabel->hide();

    loginButton->setText(QStringLiteral("CONTINUE"));

    const QString proposed = SettingsDevMode::instance()->gameFolderDef();

    gameFolderEdit = new CustomLineEdit(this);
    gameFolderEdit->setObjectName(QStringLiteral("gameFolderEdit"));
    gameFolderEdit->setFixedWidth(300);
    gameFolderEdit->move(passwordEdit->x() * 3 / 4, passwordEdit->y());
    gameFolderEdit->setPlaceholderText(proposed);
    gameFolderEdit->setText(proposed);
    gameFolderEdit->setReadOnly(true);
    gameFolderEdit->show();

    auto *chooseLabel = new CustomLabel(QStringLiteral("Choose directory"), Constants::ColorWhite,
                                        Constants::FontBody, 12, this);
    chooseLabel->setObjectName(QStringLiteral("chooseDirectoryLabel"));
    chooseLabel->setFixedWidth(150);
    chooseLabel->move(width() / 2 - chooseLabel->width() / 2, gameFolderEdit->y() - 20);
    chooseLabel->show();

    changeFolderButton = new CustomButton(image("BtnSmall_Default.png"), image("BtnSmall_Hover.png"),
                                          QSize(248, gameFolderEdit->height()), this);
    changeFolderButton->setObjectName(QStringLiteral("changeFolderButton"));
    changeFolderButton->setText(QStringLiteral("CHANGE"));
    changeFolderButton->move(gameFolderEdit->x() + gameFolderEdit->width() - 20, gameFolderEdit->y());
    connect(changeFolderButton, &QPushButton::clicked, this, &LoginForm::onGameFolderEditClicked);
    changeFolderButton->show();

    freeSpaceSizeLabel = new CustomLabel(QStringLiteral("8 GB "), QStringLiteral("white"), Constants::FontHeadings, 16, this);
    freeSpaceSizeLabel->setObjectName(QStringLiteral("freeSpaceSizeLabel"));
    freeSpaceSizeLabel->adjustSize();
    freeSpaceSizeLabel->move(loginButton->x() + 24, changeFolderButton->y() + 50);
    freeSpaceSizeLabel->show();

    freeSpaceTextLabel = new CustomLabel(QStringLiteral("free space required for installation"), Constants::ColorBlue,
                                         Constants::FontBody, 12, this);
    freeSpaceTextLabel->setObjectName(QStringLiteral("freeSpaceTextLabel"));
    freeSpaceTextLabel->adjustSize();
    freeSpaceTextLabel->move(freeSpaceSizeLabel->x() + 40, freeSpaceSizeLabel->y());
    freeSpaceTextLabel->show();

    // Stored only once it has passed its checks: a refused folder must not be taken at the next start.
    if (checkFolder(proposed))
        UserSettings::saveGameFolder(proposed);

    userNameLabel = new QLabel(email + QStringLiteral(" "), this);
    userNameLabel->setObjectName(QStringLiteral("userNameLabel"));
    userNameLabel->setStyleSheet(
        QStringLiteral("QLabel {color:rgba(73, 113, 137, 1);font: Gemunu Libre Light;font-size: 12pt;}"));
    const QRect textSize = userNameLabel->fontMetrics().boundingRect(userNameLabel->text());
    userNameLabel->move(width() / 2 - textSize.width() / 2 - 54, height() - textSize.height() - 16);
    userNameLabel->adjustSize();
    userNameLabel->show();

    logoutButton = new QPushButton(QStringLiteral("Log out"), this);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setFlat(true);
    logoutButton->setStyleSheet(Constants::LinkButtonStyle);
    logoutButton->adjustSize();
    logoutButton->move(userNameLabel->x() + userNameLabel->width(), userNameLabel->y());
    connect(logoutButton, &QPushButton::clicked, this, &LoginForm::logout);
    logoutButton->show();
}

void LoginForm::onGameFolderEditClicked()
{
    const QString caption = tr("Choose Directory");
    const QString start = chooserStart(SettingsDevMode::instance()->gameFolderDef());
    const QString chosen = directoryChooser()
        ? directoryChooser()(this, caption, start)
        : QFileDialog::getExistingDirectory(this, caption, start,
                                            QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (chosen.isEmpty())
        return;
    gameFolderEdit->setText(chosen);
    if (checkFolder(chosen))
        UserSettings::saveGameFolder(chosen);
}

QString LoginForm::chooserStart(const QString &proposed) const
{
    // A folder that does not exist yet would make the chooser fall back to the working folder, which
    // is the launcher's own and the one folder this step refuses: start at the nearest existing
    // parent instead, and never in the launcher's folder.
    const QString launcherFolder = QDir::cleanPath(QDir::currentPath());
    QString candidate = QDir::cleanPath(QDir(proposed).absolutePath());
    while (!candidate.isEmpty()) {
        if (QFileInfo(candidate).isDir() && candidate != launcherFolder)
            return candidate;
        const QString parent = QFileInfo(candidate).path();
        if (parent == candidate)
            break;
        candidate = parent;
    }
    return QDir::homePath();
}

bool LoginForm::checkFolder(const QString &path)
{
    QString root = QDir::rootPath();
    if (path.size() < 3) {
        qWarning() << "gameFilesFolder format is not supported. Check " << root;
    } else {
#ifdef Q_OS_WIN
        root = path.left(3);
#else
        // No drive letters here: the folder itself (or its nearest existing parent) names the volume.
        root = path;
#endif
    }
    qDebug() << logPrefix << "Check folder:" << path;

    if (!checkGameFilesFolder(path)) {
        failFolderCheck(QStringLiteral("  Launcher path same as client path."), path);
        return false;
    }

    const qint64 available = freeSpaceQuery() ? freeSpaceQuery()(root) : FreeSpace::bytesAvailable(root);
    const qint64 gb = available > 0 ? available / 1000000000 : 0;
    qDebug() << logPrefix << "avaliableSpace= " << gb << " on " << root;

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

void LoginForm::failFolderCheck(const QString &message, const QString &path)
{
    loginButton->setEnabled(false);
    loginButton->setTextColor(Constants::ColorGrey);
    loginButton->setImages(image("Btn_Unavaliable.png"), image("Btn_Hover.png"));
    freeSpaceTextLabel->hide();
    freeSpaceSizeLabel->hide();
    if (!folderErrorLabel) {
        folderErrorLabel = new CustomLabel(message, Constants::ColorRed, Constants::FontHeadings, 16, this);
        folderErrorLabel->setObjectName(QStringLiteral("folderErrorLabel"));
        folderErrorLabel->move(loginButton->x() + 15, changeFolderButton->y() + 35);
    }
    folderErrorLabel->setText(message);
    folderErrorLabel->adjustSize();
    folderErrorLabel->show();
    gameFolderEdit->setFrameImage(image("Input_Error.png"));
    qDebug() << logPrefix << "Check folder failde:" << path;
}
