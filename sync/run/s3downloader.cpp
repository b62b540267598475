// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
#include "sync/run/s3downloader.h"

#include "aws/s3client.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/appdatafolder.h"
#include "platform/atomicreplace.h"
#include "platform/filefacts.h"
#include "platform/folderlock.h"
#include "platform/freespace.h"
#include "sync/cache/hashcache.h"
#include "sync/delta/chunker.h"
#include "sync/delta/chunklistcache.h"
#include "sync/folder/foldercomparison.h"
#include "sync/folder/folderseal.h"
#include "sync/folder/foldertidy.h"
#include "sync/folder/localtree.h"
#include "sync/folder/stagingfolder.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsource.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasesource.h"
#include "sync/run/buckettexts.h"
#include "sync/run/connectivityprobe.h"
#include "sync/run/contentsources.h"
#include "sync/run/releasetransfer.h"
#include "sync/run/transferlanes.h"
#include "sync/transfer/filehash.h"
#include "sync/transfer/filesink.h"
#include "sync/transfer/ratelimiter.h"

#include <QDateTime>
#include <QDebug>
#include <QSaveFile>
#include <QDir>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <future>
#include <string>

namespace {

constexpr quint64 PartSize = 58720256; // 56 MiB

// With signed manifests files are judged by SHA-256: the digests and the seal recorded while they
// were judged by MD5 alone are kept apart and never taken for proof.
HashCache::Check digestCheck(bool signedManifests)
{
    return signedManifests ? HashCache::Check::Sha256 : HashCache::Check::Md5;
}

constexpr int Lanes = TransferLanes::Lanes;
constexpr int PoolQueueLimit = 10;
constexpr int WaitPollMs = 50;
constexpr int FolderLockWaitMs = 3000;

const QString ClientHashes = QStringLiteral("clientHashes");
const QString LauncherHashes = QStringLiteral("launcherHashes");
const QString VersionFile = QStringLiteral("version.txt");

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

S3Downloader::S3Downloader(const Aws::Auth::AWSCredentials &credentials,
                           const Aws::Client::ClientConfiguration &configuration, QString bucket,
                           QString localRoot, QString downloadRoot, QString hashesName, bool checkMaintenance)
    : m_credentials(credentials),
      m_configuration(configuration),
      m_bucket(std::move(bucket)),
      m_localRoot(std::move(localRoot)),
      m_downloadRoot(std::move(downloadRoot)),
      m_hashesName(std::move(hashesName)),
      m_checkMaintenance(checkMaintenance),
      m_partSize(PartSize)
{
    m_maintenanceBucket = SettingsDevMode::instance()->maintanceBucketName();
    m_rateLimit = SettingsDevMode::instance()->maxDownloadRate();
    const QString keys = SettingsDevMode::instance()->manifestPublicKeys();
    m_signedManifests = SettingsDevMode::instance()->manifestKeysDeployed();
    // Keys that do not parse (the deployment loader keeps them as written): every run fails rather
    // than run unverified.
    if (m_signedManifests && !ManifestSignature::parsePublicKeys(keys, &m_publicKeys, &m_publicKeysProblem))
        m_publicKeys.clear();

    const QString endpoint = SettingsDevMode::instance()->s3Endpoint();
    if (!endpoint.isEmpty())
        m_configuration.endpointOverride = utf8(endpoint);
    // A stop request, or the run's first failure, aborts every request in flight.
    m_configuration.cancelCheck = [this, ownerCheck = m_configuration.cancelCheck] {
        return shouldEnd() || (ownerCheck && ownerCheck());
    };

    // Web hosts serving the published release (CDNs, mirrors): judged here, refused at the start of
    // the run when they cannot be used.
    const bool launcher = m_hashesName == LauncherHashes;
    m_contentUrlsKey = launcher ? QStringLiteral("launcherContentUrls") : QStringLiteral("contentUrls");
    const QString contentUrls = launcher ? SettingsDevMode::instance()->launcherContentUrls() : SettingsDevMode::instance()->contentUrls();
    const bool bucketDeployed = !m_credentials.GetAWSAccessKeyId().empty();
    if (!contentUrls.isEmpty()) {
        QList<QUrl> hosts;
        if (!m_signedManifests)
            m_contentProblem = ContentSources::keysRequired(m_contentUrlsKey);
        else if (ContentSources::parseUrls(contentUrls, m_contentUrlsKey, &hosts, &m_contentProblem))
            m_contentSources = std::make_unique<ContentSources>(
                hosts, bucketDeployed ? std::optional<ContentSources::Bucket>({m_credentials, m_bucket}) : std::nullopt,
                m_configuration);
        if (m_contentProblem.isEmpty() && !m_contentSources)
            m_contentProblem = m_contentUrlsKey + QStringLiteral(" cannot be used");
    }

    m_client = makeClient();
    // The permission probe only logs what it finds: on its own connection, so the run's first
    // request (the manifest's) need not wait behind it. Without access keys there is nothing to ask.
    m_probeClient = makeClient();
    if (contentUrls.isEmpty() || bucketDeployed)
        m_probe = std::thread([this] { getObjectAcl(); });
}

bool S3Downloader::sleepUnlessEnding(qint64 milliseconds) const
{
    for (qint64 slept = 0; slept < milliseconds; slept += WaitPollMs) {
        if (shouldEnd())
            return false;
        QThread::msleep(quint64(std::min<qint64>(WaitPollMs, milliseconds - slept)));
    }
    return !shouldEnd();
}

std::unique_ptr<ObjectSource> S3Downloader::makeReleaseReader(int lane)
{
    if (m_contentSources)
        return m_contentSources->makeReader([this] { return shouldEnd(); },
                                            [this](qint64 ms) { return sleepUnlessEnding(ms); });
    if (lane < 0)
        return std::make_unique<ObjectFetcher>(*m_client, m_bucket, manifestHooks());
    return std::make_unique<ObjectFetcher>(*m_partClients[size_t(lane)], m_bucket, ObjectFetcher::Hooks{});
}

S3Downloader::~S3Downloader()
{
    if (m_probe.joinable())
        m_probe.join();
    if (m_pool)
        m_pool->stop();
}

std::unique_ptr<Aws::S3::S3Client> S3Downloader::makeClient() const
{
    return std::make_unique<Aws::S3::S3Client>(m_credentials, m_configuration);
}

void S3Downloader::requestStop()
{
    // Only an atomic store: this is called from signal handlers too. The run's waits poll it.
    m_stopRequested.store(true);
}

bool S3Downloader::isStopRequested() const
{
    return m_stopRequested.load();
}

bool S3Downloader::shouldEnd() const
{
    return m_stopRequested.load(std::memory_order_relaxed) || m_abort.load(std::memory_order_relaxed);
}

QString S3Downloader::lastError() const
{
    QMutexLocker locker(&m_lastErrorMutex);
    return m_lastError;
}

SyncResult S3Downloader::result() const
{
    QMutexLocker locker(&m_lastErrorMutex);
    return m_result;
}

void S3Downloader::setResult(SyncResult result)
{
    QMutexLocker locker(&m_lastErrorMutex);
    m_result = std::move(result);
}

void S3Downloader::setLastError(const QString &error)
{
    QMutexLocker locker(&m_lastErrorMutex);
    m_lastError = error;
}

void S3Downloader::setRateLimit(qint64 bytesPerSecond)
{
    m_rateLimit = std::max<qint64>(0, bytesPerSecond);
}

void S3Downloader::setUseHashCache(bool use)
{
    m_useHashCache = use;
}

void S3Downloader::setPartSizeForTesting(quint64 bytes)
{
    m_partSize = std::max<quint64>(1, bytes);
}

void S3Downloader::setRetryPauseForTesting(int milliseconds)
{
    m_retryPauseMs = std::max(0, milliseconds);
}

S3Downloader::Stats S3Downloader::stats() const
{
    Stats out;
    out.filesHashed = m_filesHashed.load();
    out.filesFromCache = m_filesFromCache.load();
    out.bytesFetched = m_counters.fetched.load();
    out.bytesResumed = m_counters.resumed.load();
    out.bytesReused = m_counters.reused.load();
    return out;
}

// ---- S3 object access ---------------------------------------------------------------------------

bool S3Downloader::getObjectAcl()
{
    return BucketTexts::logPermissions(*m_probeClient, m_bucket);
}

QString S3Downloader::checkMaintanceBucket()
{
    return BucketTexts::maintenanceText(*m_client, m_maintenanceBucket);
}

QString S3Downloader::getVersionFile()
{
    return BucketTexts::versionText(*m_client, m_bucket);
}

bool S3Downloader::checkConnection()
{
    return ConnectivityProbe::reachable(SettingsDevMode::instance()->connectivityProbeHost(), [this] { return shouldEnd(); });
}

bool S3Downloader::retryPause()
{
    for (int slept = 0; slept < m_retryPauseMs; slept += WaitPollMs) {
        if (shouldEnd())
            return false;
        QThread::msleep(WaitPollMs);
    }
    return !shouldEnd();
}

// ---- The manifest -------------------------------------------------------------------------------

ObjectFetcher::Hooks S3Downloader::manifestHooks()
{
    ObjectFetcher::Hooks hooks;
    hooks.pause = [this] { return retryPause(); };
    hooks.probe = [this] { return checkConnection(); };
    hooks.networkDown = [this] { emit showNetworkError(); };
    hooks.networkBack = [this] { emit hideNetworkError(); };
    hooks.stopped = [this] { return shouldEnd(); };
    return hooks;
}


// ---- Transfers ----------------------------------------------------------------------------------

bool S3Downloader::checkFreeSpace(const SyncPlan &plan, SyncResult &failure)
{
    const qint64 available = FreeSpace::bytesAvailable(m_downloadRoot);
    if (available >= 0 && quint64(available) < plan.bytesToFetch) {
        failure = SyncResult::failed(SyncResult::Failure::DiskFull, m_downloadRoot,
                         QStringLiteral("%1 bytes free").arg(available));
        failure.bytesNeeded = plan.bytesToFetch;
        return false;
    }
    return true;
}

bool S3Downloader::downloadFiles(const SyncPlan &plan, SyncResult &failure)
{
    qDebug() << m_logPrefix << "START download files";
    qDebug() << m_logPrefix << "bucketFilesHash.isEmpty()=" << bucketFilesHash.isEmpty()
             << "localFilesHash.isEmpty()= " << localFilesHash.isEmpty();
    qDebug() << m_logPrefix << "bucketFilesHash.size()=" << qint64(bucketFilesHash.size())
             << "localFilesHash.size()= " << qint64(localFilesHash.size());
    if (SettingsDevMode::instance()->logsEveryFile())
        logBucketFileChecks(plan);
    bucketFilesCount = quint64(bucketFilesHash.size());
    totalBytes = plan.bytesToFetch;
    progressBytes = 0;
    emit downloadedFilesCountUpdated(progressBytes, totalBytes);

    // The version file goes first and alone: the window shows the new version while the rest
    // arrives.
    QList<ManifestEntry> first;
    QList<ManifestEntry> rest;
    for (const ManifestEntry &entry : plan.fetch)
        (entry.key == VersionFile ? first : rest).append(entry);
    // From a release, the rest's plan (and the chunking of old copies it may need) is made while the
    // version file arrives: on a copy of the local digests without the version file, which changes
    // meanwhile. (A version file of several pieces would have its pieces remembered meanwhile: then
    // not.)
    std::future<ReleaseRound> restRound;
    const auto versionIndex = m_releaseIndex.constFind(VersionFile);
    if (m_release && !first.isEmpty() && !rest.isEmpty() && bucketFilesHash.contains(VersionFile)
        && versionIndex != m_releaseIndex.cend() && m_release->files().at(*versionIndex).pieceCount < 2) {
        QMap<QString, QString> local = localFilesHash;
        local.remove(VersionFile);
        restRound = std::async(std::launch::async,
                               [this, &rest, local = std::move(local)] { return prepareReleaseRound(rest, local); });
    }
    if (bucketFilesHash.contains(VersionFile)) {
        qDebug() << m_logPrefix << "download version file = " << VersionFile;
        if (!first.isEmpty() && !runTransfers(first, failure)) {
            qDebug() << m_logPrefix << "ERROR can not dowload file";
            return false;
        }
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
        emit downloadVersionFile();
    }
    if (!rest.isEmpty()
        && !(restRound.valid() ? runReleaseTransfers(restRound.get(), failure) : runTransfers(rest, failure))) {
        qDebug() << m_logPrefix << "ERROR can not dowload file";
        return false;
    }
    qDebug() << m_logPrefix << "downloadedFilesCount = " << downloadedFilesCount << " | bucketFilesCount = "
             << bucketFilesCount;
    qDebug() << m_logPrefix << "FINISH download files file downloaded" << !plan.fetch.isEmpty();
    return true;
}

void S3Downloader::logBucketFileChecks(const SyncPlan &plan) const
{
    // One line per manifest key (developer run mode only): which files the run leaves as they are.
    QSet<QString> fetched;
    for (const ManifestEntry &entry : plan.fetch)
        fetched.insert(entry.key);
    for (auto it = bucketFilesHash.cbegin(); it != bucketFilesHash.cend(); ++it) {
        qDebug() << m_logPrefix << "check bucket file: " << it.key();
        if (it.key() == ClientHashes || it.key() == LauncherHashes || it.key() == VersionFile)
            continue;
        if (!fetched.contains(it.key()))
            qDebug() << m_logPrefix << "not need download file: " << it.key();
    }
}

bool S3Downloader::runTransfers(const QList<ManifestEntry> &entries, SyncResult &failure)
{
    if (m_release)
        return runReleaseTransfers(prepareReleaseRound(entries, localFilesHash), failure);
    QList<TransferLanes::Item> items;
    for (const ManifestEntry &entry : entries)
        items.append({entry, localFilesHash.contains(entry.key)});
    for (;;) {
        QList<ManifestEntry> fallbacks;
        quint64 phaseBytes = 0;
        for (const TransferLanes::Item &item : std::as_const(items))
            phaseBytes += quint64(item.entry.size);
        const quint64 later = totalBytes - std::min(totalBytes, progressBytes + phaseBytes);
        const quint64 before = m_counters.moved();
        const bool ok = m_lanes->run(items, failure, fallbacks);
        progressBytes += m_counters.moved() - before;
        if (!ok)
            return false;
        if (fallbacks.isEmpty())
            return true;
        // What the failed rebuilds moved stays counted (those bytes did move); the whole files are
        // fetched again on top, so the total grows by them and the bar still ends at the total.
        totalBytes = progressBytes + later;
        items.clear();
        for (const ManifestEntry &entry : std::as_const(fallbacks)) {
            items.append({entry, true});
            totalBytes += quint64(entry.size);
        }
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
    }
}

void S3Downloader::prepareDeltas(const SyncPlan &plan)
{
    m_lanes->setDeltas({});
    if (m_hashesName != ClientHashes || m_downloadRoot != m_localRoot)
        return;
    QList<ManifestEntry> candidates;
    for (const ManifestEntry &entry : plan.fetch) {
        const auto local = localFilesHash.constFind(entry.key);
        if (entry.size >= DeltaSource::Threshold && local != localFilesHash.cend() && !local.value().isEmpty())
            candidates.append(entry);
    }
    if (candidates.isEmpty())
        return;
    if (m_useHashCache && !m_chunkLists) {
        m_chunkLists = std::make_unique<ChunkListCache>(m_localRoot);
        m_chunkLists->load();
    }
    ObjectFetcher fetcher(*m_client, m_bucket, manifestHooks());
    DeltaSource source(fetcher, m_signedManifests ? m_publicKeys : QList<QByteArray>());
    m_lanes->setDeltas(source.prepare(m_localRoot, candidates, [this] { return shouldEnd(); }, m_chunkLists.get()));
    // What chunking the old copies cost is kept even when the run ends before the rebuilds do.
    if (m_chunkLists)
        m_chunkLists->save();
}

std::unique_ptr<TransferLanes> S3Downloader::makeLanes()
{
    TransferLanes::Environment environment;
    environment.pool = m_pool.get();
    environment.clients = &m_partClients;
    environment.bucket = m_bucket;
    environment.downloadRoot = m_downloadRoot;
    environment.partSize = m_partSize;
    environment.rateLimiter = m_rateLimiter.get();
    environment.counters = &m_counters;
    environment.chunkLists = [this] { return m_chunkLists.get(); };
    environment.pause = [this] { return retryPause(); };
    environment.probe = [this] { return checkConnection(); };
    environment.shouldEnd = [this] { return shouldEnd(); };
    environment.stopRequested = [this] { return isStopRequested(); };
    environment.abort = [this] { m_abort.store(true); };
    environment.aborted = [this] { return m_abort.load(); };
    environment.setLastError = [this](const QString &error) { setLastError(error); };

    return std::make_unique<TransferLanes>(std::move(environment), laneListener());
}

TransferLanes::Listener S3Downloader::laneListener()
{
    // One listener for both kinds of lanes: the digest cache, the count and the progress bar.
    TransferLanes::Listener listener;
    listener.networkDown = [this] { emit showNetworkError(); };
    listener.networkBack = [this] { emit hideNetworkError(); };
    listener.fileDone = [this](const ManifestEntry &entry, const FileFacts &facts, const QString &md5) {
        ++downloadedFilesCount;
        localFilesHash.insert(entry.key, md5);
        // Only the facts the commit saw holding the verified bytes: a file put under the name
        // since then must not inherit their digest.
        if (m_hashCache && m_downloadRoot == m_localRoot && facts.valid) {
            m_hashCache->store(entry.key, facts, md5);
            rememberPieces(entry.key, facts);
        }
    };
    listener.progress = [this](quint64 moved, bool fileFinished) {
        const quint64 current = progressBytes + moved;
        if (fileFinished || current != progressBytes)
            emit downloadedFilesCountUpdated(std::min(current, totalBytes), totalBytes);
    };
    return listener;
}

// ---- Installing from the release layout ---------------------------------------------------------

std::unique_ptr<ReleaseTransfer> S3Downloader::makeReleaseTransfer()
{
    ReleaseTransfer::Environment environment;
    environment.pool = m_pool.get();
    // Every lane reads the packs through a source of its own, on the lane's own connection.
    environment.makeSource = [this](int lane) { return makeReleaseReader(lane); };
    // Web hosts are trusted for nothing: every piece is checked before it is written, and ranges are
    // asked for in the 1 MiB slices edge caches keep.
    environment.checkPieces = m_contentSources && m_contentSources->hasHosts();
    environment.alignment = environment.checkPieces ? ContentSources::RangeAlignment : 0;
    environment.downloadRoot = m_downloadRoot;
    environment.rateLimiter = m_rateLimiter.get();
    environment.counters = &m_counters;
    environment.pause = [this] { return retryPause(); };
    environment.probe = [this] { return checkConnection(); };
    environment.shouldEnd = [this] { return shouldEnd(); };
    environment.stopRequested = [this] { return isStopRequested(); };
    environment.abort = [this] { m_abort.store(true); };
    environment.setLastError = [this](const QString &error) { setLastError(error); };

    return std::make_unique<ReleaseTransfer>(std::move(environment), laneListener());
}

void S3Downloader::rememberPieces(const QString &key, const FileFacts &facts)
{
    // A large file just installed is cut where the release cuts it: its pieces are the chunk list
    // the next update would otherwise make by reading the whole file again.
    const auto index = m_releaseIndex.constFind(key);
    if (!m_useHashCache || m_hashesName != ClientHashes || index == m_releaseIndex.cend())
        return;
    const ReleaseFile &file = m_release->files().at(*index);
    if (file.pieceCount < 2)
        return;
    if (!m_chunkLists) {
        m_chunkLists = std::make_unique<ChunkListCache>(m_localRoot);
        m_chunkLists->load();
    }
    QList<Chunk> chunks;
    chunks.reserve(file.pieceCount);
    qint64 offset = 0;
    for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
        const ReleasePiece &piece = m_release->pieces().at(p);
        chunks.append({offset, piece.length, QByteArray(reinterpret_cast<const char *>(piece.sha256.data()), qsizetype(piece.sha256.size()))});
        offset += piece.length;
    }
    m_chunkLists->store(key, facts, ChunkParameters::releasePieces(), chunks);
}

