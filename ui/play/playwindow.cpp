// The play window: the synchronisation run and what it shows, Fix client, the version line, the
// client start and the way back to the login window; the screen and the work off the window's
// thread are classes of their own.
#include "ui/play/playwindow.h"

#include "analytics/gameanalytichandler.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/appdatafolder.h"
#include "platform/startedprocesses.h"
#include "sync/folder/installedcopy.h"
#include "sync/run/s3downloader.h"
#include "sync/run/syncrun.h"
#include "ui/play/clientrepair.h"
#include "ui/play/clientstart.h"
#include "ui/play/clientversiontext.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/messageboxes.h"
#include "ui/widgets/syncfailuretext.h"
#include "ui/widgets/windowframe.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <limits>

namespace {

constexpr int WindowHeight = 924;

const QString ClientExecutable = QStringLiteral("KorvathClient.exe");
const QString ClientHashesName = QStringLiteral("clientHashes");
const QString ColorWhiteText = QStringLiteral("white");
const QString ColorReadyText = QStringLiteral("rgba(19, 23, 26, 1);");
// The longest a version read or a maintenance check may take, all retries included.
constexpr std::chrono::milliseconds CheckTimeLimit{10000};

qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString image(const QString &name)
{
    return Constants::ImagePrefix + name;
}

} // namespace

PlayWindow::PlayWindow(Aws::Client::ClientConfiguration *configuration,
                       Aws::Auth::AWSCredentials *credentials, const QString &userName,
                       const QString &sessionToken, const QString &gameFolder, bool developer,
                       QWidget *parent)
    : QWidget(parent)
    , m_configuration(*configuration)
    , m_credentials(*credentials)
    , userName(userName)
    , sessionToken(sessionToken)
{
    SettingsDevMode *settings = SettingsDevMode::instance();

    qDebug() << m_logPrefix << "step1";
    if (developer)
        qDebug() << m_logPrefix << "user is developer";
    else
        qDebug() << m_logPrefix << "user not developer";

    // Nobody else holds the window: closing it after a client start releases it and its run.
    setAttribute(Qt::WA_DeleteOnClose);
    qDebug() << m_logPrefix << "step1";

    m_frame = new WindowFrame(this);
    connect(m_frame, &WindowFrame::closeRequested, this, &PlayWindow::onCloseButtonClicked);
    CustomButton *minimizeButton = m_frame->minimizeButton();
    qDebug() << m_logPrefix << "step2";

    m_screen.build(this, m_frame->artLabel(), userName, WaitingText, m_logPrefix);
    connect(m_screen.playButton, &QPushButton::clicked, this, &PlayWindow::launchClient);
    connect(m_screen.fixClientButton, &QPushButton::clicked, this, &PlayWindow::fixClient);
    connect(m_screen.logoutButton, &QPushButton::clicked, this, &PlayWindow::logout);

    CustomLabel *versionLabel = m_frame->versionLabel();
    qDebug() << m_logPrefix << "Play window s3Downloader create";

    clientDir.setPath(QDir::cleanPath(QDir::cleanPath(gameFolder) + QDir::separator() + QStringLiteral("Zentrova")));

    clientVersionLabel = new CustomLabel(ClientVersionText::undefined(), Constants::ColorLink, Constants::FontHeadings, 14, this);
    clientVersionLabel->setObjectName(QStringLiteral("clientVersionLabel"));
    clientVersionLabel->move(minimizeButton->x() - clientVersionLabel->width() - 16,
                             WindowHeight - clientVersionLabel->height() - versionLabel->height());
    if (settings->showVersionClient())
        qDebug() << m_logPrefix << "Show version client";
    else
        clientVersionLabel->hide();

    m_checkOptions.bucket = settings->bucketClient();
    m_checkOptions.localRoot = clientDir.path();
    m_checkOptions.downloadRoot = clientDir.path();
    m_checkOptions.hashesName = ClientHashesName;
    m_checkOptions.checkMaintenance = !developer;
    setClientVersion();

    m_run = new SyncRun(m_credentials, m_configuration, m_checkOptions, this);
    qDebug() << m_logPrefix << "Play window s3Downloader created";

    connect(m_run, &SyncRun::downloadStarted, this, &PlayWindow::downloadStarted);
    connect(m_run, &SyncRun::downloadFinished, this, &PlayWindow::downloadFinished);
    connect(m_run, &SyncRun::downloadedFilesCountUpdated, this, &PlayWindow::updateProgress);
    connect(m_run, &SyncRun::downloadVersionFile, this, [this] {
        qDebug() << m_logPrefix << "Play window downloadVersionFile";
        setClientVersion();
    });
    connect(m_run, &SyncRun::showNetworkError, this, &PlayWindow::showNetworkError);
    connect(m_run, &SyncRun::hideNetworkError, this, &PlayWindow::hideNetworkError);
    connect(m_run, &SyncRun::waitingForServer, this, &PlayWindow::showWaitingForServer);
    // The text is kept until the run's typed result says what kind of failure it was.
    connect(m_run, &SyncRun::errorDownloadFile, this, [this](const QString &error) { m_runError = error; });
    connect(m_run, &SyncRun::errorMaintance, this, &PlayWindow::errorMaintance);
    connect(m_run, &SyncRun::workFinished, this, [this] { m_runActive = false; });
    connect(m_run, &SyncRun::finished, this, &PlayWindow::runFinished);

    qDebug() << m_logPrefix << "done";
}

