// The play window: layout, the synchronisation run on its own thread, Fix client, the version
// line, the client start and the way back to the login window.
#include "ui/play/playwindow.h"

#include "analytics/gameanalytichandler.h"
#include "app/constants.h"
#include "app/settingsdevmode.h"
#include "app/usersettings.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "platform/appdatafolder.h"
#include "platform/urlopener.h"
#include "sync/clientchecker.h"
#include "sync/s3downloader.h"
#include "ui/login/loginform.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/customlabel.h"
#include "ui/widgets/messageboxes.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <limits>

namespace {

constexpr int WindowWidth = 1140;
constexpr int WindowHeight = 924;

const QString ClientExecutable = QStringLiteral("KorvathClient.exe");
const QString ClientHashesName = QStringLiteral("clientHashes");
const QString LocalVersionFile = QStringLiteral("version.txt");
const QString UndefinedVersion = QStringLiteral("Client undefined/undefined");
const QString TokenArgument = QStringLiteral("--AuthToken=");
const QString ColorWhiteText = QStringLiteral("white");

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
    , configuration(configuration)
    , credentials(credentials)
    , userName(userName)
    , sessionToken(sessionToken)
{
    SettingsDevMode *settings = SettingsDevMode::instance();

    qDebug() << m_logPrefix << "step1";
    if (developer)
        qDebug() << m_logPrefix << "user is developer";
    else
        qDebug() << m_logPrefix << "user not developer";

    setWindowTitle(QStringLiteral("Zentrova"));
    setFixedSize(WindowWidth, WindowHeight);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(true);
    // Nobody else holds the window: closing it after a client start releases it and its workers.
    setAttribute(Qt::WA_DeleteOnClose);
    qDebug() << m_logPrefix << "step1";

    auto *backgroundLabel = new QLabel(this);
    backgroundLabel->setObjectName(QStringLiteral("backgroundLabel"));
    backgroundLabel->setPixmap(QPixmap(image(QStringLiteral("Bg_Launcher.png"))));
    backgroundLabel->move(0, 84);

    auto *artLabel = new QLabel(this);
    artLabel->setObjectName(QStringLiteral("artLabel"));
    const QPixmap art(image(QStringLiteral("Art_Station.png")));
    artLabel->setPixmap(art);
    artLabel->setFixedSize(art.size());
    artLabel->move((WindowWidth - artLabel->width()) / 2, 0);

    auto *logoLabel = new QLabel(this);
    logoLabel->setObjectName(QStringLiteral("logoLabel"));
    const QPixmap logo(image(QStringLiteral("Logo.png")));
    logoLabel->setPixmap(logo);
    logoLabel->setFixedSize(logo.size());
    logoLabel->move((WindowWidth - logoLabel->width()) / 2, WindowHeight / 4);

    auto *closeButton = new CustomButton(image(QStringLiteral("Btn_Close_Default.png")),
                                         image(QStringLiteral("Btn_Close_Hover.png")), QSize(40, 40), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->move(WindowWidth - closeButton->width(), 84);
    connect(closeButton, &QPushButton::clicked, this, &PlayWindow::onCloseButtonClicked);

    auto *minimizeButton = new CustomButton(image(QStringLiteral("Btn_Minimize_Default.png")),
                                            image(QStringLiteral("Btn_Minimize_Hover.png")), QSize(40, 40), this);
    minimizeButton->setObjectName(QStringLiteral("minimizeButton"));
    minimizeButton->move(WindowWidth - 2 * closeButton->width(), 84);
    connect(minimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized);
    qDebug() << m_logPrefix << "step2";

    auto *webButton = new CustomButton(image(QStringLiteral("Icon_Web_Default.png")),
                                       image(QStringLiteral("Icon_Web_Hover.png")), QSize(40, 40), this);
    webButton->setObjectName(QStringLiteral("webButton"));
    webButton->move(10, WindowHeight - webButton->height() - 10);
    connect(webButton, &QPushButton::clicked, this,
            [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->siteUrl())); });