S3Downloader::ReleaseRound S3Downloader::prepareReleaseRound(const QList<ManifestEntry> &entries,
                                                             const QMap<QString, QString> &local)
{
    ReleaseRound round;
    for (const ManifestEntry &entry : entries)
        round.files.append(m_releaseIndex.value(entry.key, -1));
    round.lookup = releaseLookup(round.files, local);
    round.plan = ReleaseFetchPlan::make(*m_release, round.files, round.lookup);
    return round;
}

bool S3Downloader::runReleaseTransfers(ReleaseRound round, SyncResult &failure)
{
    QList<qint64> &files = round.files;
    for (bool first = true;; first = false) {
        if (!first)
            round.plan = ReleaseFetchPlan::make(*m_release, files, round.lookup);
        const ReleaseFetchPlan &plan = round.plan;
        qDebug() << m_logPrefix << "release transfers: files" << files.size() << "requests" << plan.requests().size()
                 << "bytes fetched" << plan.bytesFetched() << "bytes copied" << plan.bytesCopied();
        QList<qint64> refetch;
        const quint64 before = m_counters.moved();
        const bool ok = m_releaseTransfer->run(*m_release, plan, failure, refetch);
        progressBytes += m_counters.moved() - before;
        if (!ok)
            return false;
        if (refetch.isEmpty())
            return true;
        // Files whose copied or resumed bytes failed their digest: fetched whole, nothing copied.
        files = refetch;
        round.lookup = {};
        for (const qint64 file : std::as_const(files))
            totalBytes += quint64(m_release->files().at(file).size);
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
    }
}