PlayWindow::~PlayWindow()
{
    stopS3Thread(false);
    // Checks still on the pool give up at once; their results have nobody to go to. The window
    // then waits for them (an abandoned request returns at once), so nothing it started outlives it.
    m_checksAbandoned->store(true);
    m_tasks.waitForDone();
}

void PlayWindow::startS3Downloader()
{
    qDebug() << m_logPrefix << "s3Downloader start";
    if (m_run && !m_runActive && gameStillRunning(QStringLiteral("Close the game, then sign in again to update it.")))
        return;
    if (m_run && !m_runActive) {
        m_runActive = true;
        m_run->start();
    }
}

SyncRun *PlayWindow::syncRun() const
{
    return m_run;
}

bool PlayWindow::isSynchronising() const
{
    return m_runActive;
}

bool PlayWindow::isBusy() const
{
    return m_busyChecks > 0;
}

QString PlayWindow::progressText(quint64 newCount, quint64 total)
{
    if (total == 0)
        return QStringLiteral("0%");
    const float scaled = static_cast<float>(newCount) / static_cast<float>(total) * 10000.0f;
    // A count past the total must not overflow the conversion; the display tops out anyway.
    const float limit = static_cast<float>(std::numeric_limits<int>::max() / 2);
    const int hundredths = static_cast<int>(scaled < limit ? scaled : limit);
    return QString::number(hundredths / 100.0, 'g', 6) + QLatin1Char('%');
}

void PlayWindow::updateProgress(quint64 newCount, quint64 total)
{
    qDebug() << m_logPrefix << "Play window downloadedFilesCountUpdated";
    const QString text = progressText(newCount, total);
    qDebug() << m_logPrefix << "CALC_ CNT=" << newCount << " TOTAL=" << total << " " << text;
    m_screen.progressLabel->setText(text);
    m_screen.progressLabel->repaint();

    if (!m_rateClock.isValid())
        m_rateClock.start();
    m_rate.add(m_rateClock.elapsed(), newCount, total);
    if (total > 0 && !m_screen.progressLabel->isHidden()) {
        m_screen.transferLabel->setText(m_rate.summary());
        m_screen.transferLabel->show();
    }
}

void PlayWindow::downloadStarted()
{
    GameAnalyticHandler::instance()->sendEvent(QStringLiteral("UserFlow:Launcher:GameDownloadStarted"));
}

void PlayWindow::downloadFinished(bool res)
{
    qDebug() << m_logPrefix << "downloadFinished result: " << res;
    if (res)
        GameAnalyticHandler::instance()->sendEvent(QStringLiteral("UserFlow:Launcher:GameDownloadFinished"));

    m_screen.updatingLabel->hide();
    m_screen.playButton->setTextColor(ColorWhiteText);
    m_screen.fixClientButton->setTextColor(ColorWhiteText);
    showStatusEnd(QStringLiteral("✔ Installation completed"), false);
    qDebug() << m_logPrefix << "Update completed";
    offerClient();
}

void PlayWindow::showStatusEnd(const QString &text, bool visible)
{
    m_screen.progressLabel->hide();
    m_screen.transferLabel->hide();
    m_screen.waitingLabel->hide();
    m_screen.animationLabel->hide();
    m_screen.progressMovie->stop();

    m_screen.updatingLabel->setFixedWidth(m_screen.playButton->width());
    m_screen.updatingLabel->setText(text);
    m_screen.updatingLabel->setAlignment(Qt::AlignCenter);
    m_screen.updatingLabel->move(m_screen.fixClientButton->x() - 16, m_screen.fixClientButton->y() + m_screen.fixClientButton->height() + 5);
    m_screen.updatingLabel->setVisible(visible);
}

