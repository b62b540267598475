// The play window: layout, the synchronisation run on its own thread, Fix client, the version
// line, the client start and the way back to the login window.
#include "ui/play/playwindow.h"

#include "analytics/gameanalytichandler.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "platform/appdatafolder.h"
#include "platform/atomicreplace.h"
#include "platform/folderlock.h"
#include "platform/urlopener.h"
#include "sync/clientchecker.h"
#include "sync/localtree.h"
#include "sync/manifestcheck.h"
#include "sync/s3downloader.h"
#include "sync/syncrun.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/messageboxes.h"
#include "ui/widgets/syncfailuretext.h"
#include "ui/widgets/windowframe.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMovie>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <limits>

namespace {

constexpr int WindowWidth = 1140;
constexpr int WindowHeight = 924;

const QString ClientExecutable = QStringLiteral("KorvathClient.exe");
// How long Fix client waits for a run on the same folder to end before giving up.
constexpr int FixClientLockWaitMs = 3000;
const QString ClientHashesName = QStringLiteral("clientHashes");
const QString LocalVersionFile = QStringLiteral("version.txt");
const QString UndefinedVersion = QStringLiteral("Client undefined/undefined");
const QString TokenArgument = QStringLiteral("--AuthToken=");
const QString ColorWhiteText = QStringLiteral("white");
const QString ColorReadyText = QStringLiteral("rgba(19, 23, 26, 1);");
const QString NetworkLineStyle = QStringLiteral("QLabel {color: red; font-size: 16pt;}");
// The longest a version read or a maintenance check may take, all retries included.
constexpr std::chrono::milliseconds CheckTimeLimit{10000};

qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The version line may not be longer than the launcher's own "Version0.3.10".
int versionTextLimit()
{
    return (QStringLiteral("Version") + Constants::LauncherVersion).size();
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

    playButton = new CustomButton(image(QStringLiteral("Btn_Unavaliable.png")), image(QStringLiteral("Btn_Hover.png")),
                                  QSize(328, 48), this);
    playButton->setObjectName(QStringLiteral("playButton"));
    playButton->setTextColor(Constants::ColorGrey);
    playButton->setText(QStringLiteral("PLAY"));
    playButton->setEnabled(false);
    playButton->move(WindowWidth / 2 - playButton->width() / 2, m_frame->artLabel()->y() + m_frame->artLabel()->height() + 48);
    qDebug() << m_logPrefix << "step3";
    connect(playButton, &QPushButton::clicked, this, &PlayWindow::launchClient);

    fixClientButton = new CustomButton(image(QStringLiteral("Btn_Unavaliable.png")),
                                       image(QStringLiteral("Btn_Hover.png")), QSize(328, 48), this);
    fixClientButton->setObjectName(QStringLiteral("fixClientButton"));
    fixClientButton->setTextColor(Constants::ColorGrey);
    fixClientButton->setText(QStringLiteral("Fix client"));
    fixClientButton->setEnabled(false);
    fixClientButton->move(WindowWidth / 2 - fixClientButton->width() / 2,
                          playButton->y() + playButton->height() + 24);
    connect(fixClientButton, &QPushButton::clicked, this, &PlayWindow::fixClient);

    updatingLabel = new CustomLabel(QStringLiteral("Updating..."), Constants::ColorBlue, Constants::FontBody, 12, this);
    updatingLabel->setObjectName(QStringLiteral("updatingLabel"));
    // Top-aligned on purpose: the 12 pt text then lines up with the spinner and the 16 pt figure.
    updatingLabel->setAlignment(Qt::AlignRight);
    updatingLabel->setFixedWidth(fixClientButton->width() / 2);
    updatingLabel->move(fixClientButton->x() + 20, fixClientButton->y() + fixClientButton->height() + 16);

    animationLabel = new QLabel(this);
    animationLabel->setObjectName(QStringLiteral("animationLabel"));
    animationLabel->setFixedSize(18, 18);
    animationLabel->move(updatingLabel->x() + 64, updatingLabel->y());
    progressMovie = new QMovie(image(QStringLiteral("Progress_Animation.gif")), QByteArray(), this);
    if (progressMovie->isValid())
        animationLabel->setMovie(progressMovie);
    else
        qWarning() << "Progress animation is not valid";
    animationLabel->show();
    progressMovie->start();
    qDebug() << m_logPrefix << "step4";

    progressLabel = new CustomLabel(QStringLiteral("0%"), ColorWhiteText, Constants::FontHeadings, 16, this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setAlignment(Qt::AlignLeft);
    progressLabel->setFixedWidth(playButton->width() / 2);
    progressLabel->move(updatingLabel->x() + updatingLabel->width() + 10, updatingLabel->y() - 6);
    qDebug() << m_logPrefix << "step5";

    auto *userNameLabel = new QLabel(userName + QLatin1Char(' '), this);
    userNameLabel->setObjectName(QStringLiteral("userNameLabel"));
    userNameLabel->setStyleSheet(QStringLiteral(
        "QLabel {color:rgba(73, 113, 137, 1);font: Gemunu Libre Light;font-size: 12pt;}"));
    // Measured with the font the style sheet gives it, or a longer name would not stay centred.
    userNameLabel->ensurePolished();
    const QRect nameBox = QFontMetrics(userNameLabel->font()).boundingRect(userNameLabel->text());
    userNameLabel->move(WindowWidth / 2 - nameBox.width() / 2 - 54, WindowHeight - nameBox.height() - 16);
    userNameLabel->show();

    auto *logoutButton = new QPushButton(QStringLiteral("Log out"), this);
    logoutButton->setObjectName(QStringLiteral("logoutButton"));
    logoutButton->setFlat(true);
    logoutButton->setCursor(Qt::PointingHandCursor);
    logoutButton->setStyleSheet(QStringLiteral(
        "QPushButton {color: rgba(73, 113, 137, 1);border: none;background: transparent;"
        "text-decoration: underline;font: Gemunu Libre Light;font-size: 12pt;}"));
    logoutButton->move(userNameLabel->x() + userNameLabel->width(), userNameLabel->y());
    logoutButton->show();
    connect(logoutButton, &QPushButton::clicked, this, &PlayWindow::logout);

    networkErrorLabel = new QLabel(QStringLiteral("No internet connection"), this);
    networkErrorLabel->setObjectName(QStringLiteral("networkErrorLabel"));
    networkErrorLabel->setStyleSheet(NetworkLineStyle);
    networkErrorLabel->setAlignment(Qt::AlignCenter);
    networkErrorLabel->setFixedWidth(300);
    networkErrorLabel->move(fixClientButton->x() - 15, progressLabel->y() + progressLabel->height() + 25);
    networkErrorLabel->hide();
    makeTransferLines();
    qDebug() << m_logPrefix << "step6";

    CustomLabel *versionLabel = m_frame->versionLabel();
    qDebug() << m_logPrefix << "Play window s3Downloader create";

    clientDir.setPath(QDir::cleanPath(QDir::cleanPath(gameFolder) + QDir::separator() + QStringLiteral("Zentrova")));

    clientVersionLabel = new CustomLabel(UndefinedVersion, Constants::ColorLink, Constants::FontHeadings, 14, this);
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
    progressLabel->setText(text);
    progressLabel->repaint();

    if (!m_rateClock.isValid())
        m_rateClock.start();
    m_rate.add(m_rateClock.elapsed(), newCount, total);
    if (total > 0 && !progressLabel->isHidden()) {
        transferLabel->setText(m_rate.summary());
        transferLabel->show();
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

    updatingLabel->hide();
    playButton->setTextColor(ColorWhiteText);
    fixClientButton->setTextColor(ColorWhiteText);
    showStatusEnd(QStringLiteral("✔ Installation completed"), false);
    qDebug() << m_logPrefix << "Update completed";
    offerClient();
}

void PlayWindow::showStatusEnd(const QString &text, bool visible)
{
    progressLabel->hide();
    transferLabel->hide();
    waitingLabel->hide();
    animationLabel->hide();
    progressMovie->stop();

    updatingLabel->setFixedWidth(playButton->width());
    updatingLabel->setText(text);
    updatingLabel->setAlignment(Qt::AlignCenter);
    updatingLabel->move(fixClientButton->x() - 16, fixClientButton->y() + fixClientButton->height() + 5);
    updatingLabel->setVisible(visible);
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
        setButtonReady(playButton, !m_maintenance);
        setButtonReady(fixClientButton, true);
    } else {
        qCritical() << "Client file not exist: " << path;
        const auto answer = MessageBoxes::question(this,
                                                   QStringLiteral("Client file not exist: ") + path + QLatin1Char('\n')
                                                       + QStringLiteral("Check folder or run update client option"),
                                                   QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            qCritical() << "Client file not exist confirm: " << path;
        setButtonReady(playButton, false);
        setButtonReady(fixClientButton, false);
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
        || result.failure == SyncResult::Failure::ManifestUntrusted) {
        // The client could not be checked. A complete install can still be played; otherwise PLAY
        // stays off and the player is told why.
        const QString text = SyncFailureText::checkNotRun();
        GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + text);
        showStatusEnd(text + QStringLiteral(": ") + SyncFailureText::reason(result.failure), true);
        if (result.installComplete) {
            offerClient();
        } else {
            setButtonReady(playButton, false);
            setButtonReady(fixClientButton, false);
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
    if (!maintenanceLabel) {
        maintenanceLabel = new QLabel(this);
        maintenanceLabel->setObjectName(QStringLiteral("maintenanceLabel"));
    }
    maintenanceLabel->setStyleSheet(QStringLiteral(
        "color: rgba(254, 70, 70, 1);background-color:  rgba(87, 10, 1, 0.7);border-width: 2px;"
        "border-style: solid;border-color: rgba(254, 70, 70, 1);"));
    maintenanceLabel->setText(error);
    maintenanceLabel->setMargin(5);
    QFont font;
    font.setFamilies(QStringList{Constants::FontBody});
    font.setPointSize(24);
    maintenanceLabel->setFont(font);
    maintenanceLabel->setAlignment(Qt::AlignCenter);

    const int textWidth = QFontMetrics(maintenanceLabel->font()).boundingRect(error).width();
    maintenanceLabel->move(width() / 2 - textWidth / 2, height() / 7);
    // A later message may be longer than the first: size the banner to the text it now holds.
    maintenanceLabel->adjustSize();
    maintenanceLabel->raise();
    maintenanceLabel->show();
    qDebug() << m_logPrefix << "errorMaintance error" << error;

    m_maintenance = true;
    setButtonReady(playButton, false);
}

void PlayWindow::showNetworkError()
{
    qDebug() << m_logPrefix << "Start show network error";
    if (m_run && !m_run->lastError().isEmpty())
        return;
    qDebug() << m_logPrefix << "Show network error";
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + networkErrorLabel->text());
    waitingLabel->hide();
    networkErrorLabel->show();
}

void PlayWindow::hideNetworkError()
{
    qDebug() << m_logPrefix << "Hide network error";
    networkErrorLabel->hide();
}

const QString PlayWindow::WaitingText = QStringLiteral("Waiting for the server...");

void PlayWindow::makeTransferLines()
{
    // Between the status line and the network line, so nothing of the window moves: the
    // percentage ends at y 781 and the network line starts at y 806.
    transferLabel = new CustomLabel(QString(), Constants::ColorBlue, Constants::FontHeadings, 12, this);
    transferLabel->setObjectName(QStringLiteral("transferLabel"));
    transferLabel->setAlignment(Qt::AlignCenter);
    transferLabel->setFixedSize(360, 22);
    transferLabel->move(WindowWidth / 2 - transferLabel->width() / 2, progressLabel->y() + progressLabel->height() + 1);
    transferLabel->hide();

    // The network line's look and place: the player reads both in the same spot.
    waitingLabel = new QLabel(WaitingText, this);
    waitingLabel->setObjectName(QStringLiteral("waitingLabel"));
    waitingLabel->setStyleSheet(NetworkLineStyle);
    waitingLabel->setAlignment(Qt::AlignCenter);
    waitingLabel->setFixedWidth(networkErrorLabel->width());
    waitingLabel->move(networkErrorLabel->pos());
    waitingLabel->hide();
}

void PlayWindow::showWaitingForServer(bool waiting)
{
    qDebug() << m_logPrefix << (waiting ? "Show waiting for server" : "Hide waiting for server");
    // "No internet connection" says more, and both cannot share the line.
    waitingLabel->setVisible(waiting && !networkErrorLabel->isVisible());
    if (waiting) {
        m_rate.stall(m_rateClock.isValid() ? m_rateClock.elapsed() : 0);
        if (transferLabel->isVisible())
            transferLabel->setText(m_rate.summary());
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
    const int limit = versionTextLimit();
    qDebug() << m_logPrefix << "versionS3" << bucketVersion;

    const QString path = clientDir.path() + QLatin1Char('/') + LocalVersionFile;
    QString text = UndefinedVersion;
    qDebug() << m_logPrefix << "version file " << path;
    if (QFileInfo::exists(path)) {
        qDebug() << m_logPrefix << "version file exist" << path;
        QString local = QStringLiteral("undefined");
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            qDebug() << m_logPrefix << "open version file";
            local = QString::fromUtf8(file.readAll()).trimmed();
            qDebug() << m_logPrefix << "open version file" << local;
        }
        local = QStringLiteral("Client ") + local;
        if (local.size() > limit) {
            text = local.left(limit);
            qDebug() << m_logPrefix << "triimed version file" << local;
        } else {
            text = local;
        }
        qDebug() << m_logPrefix << "versionClientStr " << text;
        QString bucketPart = bucketVersion;
        if (bucketVersion.size() > limit) {
            bucketPart = bucketVersion.left(limit);
            qDebug() << m_logPrefix << "triimed version file s3" << bucketVersion;
        }
        text += QStringLiteral("/S3 ") + bucketPart;
        qDebug() << m_logPrefix << "versionClientStr final" << text;
    }
    clientVersionLabel->setText(text);
}

void PlayWindow::deleteFolder(const QString &logPrefix, const QString &root, const QString &path, bool announce)
{
    if (announce)
        qDebug() << logPrefix << QStringLiteral("folder to delete: ") + path;
    const QFileInfo entry(path);
    if (entry.exists() || entry.isSymLink()) {
        qDebug() << logPrefix << QStringLiteral("dir exist: ") + path;
        // Never through a link: a linked folder is unlinked, the folder it points to keeps its files.
        QString why;
        if (removeFolderUnderRoot(root, path, &why))
            qDebug() << logPrefix << QStringLiteral("delete directory: ") + path;
        else
            qDebug() << logPrefix << QStringLiteral("can not delete directory: ") + path << why;
    } else {
        qDebug() << logPrefix << QStringLiteral("directory not exist: ") + path;
    }
}

void PlayWindow::fixClient()
{
    if (m_fixing)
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
    const bool playWasReady = playButton->isEnabled();
    setButtonReady(playButton, false);
    setButtonReady(fixClientButton, false);
    showSpinnerBeside(fixClientButton);
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, playWasReady] {
        const bool fixed = watcher->result();
        watcher->deleteLater();
        m_fixing = false;
        hideSpinner();
        setButtonReady(playButton, playWasReady && !m_maintenance);
        setButtonReady(fixClientButton, true);
        if (fixed)
            MessageBoxes::information(this, QStringLiteral("Client fixed! Need restart launcher"), QMessageBox::Ok);
        else
            MessageBoxes::warning(this, QStringLiteral("The game folder is being updated. Press Fix client again later."),
                                  QMessageBox::Ok);
    });
    watcher->setFuture(QtConcurrent::run(&m_tasks, [prefix = m_logPrefix, appData, savedFolder, clientPath = clientDir.path(),
                                          bucket = m_checkOptions.bucket] {
        // Like a sync run: no other launcher or tool may be updating the folder meanwhile.
        FolderLock lock;
        QString why;
        if (!lock.lock(clientPath + QLatin1Char('/') + LocalTree::LockFileName, FixClientLockWaitMs, {}, &why)) {
            qWarning() << prefix << "Fix client: the folder is busy:" << why;
            return false;
        }
        deleteFolder(prefix, appData, savedFolder, true);
        static const QStringList extraFolders = {QStringLiteral("ZentrovaDev"), QStringLiteral("ZentrovaDev2"),
                                                 QStringLiteral("ZentrovaStable"), QStringLiteral("Zentrova")};
        for (const QString &name : extraFolders)
            deleteFolder(prefix, clientPath, clientPath + QLatin1Char('/') + name, false);
        removeDamagedFiles(prefix, bucket, clientPath);
        return true;
    }));
}

void PlayWindow::showSpinnerBeside(QWidget *button)
{
    animationLabel->move(button->x() + button->width() + 12, button->y() + (button->height() - 18) / 2);
    animationLabel->show();
    animationLabel->raise();
    progressMovie->start();
}

void PlayWindow::hideSpinner()
{
    animationLabel->hide();
    progressMovie->stop();
}

void PlayWindow::removeDamagedFiles(const QString &logPrefix, const QString &bucketName, const QString &clientPath)
{
    // The removal pass trusts the local manifest copy only as a sync run would: with keys deployed,
    // the verified copy the last run accepted.
    QByteArray copy;
    QString why;
    if (!ManifestCheck::readAcceptedCopy(bucketName, clientPath, ClientHashesName, &copy, &why)) {
        qWarning() << logPrefix << "manifest copy not used, nothing removed:" << why;
        return;
    }
    const QDir clientDir(clientPath);
    // Removals stay inside the client folder and never pass through a linked folder.
    ClientChecker checker(clientDir.path());
    ClientChecker::HashMap local;
    ClientChecker::HashMap bucket;
    qDebug() << logPrefix << "Start reading hashes from local file";
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Engine"), local);
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Korvath/"), local);
    qDebug() << logPrefix << "Finish reading hashes from local file" << qint64(local.size());
    qDebug() << logPrefix << "Start reading hashes from bucket file";
    checker.readBucketHashes(clientDir.path(), bucket);
    qDebug() << logPrefix << "Finish reading hashes from bucket file" << qint64(bucket.size());
    qDebug() << logPrefix << "Start remove files" << qint64(bucket.size());
    checker.removeFiles(local, bucket);
    qDebug() << logPrefix << "Finish remove files" << qint64(bucket.size());
}

void PlayWindow::launchClient()
{
    if (m_launching || m_fixing)
        return;
    m_launching = true;
    setButtonReady(playButton, false);
    showSpinnerBeside(playButton);
    queryBucket([](S3Downloader &bucket) { return bucket.checkMaintanceBucket(); },
                [this](const QString &maintenance) {
                    m_launching = false;
                    hideSpinner();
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
    showSpinnerBeside(playButton);
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const QString why = watcher->result();
        watcher->deleteLater();
        m_launching = false;
        hideSpinner();
        if (!why.isEmpty()) {
            qCritical() << m_logPrefix << "client refused:" << why;
            setButtonReady(fixClientButton, true);
            MessageBoxes::warning(this,
                                  QStringLiteral("The game files do not match the published version. Press Fix client, "
                                                 "then PLAY again."),
                                  QMessageBox::Ok);
            return;
        }
        setButtonReady(playButton, true);
        startClient();
    });
    watcher->setFuture(QtConcurrent::run(&m_tasks, [folder = clientDir.path(), bucket = m_checkOptions.bucket] {
        QString why;
        return ManifestCheck::fileMatchesManifest(bucket, folder, QStringLiteral("clientHashes"), ClientExecutable, &why)
            ? QString()
            : (why.isEmpty() ? QStringLiteral("not listed") : why);
    }));
}

void PlayWindow::startClient()
{
    GameAnalyticHandler::instance()->sendEvent(QStringLiteral("UserFlow:Launcher:GameStartedFromLauncher"));

    const QString path = clientDir.path() + QLatin1Char('/') + ClientExecutable;
    qDebug() << m_logPrefix << "Run file: " << path;
#ifndef Q_OS_WIN
    // Bucket objects carry no file modes, so the downloaded client arrives without its executable
    // bit; without it the start fails with "Permission denied".
    QFile executable(path);
    if (executable.exists() && !(executable.permissions() & QFileDevice::ExeUser))
        executable.setPermissions(executable.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
#endif

    QString token = sessionToken;
    if (SettingsDevMode::instance()->saveToken()) {
        UserSettings::saveToken(sessionToken, userName);
        const QString stored = UserSettings::loadToken();
        if (stored.isEmpty()) {
            MessageBoxes::warning(this, QStringLiteral("Can not parse token. Please check you credentials and try again!"),
                                  QMessageBox::Ok);
            return;
        }
        token = stored;
    }
    qDebug() << m_logPrefix << "Args : " << "--AuthToken=";

    auto *process = new QProcess(this);
    process->setProgram(path);
    process->setArguments(QStringList{TokenArgument + token});
    process->setWorkingDirectory(clientDir.path());
    if (process->startDetached()) {
        qDebug() << m_logPrefix << "Process started successfully";
    } else {
        // A process error may quote the command line; the token must not reach the log that way.
        QString reason = process->errorString();
        if (!token.isEmpty())
            reason.replace(token, QStringLiteral("<token>"));
        qDebug() << m_logPrefix << "Failed to start process:" << reason;
    }
    close();
}