    auto *discordButton = new CustomButton(image(QStringLiteral("Icon_Discord_Default.png")),
                                           image(QStringLiteral("Icon_Discord_Hover.png")), QSize(40, 40), this);
    discordButton->setObjectName(QStringLiteral("discordButton"));
    discordButton->move(webButton->x() + webButton->width() + 12, WindowHeight - discordButton->height() - 10);
    connect(discordButton, &QPushButton::clicked, this,
            [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->discordInviteUrl())); });

    auto *telegramButton = new CustomButton(image(QStringLiteral("Icon_Tg_Default.png")),
                                            image(QStringLiteral("Icon_Tg_Hover.png")), QSize(40, 40), this);
    telegramButton->setObjectName(QStringLiteral("telegramButton"));
    telegramButton->move(discordButton->x() + discordButton->width() + 12,
                         WindowHeight - telegramButton->height() - 10);
    connect(telegramButton, &QPushButton::clicked, this,
            [] { UrlOpener::open(QUrl(SettingsDevMode::instance()->telegramChannelUrl())); });

    playButton = new CustomButton(image(QStringLiteral("Btn_Unavaliable.png")), image(QStringLiteral("Btn_Hover.png")),
                                  QSize(328, 48), this);
    playButton->setObjectName(QStringLiteral("playButton"));
    playButton->setTextColor(Constants::ColorGrey);
    playButton->setText(QStringLiteral("PLAY"));
    playButton->setEnabled(false);
    playButton->move(WindowWidth / 2 - playButton->width() / 2, artLabel->y() + artLabel->height() + 48);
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
    networkErrorLabel->setStyleSheet(QStringLiteral("QLabel {color: red; font-size: 16pt;}"));
    networkErrorLabel->setAlignment(Qt::AlignCenter);
    networkErrorLabel->setFixedWidth(300);
    networkErrorLabel->move(fixClientButton->x() - 15, progressLabel->y() + progressLabel->height() + 25);
    networkErrorLabel->hide();
    qDebug() << m_logPrefix << "step6";

    auto *versionLabel = new CustomLabel(QStringLiteral("Version ") + settings->mode() + QLatin1Char(' ')
                                             + Constants::LauncherVersion,
                                         Constants::ColorLink, Constants::FontHeadings, 14, this);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    versionLabel->move(minimizeButton->x() - versionLabel->width() - 16, WindowHeight - versionLabel->height());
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

    const QString bucket = settings->bucketClient();
    const QString clientPath = clientDir.path();
    auto makeWorker = [&] {
        return std::make_unique<S3Downloader>(*credentials, *configuration, bucket, clientPath, clientPath,
                                              ClientHashesName, !developer);
    };
    versionDownloader = makeWorker();
    setClientVersion();
    std::unique_ptr<S3Downloader> worker = makeWorker();
    maintenanceDownloader = makeWorker();

    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("PlayWindowSync"));
    worker->moveToThread(thread);
    s3Thread = thread;
    s3Downloader = worker.release();
    qDebug() << m_logPrefix << "Play window s3Downloader created";

    S3Downloader *sync = s3Downloader;
    connect(sync, &S3Downloader::downloadStarted, this, &PlayWindow::downloadStarted);
    connect(sync, &S3Downloader::downloadFinished, this, &PlayWindow::downloadFinished);
    connect(sync, &S3Downloader::downloadedFilesCountUpdated, this, &PlayWindow::updateProgress);
    connect(sync, &S3Downloader::downloadVersionFile, this, [this] {
        qDebug() << m_logPrefix << "Play window downloadVersionFile";
        setClientVersion();
    });
    connect(sync, &S3Downloader::showNetworkError, this, &PlayWindow::showNetworkError);
    connect(sync, &S3Downloader::hideNetworkError, this, &PlayWindow::hideNetworkError);
    connect(sync, &S3Downloader::errorDownloadFile, this, &PlayWindow::errorDownloadFile);
    connect(sync, &S3Downloader::errorMaintance, this, &PlayWindow::errorMaintance);
    connect(thread, &QThread::started, sync, &S3Downloader::start);
    connect(sync, &S3Downloader::workFinished, thread, &QThread::quit);
    // The worker and its thread go together once the thread has finished, on the GUI thread: the
    // window reads the worker through a guarded pointer there, and a late stop request or error
    // check must never meet a worker that another thread is deleting. The thread is the context so
    // that this also happens after the window itself is gone.
    connect(thread, &QThread::finished, thread, [thread, sync] {
        thread->wait(); // returns at once: the thread has emitted finished and is leaving run()
        delete sync;
        thread->deleteLater();
    });
    connect(sync, &S3Downloader::workFinished, this, [this] { s3Thread = nullptr; });

    qDebug() << m_logPrefix << "done";
}

