// The one owner of a synchronisation run: builds the worker on a thread of its own, forwards its
// signals, and stops the run and joins its thread before anything the run uses goes away.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "sync/run/s3downloader.h"
#include "sync/syncresult.h"
#include "sync/transfer/transferwatchdog.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

class QThread;

class SyncRun : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString bucket;
        QString localRoot;    // the folder compared with the manifest
        QString downloadRoot; // the folder written
        QString hashesName;   // "clientHashes" or "launcherHashes"
        bool checkMaintenance = false;
    };

    SyncRun(const Aws::Auth::AWSCredentials &credentials, const Aws::Client::ClientConfiguration &configuration,
            Options options, QObject *parent = nullptr);
    // Stops a run in progress and waits for its thread.
    ~SyncRun() override;

    SyncRun(const SyncRun &) = delete;
    SyncRun &operator=(const SyncRun &) = delete;

    // Called on the worker's thread right after the worker is built, before its run starts.
    void setWorkerSetup(std::function<void(S3Downloader &)> setup);

    // Starts the run once; the worker (and its blocking permission probe) is built on the run's
    // own thread, so this returns at once.
    void start();
    // Asks the run to end as soon as it can; returns at once. Safe from any thread.
    void stop();
    // Blocks until the run's thread has ended (at once when it never started).
    void wait();
    bool isRunning() const;
    // The result of the finished run; UpToDate before the run ends.
    SyncResult result() const;
    // What the finished run did (files read, bytes fetched).
    S3Downloader::Stats stats() const;
    // The worker's current error text (what errorDownloadFile carries), kept after the run ends.
    QString lastError() const;

    // Stops every run still going and waits until none is inside its work any more: the AWS layer
    // may be shut down after.
    static void stopAndWaitForAll();
    static int activeRuns();

    static constexpr std::chrono::milliseconds WaitingLimit{5000};

signals:
    void downloadStarted();
    void downloadFinished(bool filedDownloaded);
    void downloadedFilesCountUpdated(quint64 newCount, quint64 total);
    void downloadVersionFile();
    void showNetworkError();
    void hideNetworkError();
    void errorDownloadFile(QString error);
    void errorMaintance(QString error);
    void workFinished();
    // True when the run's requests have had no answer for WaitingLimit, false when bytes flow again;
    // a true is always withdrawn before finished.
    void waitingForServer(bool waiting);
    // Last of all, after workFinished, once the run's thread has ended.
    void finished(SyncResult result);

private:
    void runOnThread();
    void onThreadFinished();

    Aws::Auth::AWSCredentials m_credentials;
    Aws::Client::ClientConfiguration m_configuration;
    Options m_options;
    std::function<void(S3Downloader &)> m_setup;
    QThread *m_thread = nullptr;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<S3Downloader *> m_worker{nullptr};
    // Held while the worker is published or withdrawn, so lastError() never meets a dying worker.
    mutable std::mutex m_workerMutex;
    QString m_finalError;
    mutable std::mutex m_resultMutex;
    SyncResult m_result;
    S3Downloader::Stats m_stats;
    TransferWatchdog m_watchdog;
};