void PlayWindow::setButtonReady(CustomButton *button, bool ready)
{
    button->setEnabled(ready);
    // An enabled button must look enabled at a glance, not keep the striped "unavailable" picture.
    if (ready) {
        button->setTextColor(ColorReadyText);
        button->setImages(image(QStringLiteral("Btn_Default.png")), image(QStringLiteral("Btn_Hover.png")));
    } else {
        button->setImages(image(QStringLiteral("Btn_Unavaliable.png")), image(QStringLiteral("Btn_Hover.png")));
    }
}

void PlayWindow::offerClient()
{
    const QString path = clientDir.path() + QLatin1Char('/') + ClientExecutable;
    setClientVersion();
    if (QFileInfo::exists(path)) {
        setButtonReady(m_screen.playButton, !m_maintenance);
        setButtonReady(m_screen.fixClientButton, true);
    } else {
        qCritical() << "Client file not exist: " << path;
        const auto answer = MessageBoxes::question(this,
                                                   QStringLiteral("Client file not exist: ") + path + QLatin1Char('\n')
                                                       + QStringLiteral("Check folder or run update client option"),
                                                   QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            qCritical() << "Client file not exist confirm: " << path;
        setButtonReady(m_screen.playButton, false);
        setButtonReady(m_screen.fixClientButton, false);
    }
    update();
}

void PlayWindow::runFinished(const SyncResult &result)
{
    m_runActive = false;
    qDebug() << m_logPrefix << "run ended:" << result.describe();
    if (result.kind != SyncResult::Kind::Failed) {
        if (!m_runError.isEmpty())
            qDebug() << m_logPrefix << "run reported an error but ended" << m_runError;
        return;
    }
    if (result.failure == SyncResult::Failure::ManifestUnavailable
        || result.failure == SyncResult::Failure::ManifestInvalid
        || result.failure == SyncResult::Failure::ManifestUntrusted
        || result.failure == SyncResult::Failure::ProxyRefused
        || result.failure == SyncResult::Failure::ProxyAuthentication) {
        // A proxy that says no refuses every request alike, the manifest's first: the run could
        // not check anything, whichever request met the refusal.
        // The client could not be checked. A complete install can still be played; otherwise PLAY
        // stays off and the player is told why.
        const QString text = SyncFailureText::checkNotRun();
        GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + text);
        showStatusEnd(text + QStringLiteral(": ") + SyncFailureText::reason(result.failure), true);
        if (result.installComplete) {
            offerClient();
        } else {
            setButtonReady(m_screen.playButton, false);
            setButtonReady(m_screen.fixClientButton, false);
        }
        return;
    }
    m_failure = result;
    errorDownloadFile(m_runError);
}

void PlayWindow::errorDownloadFile(QString error)
{
    qDebug() << m_logPrefix << "errorDownloadFile error" << error;
    if (error.isEmpty()) {
        error = QStringLiteral("Failed to download file after several attempts! Check your internet connection and try again.");
        qDebug() << m_logPrefix << "errorDownloadFile error empty";
    }
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + error);
    if (MessageBoxes::warning(this, SyncFailureText::withDetail(error, m_failure), QMessageBox::Ok) == QMessageBox::Ok) {
        qDebug() << m_logPrefix << "Exit errorDownloadFile";
        QCoreApplication::quit();
    }
}

void PlayWindow::errorMaintance(QString error)
{
    m_screen.showMaintenance(error);
    qDebug() << m_logPrefix << "errorMaintance error" << error;

    m_maintenance = true;
    setButtonReady(m_screen.playButton, false);
}

void PlayWindow::showNetworkError()
{
    qDebug() << m_logPrefix << "Start show network error";
    if (m_run && !m_run->lastError().isEmpty())
        return;
    qDebug() << m_logPrefix << "Show network error";
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + m_screen.networkErrorLabel->text());
    m_screen.waitingLabel->hide();
    m_screen.networkErrorLabel->show();
}

void PlayWindow::hideNetworkError()
{
    qDebug() << m_logPrefix << "Hide network error";
    m_screen.networkErrorLabel->hide();
}

const QString PlayWindow::WaitingText = QStringLiteral("Waiting for the server...");


void PlayWindow::showWaitingForServer(bool waiting)
{
    qDebug() << m_logPrefix << (waiting ? "Show waiting for server" : "Hide waiting for server");
    // "No internet connection" says more, and both cannot share the line.
    m_screen.waitingLabel->setVisible(waiting && !m_screen.networkErrorLabel->isVisible());
    if (waiting) {
        m_rate.stall(m_rateClock.isValid() ? m_rateClock.elapsed() : 0);
        if (m_screen.transferLabel->isVisible())
            m_screen.transferLabel->setText(m_rate.summary());
    }
}

