// One synchronisation run without a window: dedicated servers, CI and benchmarks.
//   zentrova-sync client GAME_FOLDER [--developer]   the game client into GAME_FOLDER/Zentrova
//   zentrova-sync launcher                           the launcher's files, staged in "tmp_launcher"
//   --limit-rate RATE                                bytes per second for all transfers (k, M, G suffixes)
// Exit status: 0 done, 1 failed or stopped, 2 maintenance.
#include "aws/awsapi.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "aws/proxypolicy.h"
#include "core/constants.h"
#include "core/logsink.h"
#include "core/settingsdevmode.h"
#include "platform/ownerfiles.h"
#include "platform/systemproxy.h"
#include "sync/run/s3downloader.h"
#include "sync/run/syncrun.h"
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

// Runs one synchronisation from the command line: arguments, log file, rate and deployment are
// checked first, and each failure there returns before the AWS API is started. A SyncRun then
// works while the main thread's event loop feeds its signals to a ProgressBar, and the run's
// result becomes the exit status. A signal handler reaches the run through one shared atomic
// pointer. The run lives in an inner block, so it is destroyed before the API is shut down.
enum ExitStatus { Done = 0, Failed = 1, Maintenance = 2 };

// Null except while main has a live run: set before the handlers are installed and cleared after
// they are removed, so the handler cannot reach a destroyed run.
std::atomic<SyncRun *> g_run{nullptr};

extern "C" void onInterrupt(int)
{
    // Only atomic stores happen here; a second Ctrl-C ends the process the usual way.
    if (SyncRun *run = g_run.load())
        run->stop();
    // Both signals are reset, so a SIGINT followed by a SIGTERM also ends the process at once.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// "500000", "800k", "10M", "1G" (binary multiples); -1 when not a rate.
qint64 parseRate(QString text)
{
    // "10M" sets unit to 1048576, loses its suffix and gives 10 * 1048576 = 10485760; "1.5k" gives
    // 1536.
    text = text.trimmed();
    qint64 unit = 1;
    if (text.endsWith(QLatin1Char('k'), Qt::CaseInsensitive))
        unit = qint64(1) << 10;
    else if (text.endsWith(QLatin1Char('M'), Qt::CaseInsensitive))
        unit = qint64(1) << 20;
    else if (text.endsWith(QLatin1Char('G'), Qt::CaseInsensitive))
        unit = qint64(1) << 30;
    if (unit != 1)
        text.chop(1);
    bool ok = false;
    const double value = text.toDouble(&ok);
    // The limit applies to the product, not to the typed number: "1000000G" is about 1.07e15 and
    // is refused.
    if (!ok || value <= 0 || value * double(unit) > 1e15)
        return -1;
    // The fraction is cut off, so "0.5" passes the checks and still returns 0; the caller must
    // therefore refuse 0 as well as -1.
    return qint64(value * double(unit));
}

// Standard error carries messages and the bar alike, so a message printed while the bar is on
// screen would land on its line.
void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// Takes the log file away from LogSink on each return from main that follows its declaration, so
// the sink is not left with a pointer to a destroyed QFile.
struct LogFileDetach
{
    ~LogFileDetach() { LogSink::setLogFile(nullptr); }
};

} // namespace