ReleaseFetchPlan::LocalLookup S3Downloader::releaseLookup(const QList<qint64> &files, const QMap<QString, QString> &local)
{
    // A self-update writes into a staging folder: nothing there to copy from.
    if (m_hashesName != ClientHashes || m_downloadRoot != m_localRoot)
        return {};
    struct Held
    {
        QString key;
        qint64 offset = 0;
        qint64 length = 0;
    };
    // By SHA-256 (raw): bytes in files this run leaves in place (offered to every file), and chunks
    // of the old copies of files it replaces (offered to that file alone: another file's old copy may
    // take its new bytes before the copy is made).
    auto kept = std::make_shared<QHash<QByteArray, Held>>();
    auto own = std::make_shared<QHash<QString, QHash<QByteArray, Held>>>();
    QSet<QString> replaced;
    for (const qint64 file : files)
        replaced.insert(m_release->files().at(file).path);

    // Small files are one piece, whose SHA-256 is the file's: a file that stays (renamed, or to be
    // removed by the tidy pass) with the MD5 of a release file is offered for its bytes. A wrong
    // guess costs nothing but a fetch: the new file's SHA-256 is checked whatever its bytes' origin.
    QHash<QString, const ReleaseFile *> byMd5;
    bool byMd5Made = false;
    for (auto it = local.cbegin(); it != local.cend(); ++it) {
        if (replaced.contains(it.key()))
            continue;
        // Made at the first file that stays (a fresh install has none).
        if (!byMd5Made) {
            for (const ReleaseFile &file : m_release->files()) {
                if (file.pieceCount == 1)
                    byMd5.insert(file.md5, &file);
            }
            byMd5Made = true;
        }
        if (const ReleaseFile *file = byMd5.value(it.value()))
            kept->insert(QByteArray::fromHex(file->sha256.toLatin1()), {it.key(), 0, file->size});
    }
    // The old copy of a large file: its chunk list from the cache, or chunked now (as a delta update
    // did), cut as the publisher cuts.
    for (const qint64 index : files) {
        const ReleaseFile &file = m_release->files().at(index);
        if (file.pieceCount < 2 || !local.contains(file.path) || shouldEnd())
            continue;
        const QString path = m_localRoot + QLatin1Char('/') + file.path;
        if (m_useHashCache && !m_chunkLists) {
            m_chunkLists = std::make_unique<ChunkListCache>(m_localRoot);
            m_chunkLists->load();
        }
        const FileFacts facts = fileFacts(path);
        QList<Chunk> chunks = m_chunkLists ? m_chunkLists->lookup(file.path, facts, ChunkParameters::releasePieces()) : QList<Chunk>();
        if (chunks.isEmpty()) {
            QString why;
            chunks = chunkFile(path, &why, ChunkParameters::releasePieces());
            if (m_chunkLists && !chunks.isEmpty())
                m_chunkLists->store(file.path, facts, ChunkParameters::releasePieces(), chunks);
        }
        QHash<QByteArray, Held> &pieces = (*own)[file.path];
        for (const Chunk &chunk : std::as_const(chunks))
            pieces.insert(chunk.sha256, {file.path, chunk.offset, chunk.length});
    }
    if (kept->isEmpty() && own->isEmpty())
        return {};
    return [kept, own](const QString &path, const Sha256Digest &sha256, qint64 length) -> std::optional<ReleaseFetchPlan::LocalPiece> {
        const QByteArray key(reinterpret_cast<const char *>(sha256.data()), qsizetype(sha256.size()));
        const auto mine = own->constFind(path);
        if (mine != own->cend()) {
            const auto held = mine->constFind(key);
            if (held != mine->cend() && held->length == length)
                return ReleaseFetchPlan::LocalPiece{held->key, held->offset};
        }
        const auto held = kept->constFind(key);
        if (held != kept->cend() && held->length == length)
            return ReleaseFetchPlan::LocalPiece{held->key, held->offset};
        return std::nullopt;
    };
}