void PlayWindow::stopS3Thread(bool logout)
{
    if (!m_run || !m_runActive) {
        qDebug() << m_logPrefix << "s3Thread not working ";
        return;
    }
    GameAnalyticHandler::instance()->sendErrorEvent(
        1, Constants::AnalyticsErrorPrefix
               + (logout ? QStringLiteral(" logout while downloaded") : QStringLiteral(" exit while downloaded")));
    qDebug() << m_logPrefix << " s3Thread quit ";
    disconnect(m_run, nullptr, this, nullptr);
    m_run->stop();
    // The window does not wait for the run: the run ends at its next stop check (a request in
    // flight is aborted) and deletes itself once its thread has ended. Quitting the application
    // waits for it, and main waits for every run before the AWS layer shuts down.
    qDebug() << m_logPrefix << "s3Thread terminate ";
    m_run->setParent(nullptr);
    connect(m_run, &SyncRun::finished, m_run, &QObject::deleteLater);
    m_run = nullptr;
    m_runActive = false;
}

void PlayWindow::onCloseButtonClicked()
{
    const auto answer = MessageBoxes::question(this, QStringLiteral("Are you sure you want to exit Zentrova Launcher?"),
                                               QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    qDebug() << m_logPrefix << "Exit success from close button";
    stopS3Thread(false);
    QCoreApplication::quit();
}

void PlayWindow::logout()
{
    stopS3Thread(true);
    UserSettings::clearCredentials();
    qDebug() << m_logPrefix << " logout";
    qDebug() << m_logPrefix << "Update finished from Playwindow";
    // The coordinator opens a fresh login window at this place.
    emit loggedOut();
    deleteLater();
}

void PlayWindow::setClientVersion()
{
    if (!SettingsDevMode::instance()->showVersionClient()) {
        qDebug() << m_logPrefix << "Dont parse version client";
        return;
    }
    qDebug() << m_logPrefix << "setClientVersion";
    // Each call reads the bucket afresh; only the latest read may set the label.
    const int generation = ++m_versionGeneration;
    queryBucket([](S3Downloader &bucket) { return bucket.getVersionFile(); },
                [this, generation](const QString &version) {
                    if (generation == m_versionGeneration)
                        showClientVersion(version.trimmed());
                });
}

void PlayWindow::queryBucket(std::function<QString(S3Downloader &)> query, std::function<void(const QString &)> done)
{
    // The worker's constructor makes a blocking request and each query another: both run on the
    // pool, bounded in time whatever the retries, and abandoned when the window goes.
    ++m_busyChecks;
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, done = std::move(done)] {
        const QString answer = watcher->result();
        watcher->deleteLater();
        --m_busyChecks;
        done(answer);
    });
    watcher->setFuture(QtConcurrent::run(&m_tasks, [credentials = m_credentials, configuration = m_configuration,
                                          options = m_checkOptions, abandoned = m_checksAbandoned,
                                          query = std::move(query)]() mutable {
        const qint64 deadline = steadyNowMs() + qint64(CheckTimeLimit.count());
        configuration.cancelCheck = [abandoned, deadline] { return abandoned->load() || steadyNowMs() >= deadline; };
        S3Downloader bucket(credentials, configuration, options.bucket, options.localRoot, options.downloadRoot,
                            options.hashesName, options.checkMaintenance);
        return query(bucket);
    }));
}

void PlayWindow::showClientVersion(const QString &bucketVersion)
{
    clientVersionLabel->setText(ClientVersionText::compose(clientDir.path(), bucketVersion, m_logPrefix));
}

bool PlayWindow::gameStillRunning(const QString &whatNext)
{
    // A running client keeps its files open: they are neither repaired nor updated under it.
    if (!StartedProcesses::anyRunning())
        return false;
    qWarning() << m_logPrefix << "the game is still running; its files are left alone";
    MessageBoxes::warning(this, QStringLiteral("The game is still running. ") + whatNext, QMessageBox::Ok);
    return true;
}