int main(int argc, char *argv[])
{
    // Installed before the application object, so that messages from its construction go through
    // LogSink too.
    qInstallMessageHandler(LogSink::messageHandler);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentrova-sync"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Brings a folder into agreement with its bucket's manifest."));
    const QCommandLineOption helpOption = parser.addHelpOption();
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
    const QCommandLineOption rateOption(QStringLiteral("limit-rate"),
                                        QStringLiteral("Bytes per second for all transfers together (k, M, G suffixes)."),
                                        QStringLiteral("RATE"));
    parser.addOptions({developerOption, deploymentOption, logOption, quietOption, rateOption});
    // Help and usage errors return from main like every other end: QCommandLineParser::process and
    // showHelp end the program with exit() while the application object is alive, and under Wine
    // (static Qt, mingw-w64) such an exit never finished.
    if (!parser.parse(QCoreApplication::arguments())) {
        say(parser.errorText());
        say(parser.helpText());
        return Failed;
    }
    // Tested before the mode, since --help alone has no mode and would otherwise count as a usage
    // error.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }

    const QStringList args = parser.positionalArguments();
    // value(0) gives an empty string when there are no arguments, which matches neither mode and
    // ends in the usage error below.
    const QString mode = args.value(0);
    const bool clientMode = mode == QLatin1String("client");
    // The argument count must be exact: "client" alone and "launcher somefolder" both print the
    // help and fail.
    if ((clientMode && args.size() != 2) || (mode == QLatin1String("launcher") && args.size() != 1)
        || (!clientMode && mode != QLatin1String("launcher"))) {
        say(parser.helpText());
        return Failed;
    }

    QString logPath = parser.value(logOption);
    if (logPath.isEmpty()) {
        const QString folder = QDir::currentPath() + QDir::separator() + QStringLiteral("Logs");
        OwnerFiles::prepareFolder(folder);
        logPath = folder + QDir::separator()
            + QDateTime::currentDateTime().toString(QStringLiteral("dd_MM_yyyy_hh_mm_ss")) + QStringLiteral(".txt");
    }
    QFile logFile(logPath);
    OwnerFiles::prepareFile(logPath);
    // Must stay declared after logFile: locals are destroyed in reverse order, so the sink is
    // detached while the file still exists.
    const LogFileDetach detach;
    // A log that cannot be opened is reported but does not stop the run.
    if (!logFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        say(QStringLiteral("zentrova-sync: cannot write the log file %1").arg(logPath));
    LogSink::setLogFile(&logFile);
    qDebug() << "-------------------- START ZENTROVA-SYNC ---------------";
    qDebug() << Constants::LauncherVersion;

    // -1 means no limit; the worker setup further down is installed only for a positive value.
    qint64 rateLimit = -1;
    if (parser.isSet(rateOption)) {
        rateLimit = parseRate(parser.value(rateOption));
        if (rateLimit <= 0) {
            say(QStringLiteral("zentrova-sync: --limit-rate wants a number of bytes per second, such as 800k or 10M"));
            return Failed;
        }
    }

    // The deployment is loaded before the proxy, credentials and bucket names are read from the
    // settings. Failing here needs no ShutdownAPI, because InitAPI has not run yet.
    const QString deployment = parser.isSet(deploymentOption) ? parser.value(deploymentOption)
                                                               : SettingsDevMode::deploymentFilePath();
    if (!SettingsDevMode::loadDeployment(deployment)) {
        say(QStringLiteral("zentrova-sync: no deployment file at %1").arg(deployment));
        return Failed;
    }

    const Aws::SDKOptions options;
    Aws::InitAPI(options);
    Aws::Http::ProxyPolicy::install(SettingsDevMode::instance()->proxy().toUtf8(), &SystemProxy::proxyFor);
    // Stays a failure unless a case of the switch below says otherwise.
    int status = Failed;
    {
        // The AWS objects and the run belong to this block so that they are gone when ShutdownAPI
        // is called.
        SettingsDevMode *settings = SettingsDevMode::instance();
        const Aws::Auth::AWSCredentials credentials(settings->awsAccessKeyId().toStdString(),
                                                    settings->awsSecretKey().toStdString());
        Aws::Client::ClientConfiguration configuration;
        configuration.region = "eu-central-1";

        QString folder;
        SyncRun::Options runOptions;
        if (clientMode) {
            // cleanPath absorbs a trailing slash: "/srv/game/" becomes "/srv/game/Zentrova".
            folder = QDir::cleanPath(args.at(1) + QDir::separator() + QStringLiteral("Zentrova"));
            // The values go by position: bucket, two folders, a hashes name and whether to check
            // for maintenance. Client mode passes the same folder twice.
            runOptions = {settings->bucketClient(), folder, folder, QStringLiteral("clientHashes"),
                       !parser.isSet(developerOption)};
        } else {
            folder = Constants::UpdateStagingFolder;
            // Here the two folders differ, the working folder and the staging folder. The
            // maintenance check is off in any case, so --developer changes nothing in this mode.
            runOptions = {settings->bucketLauncher(), QStringLiteral("."), folder, QStringLiteral("launcherHashes"), false};
        }
        SyncRun run(credentials, configuration, runOptions);
        // The limit is captured by value, so the function does not depend on when it is called.
        if (rateLimit > 0)
            run.setWorkerSetup([rateLimit](S3Downloader &worker) { worker.setRateLimit(rateLimit); });

        ProgressBar bar(!parser.isSet(quietOption));
        // Receiver for the lambdas below. It lives in the main thread, so signals emitted from
        // another thread are queued and the bar is touched by the main thread alone. Declared
        // after bar, it is destroyed first, which disconnects the lambdas before the bar they
        // refer to goes away.
        QObject context;
        QObject::connect(&run, &SyncRun::downloadedFilesCountUpdated, &context,
                         [&](quint64 done, quint64 total) { bar.update(done, total); });
        QObject::connect(&run, &SyncRun::showNetworkError, &context,
                         [&] { bar.note(QStringLiteral("no connection, retrying")); });
        QObject::connect(&run, &SyncRun::hideNetworkError, &context, [&] { bar.note(QString()); });
        // A server that accepts and never answers: said after five silent seconds.
        QObject::connect(&run, &SyncRun::waitingForServer, &context, [&](bool waiting) { bar.setWaiting(waiting); });
        // Connected before start(). If the signal comes from another thread it is queued, so even
        // a run that ends before exec() begins still quits the loop.
        QObject::connect(&run, &SyncRun::finished, &app, &QCoreApplication::quit);

        // The pointer comes before the handlers, so a signal arriving right after their
        // installation finds the run.
        g_run = &run;
        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        run.start();
        app.exec();
        // Leaving the event loop only means that quit was called; the run is waited for before its
        // result and figures are read.
        run.wait();
        // Reverse order of the setup: handlers off first, then the pointer cleared, both before
        // run is destroyed.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        g_run = nullptr;
        // Ends the bar's line, so the summary starts on a line of its own.
        bar.finish();

        const SyncResult result = run.result();
        const S3Downloader::Stats stats = run.stats();
        // Bytes are divided by 1048576 and shown with one decimal: 1572864 prints as 1.5.
        say(QStringLiteral("zentrova-sync: %1 local files read, %2 taken from the cache; %3 MiB fetched, %4 MiB resumed, "
                           "%5 MiB reused from old copies")
                .arg(stats.filesHashed)
                .arg(stats.filesFromCache)
                .arg(double(stats.bytesFetched) / (1 << 20), 0, 'f', 1)
                .arg(double(stats.bytesResumed) / (1 << 20), 0, 'f', 1)
                .arg(double(stats.bytesReused) / (1 << 20), 0, 'f', 1));
        switch (result.kind) {
        case SyncResult::Kind::Stopped:
            say(QStringLiteral("zentrova-sync: stopped; run again to finish"));
            status = Failed;
            break;
        // Has its own exit status, so a calling script can tell it from a failure and try later.
        case SyncResult::Kind::Maintenance:
            say(QStringLiteral("zentrova-sync: maintenance: %1").arg(result.message));
            status = Maintenance;
            break;
        case SyncResult::Kind::Failed:
            say(QStringLiteral("zentrova-sync: failed: %1").arg(result.describe()));
            status = Failed;
            break;
        // This case and the next both exit with 0; only the text tells whether files were fetched.
        case SyncResult::Kind::UpToDate:
            say(QStringLiteral("zentrova-sync: %1 is up to date (nothing fetched)").arg(folder));
            status = Done;
            break;
        case SyncResult::Kind::Updated:
            say(QStringLiteral("zentrova-sync: %1 is up to date (files fetched)").arg(folder));
            status = Done;
            break;
        }
        // The worker's thread has ended, so nothing can still be running on it when it is destroyed.
    }
    // Comes before ShutdownAPI, since no transfer may still be using the API when it is shut down.
    SyncRun::stopAndWaitForAll();
    Aws::ShutdownAPI(options);
    qDebug() << "-------------------- EXIT ZENTROVA-SYNC ---------------";
    return status;
}
