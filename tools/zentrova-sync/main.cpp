// One synchronisation run without a window: dedicated servers, CI and benchmarks.
//   zentrova-sync client GAME_FOLDER [--developer]   the game client into GAME_FOLDER/Zentrova
//   zentrova-sync launcher                           the launcher's files, staged in "tmp_launcher"
// Exit status: 0 done, 1 failed or stopped, 2 maintenance.
#include "app/constants.h"
#include "app/logsink.h"
#include "app/settingsdevmode.h"
#include "aws/awsapi.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "sync/s3downloader.h"
#include "tools/zentrova-sync/progressbar.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

enum ExitStatus { Done = 0, Failed = 1, Maintenance = 2 };

std::atomic<S3Downloader *> g_worker{nullptr};

extern "C" void onInterrupt(int)
{
    // Only an atomic store happens here; a second Ctrl-C ends the process the usual way.
    if (S3Downloader *worker = g_worker.load())
        worker->requestStop();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

struct LogFileDetach
{
    ~LogFileDetach() { LogSink::setLogFile(nullptr); }
};

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(LogSink::messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentrova-sync"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brings a folder into agreement with its bucket's manifest."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("client or launcher"));
    parser.addPositionalArgument(QStringLiteral("GAME_FOLDER"), QStringLiteral("client mode: the game folder"), QStringLiteral("[GAME_FOLDER]"));
    const QCommandLineOption developerOption(QStringLiteral("developer"), QStringLiteral("Skip the maintenance check."));
    const QCommandLineOption deploymentOption(QStringLiteral("deployment"),
                                              QStringLiteral("Deployment file (default: as the launcher finds it)."),
                                              QStringLiteral("FILE"));
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("Log file (default: Logs/<start time>.txt in the working folder)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("No progress bar."));
    parser.addOptions({developerOption, deploymentOption, logOption, quietOption});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const QString mode = args.value(0);
    const bool clientMode = mode == QLatin1String("client");
    if ((clientMode && args.size() != 2) || (mode == QLatin1String("launcher") && args.size() != 1)
        || (!clientMode && mode != QLatin1String("launcher"))) {
        parser.showHelp(Failed);
    }

    QString logPath = parser.value(logOption);
    if (logPath.isEmpty()) {
        const QString folder = QDir::currentPath() + QDir::separator() + QStringLiteral("Logs");
        QDir().mkpath(folder);
        logPath = folder + QDir::separator()
            + QDateTime::currentDateTime().toString(QStringLiteral("dd_MM_yyyy_hh_mm_ss")) + QStringLiteral(".txt");
    }
    QFile logFile(logPath);
    const LogFileDetach detach;
    if (!logFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        say(QStringLiteral("zentrova-sync: cannot write the log file %1").arg(logPath));
    LogSink::setLogFile(&logFile);
    qDebug() << "-------------------- START ZENTROVA-SYNC ---------------";
    qDebug() << Constants::LauncherVersion;

    const QString deployment = parser.isSet(deploymentOption) ? parser.value(deploymentOption)
                                                               : SettingsDevMode::deploymentFilePath();
    if (!SettingsDevMode::loadDeployment(deployment)) {
        say(QStringLiteral("zentrova-sync: no deployment file at %1").arg(deployment));
        return Failed;
    }

    const Aws::SDKOptions options;
    Aws::InitAPI(options);
    int status = Failed;
    {
        SettingsDevMode *settings = SettingsDevMode::instance();
        const Aws::Auth::AWSCredentials credentials(settings->awsAccessKeyId().toStdString(),
                                                    settings->awsSecretKey().toStdString());
        Aws::Client::ClientConfiguration configuration;
        configuration.region = "eu-central-1";

        QString folder;
        std::unique_ptr<S3Downloader> worker;
        if (clientMode) {
            folder = QDir::cleanPath(args.at(1) + QDir::separator() + QStringLiteral("Zentrova"));
            worker = std::make_unique<S3Downloader>(credentials, configuration, settings->bucketClient(), folder,
                                                    folder, QStringLiteral("clientHashes"),
                                                    !parser.isSet(developerOption));
        } else {
            folder = Constants::UpdateStagingFolder;
            worker = std::make_unique<S3Downloader>(credentials, configuration, settings->bucketLauncher(),
                                                    QStringLiteral("."), folder,
                                                    QStringLiteral("launcherHashes"), false);
        }

        ProgressBar bar(!parser.isSet(quietOption));
        bool finished = false;
        bool fetched = false;
        bool failed = false;
        QString message;
        QObject context;
        QObject::connect(worker.get(), &S3Downloader::downloadedFilesCountUpdated, &context,
                         [&](quint64 done, quint64 total) { bar.update(done, total); });
        QObject::connect(worker.get(), &S3Downloader::showNetworkError, &context,
                         [&] { bar.note(QStringLiteral("no connection, retrying")); });
        QObject::connect(worker.get(), &S3Downloader::hideNetworkError, &context, [&] { bar.note(QString()); });
        QObject::connect(worker.get(), &S3Downloader::downloadFinished, &context, [&](bool res) {
            finished = true;
            fetched = res;
        });
        QObject::connect(worker.get(), &S3Downloader::errorDownloadFile, &context, [&](const QString &error) {
            failed = true;
            message = error;
        });
        QObject::connect(worker.get(), &S3Downloader::errorMaintance, &context, [&](const QString &text) {
            status = Maintenance;
            message = text;
        });

        QThread thread;
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker.get(), &S3Downloader::start);
        QObject::connect(worker.get(), &S3Downloader::workFinished, &thread, &QThread::quit);
        QObject::connect(&thread, &QThread::finished, &app, &QCoreApplication::quit);

        g_worker = worker.get();
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        thread.start();
        app.exec();
        thread.wait();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        g_worker = nullptr;
        bar.finish();

        if (worker->isStopRequested()) {
            say(QStringLiteral("zentrova-sync: stopped; run again to finish"));
            status = Failed;
        } else if (status == Maintenance) {
            say(QStringLiteral("zentrova-sync: maintenance: %1").arg(message));
        } else if (failed) {
            say(QStringLiteral("zentrova-sync: failed%1").arg(message.isEmpty() ? QString() : QStringLiteral(": ") + message));
            status = Failed;
        } else if (finished) {
            say(fetched ? QStringLiteral("zentrova-sync: %1 is up to date (files fetched)").arg(folder)
                        : QStringLiteral("zentrova-sync: %1 is up to date (nothing fetched)").arg(folder));
            status = Done;
        }
        // The worker's thread has ended, so nothing can still be running on it when it is destroyed.
    }
    Aws::ShutdownAPI(options);
    qDebug() << "-------------------- EXIT ZENTROVA-SYNC ---------------";
    return status;
}