bool S3Downloader::storeReleaseCopies(const ReleaseSource &release, const QList<ManifestEntry> *entries, SyncResult &failure)
{
    // The pointer and the manifest as accepted, and the entries in the hash manifest's format (the
    // repair pass and the unsigned PLAY check read that one). A legacy signature left from an
    // earlier install would no longer match: it goes, so the checks read the release copies.
    QByteArray listed;
    for (const ManifestEntry &entry : entries ? *entries : QList<ManifestEntry>())
        listed += entry.key.toUtf8() + " :: " + entry.md5.toLatin1() + " :: " + QByteArray::number(entry.size) + " :: "
            + entry.sha256.toLatin1() + '\n';
    const QString base = m_downloadRoot + QLatin1Char('/') + m_hashesName;
    const std::pair<QString, QByteArray> copies[] = {{base + Manifest::ReleaseManifestSuffix, release.manifestBytes()},
                                                     {base + Manifest::ReleasePointerSuffix, release.pointerBytes()},
                                                     {base, listed}};
    for (const auto &[path, bytes] : copies) {
        if (!entries && path == base)
            continue;
        // Written to a fresh temporary file and renamed over the copy: a link planted at the copy's
        // name is replaced, not followed.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            failure = SyncResult::failed(SyncResult::Failure::LocalFile, path, file.errorString());
            return false;
        }
    }
    QFile::remove(base + QStringLiteral(".sig"));
    return true;
}

