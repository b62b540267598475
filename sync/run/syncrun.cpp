// Qt's own pattern for a worker thread: one owner that asks the work to stop, and waits for the
// thread before anything it uses is torn down.
#include "sync/run/syncrun.h"

#include "sync/run/s3downloader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <condition_variable>
#include <set>

namespace {

// Every run that has a live thread, so the process can end them all before the AWS layer goes.
struct Registry
{
    std::mutex mutex;
    std::condition_variable changed;
    std::set<SyncRun *> runs;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

SyncRun::SyncRun(const Aws::Auth::AWSCredentials &credentials,
                 const Aws::Client::ClientConfiguration &configuration, Options options, QObject *parent)
    : QObject(parent), m_credentials(credentials), m_configuration(configuration), m_options(std::move(options)),
      m_watchdog(WaitingLimit, [this](bool waiting) { emit waitingForServer(waiting); })
{
    qRegisterMetaType<SyncResult>();
    // A stop also aborts the request in flight, the worker's permission probe included, which runs
    // before the worker can be asked directly. The check is polled while a request waits, which
    // is when the watchdog looks at the silence.
    m_configuration.cancelCheck = [this, ownerCheck = m_configuration.cancelCheck] {
        m_watchdog.poll();
        return m_stopRequested.load(std::memory_order_relaxed) || (ownerCheck && ownerCheck());
    };
    // Every request of the run (probe, manifest, checks, transfers) passes here.
    m_configuration.activity = [this, ownerActivity = m_configuration.activity](Aws::Client::RequestActivity what) {
        switch (what) {
        case Aws::Client::RequestActivity::Started:
            m_watchdog.requestStarted();
            break;
        case Aws::Client::RequestActivity::Answered:
            m_watchdog.answered();
            break;
        case Aws::Client::RequestActivity::Ended:
            m_watchdog.requestEnded();
            break;
        }
        if (ownerActivity)
            ownerActivity(what);
    };
}

SyncRun::~SyncRun()
{
    stop();
    wait();
}

void SyncRun::setWorkerSetup(std::function<void(S3Downloader &)> setup)
{
    m_setup = std::move(setup);
}

void SyncRun::start()
{
    if (m_thread)
        return;
    m_thread = QThread::create([this] { runOnThread(); });
    m_thread->setObjectName(QStringLiteral("sync ") + m_options.hashesName);
    connect(m_thread, &QThread::finished, this, &SyncRun::onThreadFinished);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // A quitting application ends the run before the event loop returns to main().
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            stop();
            wait();
        });
    }
    {
        std::lock_guard lock(registry().mutex);
        registry().runs.insert(this);
    }
    m_thread->start();
}

void SyncRun::runOnThread()
{
    struct Leave
    {
        SyncRun *run;
        ~Leave()
        {
            // Every request has ended with the worker: a silence reported is withdrawn before the end.
            run->m_watchdog.reset();
            std::lock_guard lock(registry().mutex);
            registry().runs.erase(run);
            registry().changed.notify_all();
        }
    } leave{this};
    S3Downloader worker(m_credentials, m_configuration, m_options.bucket, m_options.localRoot,
                        m_options.downloadRoot, m_options.hashesName, m_options.checkMaintenance);
    if (m_setup)
        m_setup(worker);
    // Signal to signal: each reaches this object's thread through a queued connection, in order.
    connect(&worker, &S3Downloader::downloadStarted, this, &SyncRun::downloadStarted);
    connect(&worker, &S3Downloader::downloadFinished, this, &SyncRun::downloadFinished);
    connect(&worker, &S3Downloader::downloadedFilesCountUpdated, this, &SyncRun::downloadedFilesCountUpdated);
    connect(&worker, &S3Downloader::downloadVersionFile, this, &SyncRun::downloadVersionFile);
    connect(&worker, &S3Downloader::showNetworkError, this, &SyncRun::showNetworkError);
    connect(&worker, &S3Downloader::hideNetworkError, this, &SyncRun::hideNetworkError);
    connect(&worker, &S3Downloader::errorDownloadFile, this, &SyncRun::errorDownloadFile);
    connect(&worker, &S3Downloader::errorMaintance, this, &SyncRun::errorMaintance);
    connect(&worker, &S3Downloader::workFinished, this, &SyncRun::workFinished);

    // Whichever of stop() and this store comes second sees the other.
    {
        std::lock_guard lock(m_workerMutex);
        m_worker.store(&worker);
    }
    if (m_stopRequested.load())
        worker.requestStop();
    worker.start();
    {
        std::lock_guard lock(m_workerMutex);
        m_worker.store(nullptr);
        m_finalError = worker.lastError();
    }

    {
        std::lock_guard lock(m_resultMutex);
        m_result = worker.result();
        m_stats = worker.stats();
    }
    // The worker and its clients are gone once this returns; nothing of the run touches AWS after.
}

void SyncRun::onThreadFinished()
{
    const SyncResult outcome = result();
    emit finished(outcome);
}

void SyncRun::stop()
{
    m_stopRequested.store(true);
    // The worker object lives until runOnThread returns, which wait() and the destructor sit out.
    if (S3Downloader *worker = m_worker.load())
        worker->requestStop();
}

void SyncRun::wait()
{
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
}

bool SyncRun::isRunning() const
{
    return m_thread && m_thread->isRunning();
}

SyncResult SyncRun::result() const
{
    std::lock_guard lock(m_resultMutex);
    return m_result;
}

S3Downloader::Stats SyncRun::stats() const
{
    std::lock_guard lock(m_resultMutex);
    return m_stats;
}

QString SyncRun::lastError() const
{
    std::lock_guard lock(m_workerMutex);
    const S3Downloader *worker = m_worker.load();
    return worker ? worker->lastError() : m_finalError;
}

void SyncRun::stopAndWaitForAll()
{
    std::unique_lock lock(registry().mutex);
    for (SyncRun *run : registry().runs) {
        run->m_stopRequested.store(true);
        if (S3Downloader *worker = run->m_worker.load())
            worker->requestStop();
    }
    // Each run leaves the registry when its thread's work has returned, worker destroyed.
    registry().changed.wait(lock, [] { return registry().runs.empty(); });
}

int SyncRun::activeRuns()
{
    std::lock_guard lock(registry().mutex);
    return int(registry().runs.size());
}
