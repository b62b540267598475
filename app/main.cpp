// The launcher's entry point: log sink, per-run log file, clean staging folder, AWS layer, then
// the first window and the event loop; the exit banner after everything has ended.
#include "app/firstwindow.h"
#include "aws/awsapi.h"
#include "aws/proxypolicy.h"
#include "core/constants.h"
#include "core/logsink.h"
#include "core/settingsdevmode.h"
#include "platform/atomicreplace.h"
#include "platform/nofollowfile.h"
#include "platform/ownerfiles.h"
#include "platform/systemproxy.h"
#include "sync/run/syncrun.h"
#include "ui/widgets/windowscale.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThreadPool>

namespace {

// Messages logged while static objects are torn down must not reach a destroyed file.
struct LogFileDetach {
    ~LogFileDetach() { LogSink::setLogFile(nullptr); }
};

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(LogSink::messageHandler);
    qputenv("AWS_EC2_METADATA_DISABLED", "true");

    const QString logFolder = QDir::currentPath() + QDir::separator() + QStringLiteral("Logs");
    // Logs name the player's account and folders: the owner's to read only.
    OwnerFiles::prepareFolder(logFolder);

    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    const QString logName = QDateTime::currentDateTime().toString(QStringLiteral("dd_MM_yyyy_hh_mm_ss"));

    QFile logFile(logFolder + QDir::separator() + logName + QStringLiteral(".txt"));
    OwnerFiles::prepareFile(logFile.fileName());
    const LogFileDetach detach;
    LogSink::setLogFile(&logFile);
    // Never written through a link or another name of a file planted at the log's name.
    if (openWithoutFollowing(logFile, logFile.fileName(), NoFollowMode::Truncate))
        logFile.setTextModeEnabled(true);

    qDebug() << "-------------------- START LAUNCHER ---------------";
    qDebug() << Constants::LauncherVersion;

    // What an earlier self-update left staged goes; a link in the folder's place (or inside it) is
    // removed as a link, never followed.
    QString stagingWhy;
    if (!removeFolderUnderRoot(QDir::currentPath(), Constants::UpdateStagingFolder, &stagingWhy))
        qWarning() << "staging folder not removed:" << stagingWhy;

    const Aws::SDKOptions options;
    qDebug() << "Start InitApi";
    Aws::InitAPI(options);
    qDebug() << "End InitApi";
    qDebug() << QStringLiteral("AWS initialized in ")
            + QString::number(startedAt.msecsTo(QDateTime::currentDateTimeUtc()));

    // A screen too small for the windows at its scale draws the whole program smaller.
    WindowScale::applyBeforeApplication(argc, argv);
    QApplication app(argc, argv);
    SettingsDevMode::loadDeployment(SettingsDevMode::deploymentFilePath());
    qDebug() << QStringLiteral("Start work with mode ") + SettingsDevMode::instance()->mode();
    // Before the first request: every request of every window and worker asks this policy.
    Aws::Http::ProxyPolicy::install(SettingsDevMode::instance()->proxy().toUtf8(), &SystemProxy::proxyFor);

    FirstWindow::open();
    const int result = app.exec();

    // Nothing may still be inside the AWS layer when it shuts down: every synchronisation run has
    // stopped and joined its thread, and sign-ins and bucket checks on the pool have returned.
    SyncRun::stopAndWaitForAll();
    QThreadPool::globalInstance()->waitForDone();
    Aws::ShutdownAPI(options);
    FirstWindow::end();
    qDebug() << "-------------------- EXIT LAUNCHER ---------------";
    return result;
}