void S3Downloader::finishReleaseSealed(const FolderSeal::Record &seal, const ReleaseSource &release)
{
    // A pointer renewed for the same release (a later expiry or sequence) is kept for the PLAY check.
    SyncResult failure;
    if (!release.unchanged() && !storeReleaseCopies(release, nullptr, failure)) {
        setLastError(Constants::CantOpenForWriting + failure.file);
        return finishRun(failure);
    }
    logManifestRead(seal.manifestEntries);
    qDebug() << m_logPrefix << "folder as its last check left it:" << m_localRoot;
    ++downloadedFilesCount;
    FolderComparison comparison(m_localRoot, m_downloadRoot, true, m_signedManifests, nullptr, m_filesHashed,
                                m_filesFromCache, m_logPrefix);
    comparison.logUpToDate(seal.manifestEntries, seal.localFiles);
    m_filesFromCache.store(quint64(seal.manifestEntries));
    qDebug() << m_logPrefix << "stop TP";
    FolderTidy(m_localRoot, m_downloadRoot, m_hashesName, m_signedManifests, m_logPrefix)
        .logNothingToRemove(seal.localInTrees, seal.manifestInTrees);
    finishRun(SyncResult::of(SyncResult::Kind::UpToDate));
}

// ---- The run ------------------------------------------------------------------------------------

void S3Downloader::finishRun(const SyncResult &outcome)
{
    SyncResult result = outcome;
    if (m_contentSources)
        qDebug() << m_logPrefix << "content served by" << m_contentSources->servedSummary();
    if (m_hashCache) {
        if (result.succeeded())
            m_hashCache->setCompleteInstall(m_manifestDigest);
        result.installComplete = !m_hashCache->completeInstall().isEmpty();
        m_hashCache->save();
    } else if (m_sealLoaded) {
        // The cache was not needed: a seal is only made at the end of a run that ended well, and
        // goes whenever a run starts to change the folder.
        result.installComplete = true;
    }
    if (m_chunkLists)
        m_chunkLists->save();
    setResult(result);
    switch (result.kind) {
    case SyncResult::Kind::Stopped:
        qDebug() << m_logPrefix << "stop requested, run ended";
        break;
    case SyncResult::Kind::Maintenance:
        emit errorMaintance(result.message);
        break;
    case SyncResult::Kind::UpToDate:
        emit downloadFinished(false);
        break;
    case SyncResult::Kind::Updated:
        qDebug() << m_logPrefix << "downloadFinished result:" << true;
        emit downloadFinished(true);
        break;
    case SyncResult::Kind::Failed: {
        // A run that ended before its comparison could not compare the folder at all.
        if (!m_compared)
            qDebug() << m_logPrefix << "error while compare files";
        // The signal carries the designed text (a local file's error, else empty); which file failed
        // and why travel in the result.
        qWarning() << m_logPrefix << "run failed:" << result.describe();
        const QString error = lastError();
        qDebug() << m_logPrefix << "errorDownloadFile" << "error" << error;
        emit errorDownloadFile(error);
        break;
    }
    }
    if (m_pool)
        m_pool->stop();
    qDebug() << m_logPrefix << "workFinished";
    emit workFinished();
}

