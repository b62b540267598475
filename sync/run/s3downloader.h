// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
// It reads the manifest once, compares it with the folder (digests come from a cache when a
// file's facts are unchanged), and fetches what differs with up to ten requests in flight across
// files and ranges, each written straight to disk at its offset.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "platform/filefacts.h"
#include "sync/delta/deltasource.h"
#include "sync/folder/folderseal.h"
#include "sync/folder/syncplan.h"
#include "sync/manifest/manifestreader.h"
#include "sync/release/releasefetchplan.h"
#include "sync/run/transferlanes.h"
#include "sync/syncresult.h"
#include "sync/transfer/objectfetcher.h"
#include "sync/transfer/threadpool.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class ChunkListCache;
class ContentSources;
class ReleaseManifest;
class ReleaseSource;
class ReleaseTransfer;
class FileSink;
class HashCache;
class ManifestSource;
class RateLimiter;

namespace Aws::S3 {
class S3Client;
}

class S3Downloader : public QObject
{
    Q_OBJECT

public:
    // Builds the main client and starts the bucket's permission probe (one request, on its own
    // connection and thread; the destructor waits for it). Build it on the thread that will run it
    // (the run owner does), never on a window's thread.
    S3Downloader(const Aws::Auth::AWSCredentials &credentials,
                 const Aws::Client::ClientConfiguration &configuration,
                 QString bucket, QString localRoot, QString downloadRoot, QString hashesName,
                 bool checkMaintenance);
    ~S3Downloader() override;

    S3Downloader(const S3Downloader &) = delete;
    S3Downloader &operator=(const S3Downloader &) = delete;

    // Empty: no maintenance; otherwise the text to show. Blocking; callable from the owner's thread.
    QString checkMaintanceBucket();
    // Empty: bucket not reachable; "Undefine": no usable version file; else the file's text.
    QString getVersionFile();

    // Asks a running synchronisation to end as soon as possible. Callable from any thread; the run
    // then cancels its requests, keeps what large files had written for the next run, and emits
    // workFinished without any other outcome.
    void requestStop();
    bool isStopRequested() const;

    // The text the run hands to errorDownloadFile; safe to read from any thread.
    QString lastError() const;
    // How the run ended; complete once workFinished has been emitted. Safe from any thread.
    SyncResult result() const;

    // Before start(): bytes per second shared by every transfer of the run; 0 for none. The
    // deployment's maxDownloadRate is the default.
    void setRateLimit(qint64 bytesPerSecond);
    // Before start(): when false, every local file is read again instead of trusting the cache.
    void setUseHashCache(bool use);
    // What the run did, for the tool's summary and the tests; safe from any thread.
    struct Stats
    {
        quint64 filesHashed = 0;    // local files read to take their digest
        quint64 filesFromCache = 0; // local digests taken from the cache, files not read
        quint64 bytesFetched = 0;   // body bytes received
        quint64 bytesResumed = 0;   // bytes an earlier run had already written
        quint64 bytesReused = 0;    // bytes a delta update took from the old copy of a file
    };
    Stats stats() const;

    // Tests only, before start(): the pause before each second chance (5 s otherwise).
    void setRetryPauseForTesting(int milliseconds);
    // Tests only, before start(): the length of a range, so that range arithmetic and resume can
    // be exercised without objects of gigabytes.
    void setPartSizeForTesting(quint64 bytes);

public slots:
    void start();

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

private:
    bool getObjectAcl();
    bool checkConnection();
    // Waits the retry pause in short slices; false once the run is asked to end.
    bool retryPause();

    ObjectFetcher::Hooks manifestHooks();
    bool checkFreeSpace(const SyncPlan &plan, SyncResult &failure);
    bool downloadFiles(const SyncPlan &plan, SyncResult &failure);
    bool runTransfers(const QList<ManifestEntry> &entries, SyncResult &failure);
    std::unique_ptr<TransferLanes> makeLanes();
    std::unique_ptr<ReleaseTransfer> makeReleaseTransfer();
    TransferLanes::Listener laneListener();
    // A release install: the files come from the release's packs, pieces the disk holds copied.
    struct ReleaseRound
    {
        QList<qint64> files; // indices into the release's files
        ReleaseFetchPlan::LocalLookup lookup;
        ReleaseFetchPlan plan;
    };
    // local: the digests of the files on disk (localFilesHash, or a copy of it when the round is
    // prepared on another thread while the version file arrives).
    ReleaseRound prepareReleaseRound(const QList<ManifestEntry> &entries, const QMap<QString, QString> &local);
    bool runReleaseTransfers(ReleaseRound round, SyncResult &failure);
    // Where the pieces of the files to fetch already lie on disk (see ReleaseFetchPlan::LocalLookup).
    ReleaseFetchPlan::LocalLookup releaseLookup(const QList<qint64> &files, const QMap<QString, QString> &local);
    // The accepted pointer and release manifest beside the installed files (the PLAY check reads
    // them), with a copy of the entries in the hash manifest's format for the checks that read it.
    bool storeReleaseCopies(const ReleaseSource &release, const QList<ManifestEntry> *entries, SyncResult &failure);
    // The end of a start that found the release and the folder as the last check sealed them.
    void finishReleaseSealed(const FolderSeal::Record &seal, const ReleaseSource &release);
    void prepareDeltas(const SyncPlan &plan);
    // The removal pass (client mode) and the update list (self-update) once the files are in.
    // Client mode: the working files earlier runs left (FolderTidy::removeWorkingFiles).
    bool removeWorkingFiles(SyncResult &failure);
    bool tidyFolder(const QList<ManifestEntry> &entries, SyncResult &failure);
    bool isStaging() const;
    // Keeps the folder's seal, or forgets any when there is none to make.
    void keepSeal(const std::optional<FolderSeal::Record> &record);
    // The manifest is read (from its bytes, or as the seal counted it).
    void logManifestRead(qint64 entries) const;
    void logBucketFileChecks(const SyncPlan &plan) const;
    // The end of a start that found the manifest and the folder as the last check sealed them.
    void finishSealed(const FolderSeal::Record &seal, ManifestSource &source, const QByteArray &manifestBytes,
                      const QByteArray &signatureBytes, qint64 sequence);