PlayWindow::~PlayWindow()
{
    stopS3Thread(false);
    releaseSyncWorker();
}

void PlayWindow::releaseSyncWorker()
{
    // A thread that never ran never emits finished, so its cleanup would never come: release the
    // pair here. A started thread cleans up after itself when it has finished.
    if (s3Thread && !s3Thread->isRunning() && !s3Thread->isFinished()) {
        delete s3Downloader.data();
        delete s3Thread.data();
    }
}

void PlayWindow::startS3Downloader()
{
    qDebug() << m_logPrefix << "s3Downloader start";
    if (s3Thread)
        s3Thread->start(QThread::InheritPriority);
}

QThread *PlayWindow::syncThread() const
{
    return s3Thread;
}

S3Downloader *PlayWindow::syncWorker() const
{
    return s3Downloader;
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
    progressLabel->hide();
    animationLabel->hide();
    progressMovie->stop();

    updatingLabel->setFixedWidth(playButton->width());
    updatingLabel->setText(QStringLiteral("✔ Installation completed"));
    updatingLabel->setAlignment(Qt::AlignCenter);
    updatingLabel->move(fixClientButton->x() - 16, fixClientButton->y() + fixClientButton->height() + 5);
    qDebug() << m_logPrefix << "Update completed";

    const QString path = clientDir.path() + QLatin1Char('/') + ClientExecutable;
    setClientVersion();
    if (QFileInfo::exists(path)) {
        playButton->setEnabled(true);
        fixClientButton->setEnabled(true);
    } else {
        qCritical() << "Client file not exist: " << path;
        const auto answer = MessageBoxes::question(this,
                                                   QStringLiteral("Client file not exist: ") + path + QLatin1Char('\n')
                                                       + QStringLiteral("Check folder or run update client option"),
                                                   QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            qCritical() << "Client file not exist confirm: " << path;
        playButton->setEnabled(false);
        fixClientButton->setEnabled(false);
    }
    repaint();
}

void PlayWindow::errorDownloadFile(QString error)
{
    qDebug() << m_logPrefix << "errorDownloadFile error" << error;
    if (error.isEmpty()) {
        error = QStringLiteral("Failed to download file after several attempts! Check your internet connection and try again.");
        qDebug() << m_logPrefix << "errorDownloadFile error empty";
    }
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + error);
    if (MessageBoxes::warning(this, error, QMessageBox::Ok) == QMessageBox::Ok) {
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

    playButton->setEnabled(false);
}

void PlayWindow::showNetworkError()
{
    qDebug() << m_logPrefix << "Start show network error";
    if (s3Downloader && !s3Downloader->lastError().isEmpty())
        return;
    qDebug() << m_logPrefix << "Show network error";
    GameAnalyticHandler::instance()->sendErrorEvent(1, Constants::AnalyticsErrorPrefix + networkErrorLabel->text());
    networkErrorLabel->show();
}

void PlayWindow::hideNetworkError()
{
    qDebug() << m_logPrefix << "Hide network error";
    networkErrorLabel->hide();
}

void PlayWindow::stopS3Thread(bool logout)
{
    if (!s3Thread || !s3Thread->isRunning()) {
        qDebug() << m_logPrefix << "s3Thread not working ";
        return;
    }
    GameAnalyticHandler::instance()->sendErrorEvent(
        1, Constants::AnalyticsErrorPrefix
               + (logout ? QStringLiteral(" logout while downloaded") : QStringLiteral(" exit while downloaded")));
    qDebug() << m_logPrefix << " s3Thread quit ";
    s3Thread->quit();
    // The run is cut short by asking the worker, which leaves its locks and pool in order and lets
    // the thread finish; a thread is never killed in the middle of its work.
    qDebug() << m_logPrefix << "s3Thread terminate ";
    if (s3Downloader)
        s3Downloader->requestStop();
    s3Thread = nullptr;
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
    auto *loginForm = new LoginForm(false);
    loginForm->move(geometry().topLeft());
    qDebug() << m_logPrefix << "Update finished from Playwindow";
    loginForm->updateFinished(false);
    loginForm->startReadCredentials();
    deleteLater();
}

void PlayWindow::setClientVersion()
{
    if (!SettingsDevMode::instance()->showVersionClient()) {
        qDebug() << m_logPrefix << "Dont parse version client";
        return;
    }
    qDebug() << m_logPrefix << "setClientVersion";
    const int limit = versionTextLimit();
    const QString bucketVersion = versionDownloader->getVersionFile().trimmed();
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

void PlayWindow::deleteFolder(const QString &path, bool announce)
{
    if (announce)
        qDebug() << m_logPrefix << QStringLiteral("folder to delete: ") + path;
    QDir dir(path);
    if (dir.exists()) {
        qDebug() << m_logPrefix << QStringLiteral("dir exist: ") + path;
        dir.removeRecursively();
        if (QDir(path).exists())
            qDebug() << m_logPrefix << QStringLiteral("can not delete directory: ") + path;
        else
            qDebug() << m_logPrefix << QStringLiteral("delete directory: ") + path;
    } else {
        qDebug() << m_logPrefix << QStringLiteral("directory not exist: ") + path;
    }
}

void PlayWindow::fixClient()
{
    // The client keeps its saved data where a program named like the launcher would keep its own,
    // under the client's name. Only the application's own folder name is renamed, so a "Launcher"
    // elsewhere in the user's path never points the deletion at another folder.
    QString appFolder = QCoreApplication::applicationName();
    appFolder.replace(QStringLiteral("Launcher"), QStringLiteral("Korvath"));
    const QString savedFolder =
        QDir::cleanPath(AppDataFolder::path() + QLatin1Char('/') + appFolder + QDir::separator() + QStringLiteral("Saved"));
    deleteFolder(savedFolder, true);

    static const QStringList extraFolders = {QStringLiteral("ZentrovaDev"), QStringLiteral("ZentrovaDev2"),
                                             QStringLiteral("ZentrovaStable"), QStringLiteral("Zentrova")};
    for (const QString &name : extraFolders)
        deleteFolder(clientDir.path() + QLatin1Char('/') + name, false);

    removeDamagedFiles();
    MessageBoxes::information(this, QStringLiteral("Client fixed! Need restart launcher"), QMessageBox::Ok);
}

void PlayWindow::removeDamagedFiles()
{
    ClientChecker checker;
    ClientChecker::HashMap local;
    ClientChecker::HashMap bucket;
    qDebug() << m_logPrefix << "Start reading hashes from local file";
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Engine"), local);
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Korvath/"), local);
    qDebug() << m_logPrefix << "Finish reading hashes from local file" << local;
    qDebug() << m_logPrefix << "Start reading hashes from bucket file";
    checker.readBucketHashes(clientDir.path(), bucket);
    qDebug() << m_logPrefix << "Finish reading hashes from bucket file" << bucket;
    qDebug() << m_logPrefix << "Start remove files" << bucket;
    checker.removeFiles(local, bucket);
    qDebug() << m_logPrefix << "Finish remove files" << bucket;
}

void PlayWindow::launchClient()
{
    const QString maintenance = maintenanceDownloader->checkMaintanceBucket();
    if (!maintenance.isEmpty()) {
        errorMaintance(maintenance);
        return;
    }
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

void PlayWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const QPoint position = event->position().toPoint();
        m_nMouseClick_X_Coordinate = position.x();
        m_nMouseClick_Y_Coordinate = position.y();
        setCursor(Qt::OpenHandCursor);
    }
}

void PlayWindow::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint position = event->position().toPoint();
    setGeometry(x() + position.x() - m_nMouseClick_X_Coordinate, y() + position.y() - m_nMouseClick_Y_Coordinate,
                width(), height());
}

void PlayWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        setCursor(Qt::ArrowCursor);
}
