// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
#include "sync/run/s3downloader.h"

#include "aws/s3client.h"
#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/atomicreplace.h"
#include "platform/filefacts.h"
#include "platform/folderlock.h"
#include "platform/freespace.h"
#include "sync/cache/hashcache.h"
#include "sync/delta/chunklistcache.h"
#include "sync/folder/foldercomparison.h"
#include "sync/folder/folderseal.h"
#include "sync/folder/foldertidy.h"
#include "sync/folder/localtree.h"
#include "sync/folder/stagingfolder.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/manifest/manifestsource.h"
#include "sync/run/buckettexts.h"
#include "sync/run/connectivityprobe.h"
#include "sync/run/transferlanes.h"
#include "sync/transfer/filehash.h"
#include "sync/transfer/filesink.h"
#include "sync/transfer/ratelimiter.h"

#include <QDebug>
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

    m_client = makeClient();
    // The permission probe only logs what it finds: on its own connection, so the run's first
    // request (the manifest's) need not wait behind it.
    m_probeClient = makeClient();
    m_probe = std::thread([this] { getObjectAcl(); });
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
    if (bucketFilesHash.contains(VersionFile)) {
        qDebug() << m_logPrefix << "download version file = " << VersionFile;
        if (!first.isEmpty() && !runTransfers(first, failure)) {
            qDebug() << m_logPrefix << "ERROR can not dowload file";
            return false;
        }
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
        emit downloadVersionFile();
    }
    if (!rest.isEmpty() && !runTransfers(rest, failure)) {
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

    TransferLanes::Listener listener;
    listener.networkDown = [this] { emit showNetworkError(); };
    listener.networkBack = [this] { emit hideNetworkError(); };
    listener.fileDone = [this](const ManifestEntry &entry, const FileFacts &facts, const QString &md5) {
        ++downloadedFilesCount;
        localFilesHash.insert(entry.key, md5);
        // Only the facts the commit saw holding the verified bytes: a file put under the name
        // since then must not inherit their digest.
        if (m_hashCache && m_downloadRoot == m_localRoot && facts.valid)
            m_hashCache->store(entry.key, facts, md5);
    };
    listener.progress = [this](quint64 moved, bool fileFinished) {
        const quint64 current = progressBytes + moved;
        if (fileFinished || current != progressBytes)
            emit downloadedFilesCountUpdated(std::min(current, totalBytes), totalBytes);
    };
    return std::make_unique<TransferLanes>(std::move(environment), std::move(listener));
}

// ---- The run ------------------------------------------------------------------------------------

void S3Downloader::finishRun(const SyncResult &outcome)
{
    SyncResult result = outcome;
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
    ManifestReader reader;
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
    manifestBytes = QByteArray(); // read into entries: not kept through the comparison
    ++downloadedFilesCount;

    FolderComparison comparison(m_localRoot, m_downloadRoot, m_hashesName == ClientHashes, m_signedManifests,
                                m_hashCache.get(), m_filesHashed, m_filesFromCache, m_logPrefix);
    const SyncPlan plan = comparison.compareFiles(reader.entries(), localFilesHash, walkedFolder());
    m_compared = true;
    // A seal of this listing holds nothing the removal pass takes away: it is made now, and the
    // listing let go before the removal pass builds its tables.
    std::optional<FolderSeal::Record> sealHere;
    if (sealable && plan.upToDate())
        sealHere = FolderSeal::describe(*walkedFolder(), reader.entries(), *m_hashCache, m_manifestDigest.toLatin1());
    walked.reset();
    if (isStopRequested())
        return finishRun(stopped);
    if (plan.upToDate()) {
        qDebug() << m_logPrefix << "stop TP";
        if (!tidyFolder(reader.entries(), failure) || (workingFilesSeen->load() && !removeWorkingFiles(failure)))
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
    prepareDeltas(plan);
    const bool ok = downloadFiles(plan, failure);
    if (isStopRequested())
        return finishRun(stopped);
    if (!ok)
        return finishRun(failure);
    if (!tidyFolder(reader.entries(), failure) || (workingFilesSeen->load() && !removeWorkingFiles(failure)))
        return finishRun(failure);
    // The folder as the run leaves it, so that the next start finds it sealed.
    if (sealable) {
        std::atomic<bool> workingFilesLeft{false};
        const TreeFacts::Listing listing = LocalTree::list(m_localRoot, reader.entries().size(), &workingFilesLeft);
        // What this run's own transfers left (a rebuild that fell back to a whole fetch).
        if (workingFilesLeft.load() && !removeWorkingFiles(failure))
            return finishRun(failure);
        keepSeal(FolderSeal::describe(listing, reader.entries(), *m_hashCache, m_manifestDigest.toLatin1()));
    }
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