void PlayWindow::fixClient()
{
    if (m_fixing || gameStillRunning(QStringLiteral("Close the game, then press Fix client again.")))
        return;
    // The client keeps its saved data where a program named like the launcher would keep its own,
    // under the client's name. Only the application's own folder name is renamed, so a "Launcher"
    // elsewhere in the user's path never points the deletion at another folder.
    QString appFolder = QCoreApplication::applicationName();
    appFolder.replace(QStringLiteral("Launcher"), QStringLiteral("Korvath"));
    const QString appData = QDir::cleanPath(AppDataFolder::path());
    const QString savedFolder =
        QDir::cleanPath(appData + QLatin1Char('/') + appFolder + QDir::separator() + QStringLiteral("Saved"));

    // Removing folders and hashing the whole client takes minutes on a real install: it runs on the
    // pool while the window stays live, with PLAY and Fix client off and the spinner turning.
    m_fixing = true;
    const bool playWasReady = m_screen.playButton->isEnabled();
    setButtonReady(m_screen.playButton, false);
    setButtonReady(m_screen.fixClientButton, false);
    m_screen.showSpinnerBeside(m_screen.fixClientButton);
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, playWasReady] {
        const bool fixed = watcher->result();
        watcher->deleteLater();
        m_fixing = false;
        m_screen.hideSpinner();
        setButtonReady(m_screen.playButton, playWasReady && !m_maintenance);
        setButtonReady(m_screen.fixClientButton, true);
        if (fixed)
            MessageBoxes::information(this, QStringLiteral("Client fixed! Need restart launcher"), QMessageBox::Ok);
        else
            MessageBoxes::warning(this, QStringLiteral("The game folder is being updated. Press Fix client again later."),
                                  QMessageBox::Ok);
    });
    watcher->setFuture(QtConcurrent::run(&m_tasks, [prefix = m_logPrefix, appData, savedFolder, clientPath = clientDir.path(),
                                          bucket = m_checkOptions.bucket] {
        return ClientRepair::run(prefix, appData, savedFolder, clientPath, bucket);
    }));
}


void PlayWindow::launchClient()
{
    if (m_launching || m_fixing)
        return;
    m_launching = true;
    setButtonReady(m_screen.playButton, false);
    m_screen.showSpinnerBeside(m_screen.playButton);
    queryBucket([](S3Downloader &bucket) { return bucket.checkMaintanceBucket(); },
                [this](const QString &maintenance) {
                    m_launching = false;
                    m_screen.hideSpinner();
                    if (!maintenance.isEmpty()) {
                        errorMaintance(maintenance);
                        return;
                    }
                    verifyClientThenStart();
                });
}

void PlayWindow::verifyClientThenStart()
{
    // The folder may be writable by others (a folder under C:\Games): the executable is checked
    // against the verified manifest just before it runs, off the GUI thread (it can be large).
    m_launching = true;
    m_screen.showSpinnerBeside(m_screen.playButton);
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const QString why = watcher->result();
        watcher->deleteLater();
        m_launching = false;
        m_screen.hideSpinner();
        if (!why.isEmpty()) {
            qCritical() << m_logPrefix << "client refused:" << why;
            setButtonReady(m_screen.fixClientButton, true);
            MessageBoxes::warning(this,
                                  QStringLiteral("The game files do not match the published version. Press Fix client, "
                                                 "then PLAY again."),
                                  QMessageBox::Ok);
            return;
        }
        setButtonReady(m_screen.playButton, true);
        startClient();
    });
    // Unsigned, a listed executable must match; one the manifest does not list (a studio may publish
    // it another way), or no manifest copy when the run mode skips the client's sync, does not block.
    ManifestCheck::UnsignedRules rules;
    rules.unlistedMayRun = true;
    rules.missingCopyMayRun = SettingsDevMode::instance()->notUpdateClient();
    watcher->setFuture(QtConcurrent::run(&m_tasks, [folder = clientDir.path(), bucket = m_checkOptions.bucket, rules,
                                          prefix = m_logPrefix] {
        QString why;
        if (InstalledCopy::fileMayRun(bucket, folder, ClientHashesName, ClientExecutable, rules, &why)) {
            if (!why.isEmpty())
                qDebug() << prefix << "client check passed unsigned:" << why;
            return QString();
        }
        return why.isEmpty() ? QStringLiteral("refused") : why;
    }));
}

void PlayWindow::startClient()
{
    GameAnalyticHandler::instance()->sendEvent(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher"));

    const ClientStart::Result started =
        ClientStart::start(this, clientDir.path(), ClientExecutable, sessionToken, userName, m_logPrefix);
    switch (started.outcome) {
    case ClientStart::Outcome::Started:
        close();
        return;
    case ClientStart::Outcome::TokenUnreadable:
        return;
    case ClientStart::Outcome::NotStarted:
        break;
    }
    // The window stays: the player reads why, and may press PLAY again once the cause is gone.
    const QString text = QStringLiteral("The game could not be started: ") + started.playerReason;
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + text);
    MessageBoxes::warning(this, text, QMessageBox::Ok);
}