    void finishRun(const SyncResult &result);
    void setLastError(const QString &error);
    void setResult(SyncResult result);
    bool shouldEnd() const;
    std::unique_ptr<Aws::S3::S3Client> makeClient() const;
    // A reader of the release layout: the content sources' failover reader when hosts are deployed,
    // else the bucket, on lane `lane`'s connection (-1: the run's own, with its second chances).
    std::unique_ptr<ObjectSource> makeReleaseReader(int lane);
    bool sleepUnlessEnding(qint64 milliseconds) const;
    // Keeps a large file's release pieces as its chunk list, for the next update's local copies.
    void rememberPieces(const QString &key, const FileFacts &facts);

    mutable QMutex m_lastErrorMutex;
    QString m_lastError;
    SyncResult m_result;
    Aws::Auth::AWSCredentials m_credentials;
    Aws::Client::ClientConfiguration m_configuration;
    std::unique_ptr<Aws::S3::S3Client> m_client;
    std::unique_ptr<Aws::S3::S3Client> m_probeClient;
    std::thread m_probe;
    QString m_bucket;
    QString m_localRoot;
    QString m_downloadRoot;
    QString m_hashesName;
    QMap<QString, QString> bucketFilesHash;
    // Left empty: the sizes are read from the manifest's entries where a run needs them.
    QMap<QString, qint64> bucketFilesSize;
    QMap<QString, QString> localFilesHash;
    quint64 bucketFilesCount = 0;
    quint64 downloadedFilesCount = 0;
    quint64 totalBytes = 0;
    QString m_maintenanceBucket;
    quint64 progressBytes = 0;
    std::unique_ptr<ThreadPool> m_pool;
    std::vector<std::unique_ptr<Aws::S3::S3Client>> m_partClients;
    bool m_checkMaintenance = false;
    quint64 m_partSize;
    qint64 m_rateLimit = 0;
    bool m_useHashCache = true;
    std::unique_ptr<HashCache> m_hashCache;
    // The folder carried a seal at the start (the digest cache is then loaded only when needed).
    bool m_sealLoaded = false;
    // Set once the folder was compared: a failure before that is one of the comparison.
    bool m_compared = false;
    // Loaded when a run has a delta update to plan; beside the digest cache, used whenever it is.
    std::unique_ptr<ChunkListCache> m_chunkLists;
    std::unique_ptr<RateLimiter> m_rateLimiter;
    QString m_manifestDigest;
    // The deployed manifest keys (raw 32 bytes each); empty: manifests are not verified.
    QList<QByteArray> m_publicKeys;
    bool m_signedManifests = false;
    QString m_publicKeysProblem;

    // Set while the run installs from the release layout: its manifest, and each path's index in it.
    const ReleaseManifest *m_release = nullptr;
    QHash<QString, qint64> m_releaseIndex;
    std::unique_ptr<ReleaseTransfer> m_releaseTransfer;
    // contentUrls or launcherContentUrls: the hosts (and the bucket, with access keys) a release is
    // read from; m_contentProblem fails the run when they are deployed but cannot be used.
    QString m_contentUrlsKey;
    QString m_contentProblem;
    std::unique_ptr<ContentSources> m_contentSources;

    TransferLanes::Counters m_counters;
    std::unique_ptr<TransferLanes> m_lanes;
    std::atomic<quint64> m_filesHashed{0};
    std::atomic<quint64> m_filesFromCache{0};
    int m_retryPauseMs = 5000;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_stopRequested{false};
    const QString m_logPrefix = QStringLiteral("S3Downloader: ");
};