void S3Downloader::start()
{
    qDebug() << m_logPrefix << "start TP";
    if (!m_signedManifests)
        qWarning() << m_logPrefix << "manifests are not verified: no manifestPublicKeys deployed";
    m_pool = std::make_unique<ThreadPool>(Lanes, PoolQueueLimit);
    m_pool->run();
    m_partClients.clear();
    for (int i = 0; i < Lanes; ++i)
        m_partClients.push_back(makeClient());
    m_rateLimiter = m_rateLimit > 0 ? std::make_unique<RateLimiter>(m_rateLimit) : nullptr;
    m_lanes = makeLanes();
    m_releaseTransfer = makeReleaseTransfer();
    const SyncResult stopped = SyncResult::of(SyncResult::Kind::Stopped);

    if (m_checkMaintenance) {
        qDebug() << m_logPrefix << "start check maintance";
        const QString text = checkMaintanceBucket();
        if (isStopRequested())
            return finishRun(stopped);
        if (!text.isEmpty()) {
            qDebug() << m_logPrefix << "maintance exist" << text;
            SyncResult maintenance = SyncResult::of(SyncResult::Kind::Maintenance);
            maintenance.message = text;
            return finishRun(maintenance);
        }
        qDebug() << m_logPrefix << "maintance not exist";
    }

    // One run per folder: a second launcher or tool on the same folder would delete what this
    // one installs.
    if (!QDir().mkpath(m_downloadRoot)) {
        finishRun(SyncResult::failed(SyncResult::Failure::LocalFile, m_downloadRoot, QStringLiteral("cannot create the folder")));
        return;
    }
    FolderLock lock;
    QString lockWhy;
    if (!lock.lock(m_downloadRoot + QLatin1Char('/') + LocalTree::LockFileName, FolderLockWaitMs,
                   [this] { return shouldEnd(); }, &lockWhy)) {
        finishRun(isStopRequested() ? stopped : SyncResult::failed(SyncResult::Failure::FolderBusy, m_downloadRoot, lockWhy));
        return;
    }

    if (m_signedManifests && m_publicKeys.isEmpty()) {
        qCritical() << m_logPrefix << "manifestPublicKeys cannot be used:" << m_publicKeysProblem;
        return finishRun(SyncResult::failed(SyncResult::Failure::ManifestUntrusted, QStringLiteral("manifestPublicKeys"),
                                QStringLiteral("manifestPublicKeys cannot be used: ") + m_publicKeysProblem));
    }
    if (!m_contentProblem.isEmpty()) {
        qCritical() << m_logPrefix << m_contentProblem;
        setLastError(m_contentProblem);
        return finishRun(SyncResult::failed(SyncResult::Failure::ManifestUntrusted, m_contentUrlsKey, m_contentProblem));
    }

    // A self-update installs only what a run that ended well listed.
    if (isStaging()) {
        QString why;
        if (!StagingFolder::discardList(m_downloadRoot, &why))
            return finishRun(SyncResult::failed(SyncResult::Failure::LocalFile, m_downloadRoot + QLatin1Char('/') + LocalTree::UpdateListName, why));
    }

    // A client's folder is walked while the digest cache loads and the manifest is asked for: on a
    // client of many files the walk is most of an unchanged start. (Leaving early waits for it.)
    // A sealed folder (see FolderSeal) is walked first: when the manifest and the files are as the
    // last check left them, nothing else of the folder is read.
    const bool sealable = m_useHashCache && m_hashesName == ClientHashes && !isStaging();
    const std::optional<FolderSeal::Record> seal = sealable ? FolderSeal(m_localRoot, digestCheck(m_signedManifests)).load() : std::nullopt;
    m_sealLoaded = seal.has_value();
    std::future<TreeFacts::Listing> walk;
    // Whether the walk passed over working files an earlier run left (read once the walk is taken).
    auto workingFilesSeen = std::make_shared<std::atomic<bool>>(false);
    if (m_hashesName == ClientHashes)
        walk = std::async(std::launch::async, [root = m_localRoot, expected = seal ? seal->localFiles : 0, workingFilesSeen] {
            return LocalTree::list(root, expected, workingFilesSeen.get());
        });
    std::optional<TreeFacts::Listing> walked;
    const auto walkedFolder = [&]() -> const TreeFacts::Listing * {
        if (!walked && walk.valid())
            walked = walk.get();
        return walked ? &*walked : nullptr;
    };

    const auto loadHashCache = [this] {
        if (m_useHashCache && !m_hashCache) {
            m_hashCache = std::make_unique<HashCache>(m_localRoot, digestCheck(m_signedManifests));
            m_hashCache->load();
        }
    };
    if (!seal)
        loadHashCache();

    SyncResult failure;
    // The release layout first: when the bucket has a pointer, the release it names is what the run
    // installs, and the hash manifest is not read. Without one (or without a reply at all, which the
    // hash manifest's own request then meets with its second chances), the run goes on as always.
    const std::unique_ptr<ObjectSource> releaseReader = makeReleaseReader(-1);
    ManifestSequenceStore sequences;
    ReleaseSource release(*releaseReader, m_bucket, m_publicKeys, AppDataFolder::path() + QStringLiteral("/Zentrova/releases"),
                          sequences);
    QString releaseWhy;
    ReleaseSource::Outcome releaseOutcome = release.fetch(QDateTime::currentSecsSinceEpoch(), &releaseWhy);
    // Several hosts: one that serves an old, a foreign or a broken release is told so, and the next
    // is asked (a mirror may lag behind, or lie).
    for (int asked = 1; releaseOutcome == ReleaseSource::Outcome::Refused && m_contentSources
                        && asked < m_contentSources->count() && !shouldEnd();
         ++asked) {
        qWarning() << m_logPrefix << "release refused, asking another source:" << releaseWhy;
        bool another = releaseReader->reject(ReleaseLayout::PointerKey);
        if (!release.lastManifestKey().isEmpty())
            another = releaseReader->reject(release.lastManifestKey()) || another;
        if (!another)
            break;
        releaseWhy.clear();
        releaseOutcome = release.fetch(QDateTime::currentSecsSinceEpoch(), &releaseWhy);
    }
    if (isStopRequested())
        return finishRun(stopped);
    if (releaseOutcome == ReleaseSource::Outcome::Refused) {
        // Nothing of a refused release is used: no fetch, no removal, not even a local copy.
        qCritical() << m_logPrefix << "release refused:" << releaseWhy;
        return finishRun(SyncResult::failed(m_signedManifests ? SyncResult::Failure::ManifestUntrusted
                                                              : SyncResult::Failure::ManifestInvalid,
                                            ReleaseLayout::PointerKey, releaseWhy));
    }
    if (releaseOutcome == ReleaseSource::Outcome::Failed && !release.unreachable()) {
        qCritical() << m_logPrefix << "release not read:" << releaseWhy;
        return finishRun(SyncResult::failed(SyncResult::Failure::ManifestUnavailable, ReleaseLayout::PointerKey, releaseWhy));
    }
    // Web hosts serve the release layout alone: with no bucket to fall back on, no release is a failure.
    if (releaseOutcome != ReleaseSource::Outcome::Accepted && m_contentSources && !m_contentSources->hasBucket()) {
        qCritical() << m_logPrefix << "no release from" << m_contentUrlsKey << ":" << releaseWhy;
        return finishRun(SyncResult::failed(SyncResult::Failure::ManifestUnavailable, ReleaseLayout::PointerKey,
                                            releaseWhy.isEmpty() ? QStringLiteral("no release published") : releaseWhy));
    }
    if (releaseOutcome == ReleaseSource::Outcome::Failed)
        qWarning() << m_logPrefix << "release pointer not reached, reading" << m_hashesName << ":" << releaseWhy;
    const bool fromRelease = releaseOutcome == ReleaseSource::Outcome::Accepted;

    ManifestReader reader;
    QList<ManifestEntry> releaseEntries;
    // A release's copies (pointer, manifest, entries) are written while the run compares and
    // fetches: on a client of 100,000 files that is a 15 MiB manifest and its listing, each made
    // durable. They are in place before the folder is tidied and sealed, and before the run ends.
    std::future<SyncResult> copiesStored;
    const auto copiesInPlace = [&](SyncResult &failed) {
        if (!copiesStored.valid())
            return true;
        const SyncResult stored = copiesStored.get();
        if (stored.failure == SyncResult::Failure::None)
            return true;
        setLastError(Constants::CantOpenForWriting + stored.file);
        failed = stored;
        return false;
    };
    if (fromRelease) {
        const QByteArray manifestSha256 = release.pointer().manifestSha256.toLatin1();
        qDebug() << m_logPrefix << "release" << release.pointer().sequence << manifestSha256
                 << (release.unchanged() ? "unchanged" : "fetched");
        if (seal && seal->manifestSha256Hex == manifestSha256
            && FolderSeal::fingerprint(*walkedFolder()) == seal->listingSha256Hex && !workingFilesSeen->load())
            return finishReleaseSealed(*seal, release);
        loadHashCache();
        m_release = &release.manifest();
        const QList<ReleaseFile> &files = release.manifest().files();
        releaseEntries.reserve(files.size());
        for (qint64 i = 0; i < files.size(); ++i) {
            const ReleaseFile &file = files.at(i);
            releaseEntries.append({file.path, file.md5, file.size, file.sha256, int(i + 1)});
            m_releaseIndex.insert(file.path, i);
        }
        logManifestRead(releaseEntries.size());
        for (const ManifestEntry &entry : std::as_const(releaseEntries))
            bucketFilesHash.insert(bucketFilesHash.cend(), entry.key, entry.md5);
        m_manifestDigest = QString::fromLatin1(manifestSha256);
        copiesStored = std::async(std::launch::async, [this, &release, &releaseEntries] {
            SyncResult stored;
            storeReleaseCopies(release, &releaseEntries, stored);
            return stored;
        });
        ++downloadedFilesCount;
    } else {
        QByteArray manifestBytes;
        ManifestSource source(*m_client, m_bucket, m_hashesName, m_downloadRoot, m_publicKeys, m_signedManifests,
                              m_publicKeysProblem, manifestHooks());
        if (!source.fetchManifest(manifestBytes, failure, m_useHashCache))
            return finishRun(isStopRequested() ? stopped : failure);
        // Nothing of an untrusted manifest is used: no fetch, no removal, not even its local copy.
        QByteArray signatureBytes;
        qint64 sequence = -1;
        if (m_signedManifests
            && (!source.fetchSignature(signatureBytes, failure) || !source.verifyManifest(manifestBytes, signatureBytes, sequence, failure)))
            return finishRun(isStopRequested() ? stopped : failure);
        // A 304 names the kept copy's SHA-256; a server that ignores the condition sends the bytes.
        const QByteArray manifestSha256 = source.unchangedCopySha256Hex().isEmpty() ? sha256HexOf(manifestBytes)
                                                                                    : source.unchangedCopySha256Hex();
        // Working files are not part of the listing the seal names: their presence alone sends the
        // start the whole way, whose end removes them.
        if (seal && seal->manifestSha256Hex == manifestSha256
            && FolderSeal::fingerprint(*walkedFolder()) == seal->listingSha256Hex && !workingFilesSeen->load())
            return finishSealed(*seal, source, manifestBytes, signatureBytes, sequence);
        loadHashCache();
        if (!reader.read(manifestBytes)) {
            qCritical() << m_logPrefix << "manifest refused:" << reader.error();
            return finishRun(SyncResult::failed(SyncResult::Failure::ManifestInvalid, m_hashesName, reader.error()));
        }
        if (m_signedManifests && !source.checkSignedEntries(reader.entries(), sequence, failure))
            return finishRun(failure);
        logManifestRead(reader.entries().size());
        // Manifests list their keys in order as a rule: then the end is the place (a hint only).
        // bucketFilesSize is not filled: every size a run needs is read from the manifest's entries.
        for (const ManifestEntry &entry : reader.entries())
            bucketFilesHash.insert(bucketFilesHash.cend(), entry.key, entry.md5);
        m_manifestDigest = QString::fromLatin1(manifestSha256);
        if (!source.storeManifestCopy(manifestBytes, signatureBytes, failure)) {
            if (failure.failure == SyncResult::Failure::LocalFile)
                setLastError(Constants::CantOpenForWriting + failure.file);
            return finishRun(failure);
        }
        if (m_useHashCache)
            source.recordManifestEtag(m_manifestDigest.toLatin1());
        // A release install's copies would outrank this manifest at the check before PLAY.
        for (const QString &suffix : {Manifest::ReleasePointerSuffix, Manifest::ReleaseManifestSuffix})
            QFile::remove(m_downloadRoot + QLatin1Char('/') + m_hashesName + suffix);
        manifestBytes = QByteArray(); // read into entries: not kept through the comparison
        ++downloadedFilesCount;
    }
    const QList<ManifestEntry> &entries = fromRelease ? releaseEntries : reader.entries();

    FolderComparison comparison(m_localRoot, m_downloadRoot, m_hashesName == ClientHashes, m_signedManifests,
                                m_hashCache.get(), m_filesHashed, m_filesFromCache, m_logPrefix);
    const SyncPlan plan = comparison.compareFiles(entries, localFilesHash, walkedFolder());
    m_compared = true;
    // A seal of this listing holds nothing the removal pass takes away: it is made now, and the
    // listing let go before the removal pass builds its tables.
    std::optional<FolderSeal::Record> sealHere;
    if (sealable && plan.upToDate())
        sealHere = FolderSeal::describe(*walkedFolder(), entries, *m_hashCache, m_manifestDigest.toLatin1());
    walked.reset();
    if (isStopRequested())
        return finishRun(stopped);
    if (plan.upToDate()) {
        qDebug() << m_logPrefix << "stop TP";
        if (!copiesInPlace(failure) || !tidyFolder(entries, failure) || (workingFilesSeen->load() && !removeWorkingFiles(failure)))
            return finishRun(failure);
        if (sealable)
            keepSeal(sealHere);
        return finishRun(SyncResult::of(SyncResult::Kind::UpToDate));
    }

    emit downloadStarted();
    qDebug() << m_logPrefix << "files not equal";
    if (m_hashCache) {
        // Until this run ends well the folder is not a complete install.
        m_hashCache->clearCompleteInstall();
        m_hashCache->save();
    }
    if (sealable)
        FolderSeal(m_localRoot, digestCheck(m_signedManifests)).clear();
    if (!checkFreeSpace(plan, failure))
        return finishRun(failure);
    // The probe has long answered on any link that can carry an update; waiting for it keeps the
    // transfers at ten requests in flight.
    if (m_probe.joinable())
        m_probe.join();
    if (!fromRelease)
        prepareDeltas(plan);
    const bool ok = downloadFiles(plan, failure);
    if (isStopRequested())
        return finishRun(stopped);
    if (!ok)
        return finishRun(failure);
    if (!copiesInPlace(failure) || !tidyFolder(entries, failure) || (workingFilesSeen->load() && !removeWorkingFiles(failure)))
        return finishRun(failure);
    // Every file is in place: the digest cache is written, as a complete install, while the folder
    // is walked for its seal (the cache takes concurrent lookups).
    std::future<void> cacheSaved;
    if (m_hashCache) {
        m_hashCache->setCompleteInstall(m_manifestDigest);
        cacheSaved = std::async(std::launch::async, [cache = m_hashCache.get()] { cache->save(); });
    }
    // The folder as the run leaves it, so that the next start finds it sealed.
    if (sealable) {
        std::atomic<bool> workingFilesLeft{false};
        const TreeFacts::Listing listing = LocalTree::list(m_localRoot, entries.size(), &workingFilesLeft);
        // What this run's own transfers left (a rebuild that fell back to a whole fetch).
        if (workingFilesLeft.load() && !removeWorkingFiles(failure)) {
            if (cacheSaved.valid()) {
                cacheSaved.wait();
                m_hashCache->clearCompleteInstall();
            }
            return finishRun(failure);
        }
        keepSeal(FolderSeal::describe(listing, entries, *m_hashCache, m_manifestDigest.toLatin1()));
    }
    if (cacheSaved.valid())
        cacheSaved.wait();
    finishRun(SyncResult::of(SyncResult::Kind::Updated));
}

void S3Downloader::keepSeal(const std::optional<FolderSeal::Record> &record)
{
    const FolderSeal seal(m_localRoot, digestCheck(m_signedManifests));
    if (!record)
        seal.clear();
    else if (!seal.save(*record))
        qWarning() << m_logPrefix << "folder seal not kept:" << seal.file();
}

void S3Downloader::logManifestRead(qint64 entries) const
{
    qDebug() << m_logPrefix << "Done download getBucketFilesHash: " << m_hashesName << "entries:" << entries;
}

void S3Downloader::finishSealed(const FolderSeal::Record &seal, ManifestSource &source, const QByteArray &manifestBytes,
                                const QByteArray &signatureBytes, qint64 sequence)
{
    logManifestRead(seal.manifestEntries);
    qDebug() << m_logPrefix << "folder as its last check left it:" << m_localRoot;
    SyncResult failure;
    // A signed manifest's signature may have been renewed (a later expiry or sequence) for the same
    // manifest: its sequence is recorded and its copy kept as in any run. A manifest that came whole
    // (the kept copy was not the one its ETag named, or the server ignored the condition) is kept
    // as in any run too.
    const bool copyKept = !source.unchangedCopySha256Hex().isEmpty();
    if ((m_signedManifests && !source.recordSequence(sequence, failure))
        || ((m_signedManifests || !copyKept) && !source.storeManifestCopy(manifestBytes, signatureBytes, failure))) {
        if (failure.failure == SyncResult::Failure::LocalFile)
            setLastError(Constants::CantOpenForWriting + failure.file);
        return finishRun(failure);
    }
    if (!copyKept)
        source.recordManifestEtag(seal.manifestSha256Hex);
    ++downloadedFilesCount;
    FolderComparison comparison(m_localRoot, m_downloadRoot, true, m_signedManifests, nullptr, m_filesHashed,
                                m_filesFromCache, m_logPrefix);
    comparison.logUpToDate(seal.manifestEntries, seal.localFiles);
    m_filesFromCache.store(quint64(seal.manifestEntries));
    qDebug() << m_logPrefix << "stop TP";
    FolderTidy(m_localRoot, m_downloadRoot, m_hashesName, m_signedManifests, m_logPrefix)
        .logNothingToRemove(seal.localInTrees, seal.manifestInTrees);
    finishRun(SyncResult::of(SyncResult::Kind::UpToDate));
}

bool S3Downloader::tidyFolder(const QList<ManifestEntry> &entries, SyncResult &failure)
{
    const FolderTidy tidy(m_localRoot, m_downloadRoot, m_hashesName, m_signedManifests, m_logPrefix);
    QString error;
    if (tidy.checkClient(localFilesHash, bucketFilesHash, m_hashCache.get(), failure, &error)
        && tidy.prepareUpdateList(entries, failure, &error))
        return true;
    setLastError(error);
    return false;
}

bool S3Downloader::removeWorkingFiles(SyncResult &failure)
{
    const FolderTidy tidy(m_localRoot, m_downloadRoot, m_hashesName, m_signedManifests, m_logPrefix);
    QString error;
    if (tidy.removeWorkingFiles(failure, &error))
        return true;
    setLastError(error);
    return false;
}

bool S3Downloader::isStaging() const
{
    return QDir::cleanPath(QDir(m_localRoot).absolutePath()) != QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
}
