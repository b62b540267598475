// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
#include "sync/s3downloader.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "aws/s3client.h"
#include "platform/atomicreplace.h"
#include "platform/filefacts.h"
#include "platform/folderlock.h"
#include "platform/freespace.h"
#include "platform/pathguard.h"
#include "sync/clientchecker.h"
#include "sync/filehash.h"
#include "sync/filesink.h"
#include "sync/hashcache.h"
#include "sync/localtree.h"
#include "sync/manifestsource.h"
#include "sync/manifestsignature.h"
#include "sync/ratelimiter.h"
#include "sync/stagingfolder.h"
#include "sync/transferlanes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <string>

namespace {

// 56 * 1024 * 1024 bytes. It is the starting value of m_partSize, which makeLanes() hands on and
// TransferLanes::openTask() uses to cut a file that is fetched whole into ranges.
constexpr quint64 PartSize = 58720256; // 56 MiB
// The pool's size and the number of clients both follow this value: performJob() picks its client
// by lane number, so m_partClients must hold one for each lane.
constexpr int Lanes = TransferLanes::Lanes;
constexpr int PoolQueueLimit = 10;
// The step in which retryPause() sleeps, and so about the longest a stop request waits there
// before it is noticed.
constexpr int WaitPollMs = 50;
constexpr int ProbeTimeoutMs = 3000;
constexpr quint16 ProbeDefaultPort = 80;
constexpr int FolderLockWaitMs = 3000;
// Replies that are texts to show or read, never content.
constexpr qint64 MaxTextObject = 64 * 1024;

// A run whose hashes name equals this text is in client mode: compareFiles() walks the whole
// folder, prepareDeltas() may rebuild large files from their old copies, and checkClient() removes
// files. Other names skip these steps.
const QString ClientHashes = QStringLiteral("clientHashes");
const QString LauncherHashes = QStringLiteral("launcherHashes");
const QString VersionFile = QStringLiteral("version.txt");
// Shown when the maintenance bucket answers but its text is missing or empty, so that maintenance
// is still reported with some words.
const QString TechnicalWork = QStringLiteral("Technical work is in progress");
const QString Undefine = QStringLiteral("Undefine");

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QByteArray permissionText(Aws::S3::Model::Permission permission)
{
    using Aws::S3::Model::Permission;
    switch (permission) {
    case Permission::NOT_SET:
        return "Permission not set";
    case Permission::FULL_CONTROL:
        return "Can read this object's data and its metadata, and read/write this object's permissions";
    case Permission::WRITE_ACP:
        return "Can write this object's permissions";
    case Permission::READ:
        return "Can read this object's data and its metadata";
    case Permission::READ_ACP:
        return "Can read this object's permissions";
    // WRITE has no text of its own: it leaves the switch and shares the last return with values
    // the switch does not list.
    case Permission::WRITE:
        break;
    }
    return "Permission unknown";
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
void splitHostPort(const QString &text, QString &host, quint16 &port)
{
    // The port stays at the default unless the text holds a number from 1 to 65535, so a bad port
    // does not spoil the host: "example.org:99999" gives example.org and 80.
    host = text.trimmed();
    port = ProbeDefaultPort;
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        // "[::1]:8080" gives the host ::1 and, from the rest ":8080", the port 8080. Without a
        // closing bracket the text stays as it is, opening bracket included.
        if (close > 0) {
            const QString rest = host.mid(close + 1);
            host = host.mid(1, close - 1);
            if (rest.startsWith(QLatin1Char(':'))) {
                bool ok = false;
                const uint value = rest.mid(1).toUInt(&ok);
                if (ok && value > 0 && value <= 65535)
                    port = quint16(value);
            }
        }
        return;
    }
    // Exactly one colon means host and port. A bare IPv6 address such as 2001:db8::1 has more of
    // them and is kept whole, with the default port.
    if (host.count(QLatin1Char(':')) == 1) {
        const int colon = host.indexOf(QLatin1Char(':'));
        bool ok = false;
        const uint value = host.mid(colon + 1).toUInt(&ok);
        if (ok && value > 0 && value <= 65535)
            port = quint16(value);
        // The host is cut at the colon even when the port was refused.
        host = host.left(colon);
    }
}


} // namespace

// Settles everything the clients depend on before it makes the first one: makeClient() passes on
// m_configuration as it stands, so the endpoint and the cancel check must be in place by then. The
// pool, the lanes and their clients come later, in start(), which is why the setters for rate,
// cache, part size and pause have to be called before it.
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
    // Set by keys being deployed, not by their being readable. Unreadable keys leave the flag true
    // and the key list empty, and start() turns that pair into a ManifestUntrusted failure.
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
        // ownerCheck is the caller's own check, copied into the lambda before the assignment
        // replaces it. Reading m_configuration.cancelCheck here instead would make the lambda call
        // itself. The caller may have set none, hence the test before the call.
        return shouldEnd() || (ownerCheck && ownerCheck());
    };

    m_client = makeClient();
    // The permission probe only logs what it finds: on its own connection, so the run's first
    // request (the manifest's) need not wait behind it.
    m_probeClient = makeClient();
    // Started last because the thread uses m_probeClient and m_bucket at once. It is joined in
    // start() before the transfers, or in the destructor when the run ended sooner or was not
    // started.
    m_probe = std::thread([this] { getObjectAcl(); });
}

S3Downloader::~S3Downloader()
{
    // A std::thread destroyed while still joinable terminates the program, and the thread uses
    // this object's members, so it has to end first. A stop request shortens the wait, as the
    // probe's client has the same cancel check.
    if (m_probe.joinable())
        m_probe.join();
    // Null when start() was not called. After a run finishRun() has stopped the pool already.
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

// Tells a requested stop from the abort after a failure. start() asks this one, not shouldEnd(),
// when it chooses between Stopped and the failure.
bool S3Downloader::isStopRequested() const
{
    return m_stopRequested.load();
}

// True for a requested stop and for the abort a failing lane sets. Relaxed loads are enough
// because no other data is read on the strength of these flags. start() clears neither of them, so
// another run needs a new object.
bool S3Downloader::shouldEnd() const
{
    return m_stopRequested.load(std::memory_order_relaxed) || m_abort.load(std::memory_order_relaxed);
}

// The text is copied under the lock because lanes set it from their own threads, through
// Environment::setLastError.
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

// finishRun() calls this before it emits the outcome, so a slot that reads result() finds this
// run's result.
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

// Zero means no limit, and negative values become zero. start() builds the limiter from this
// value, so a later call does not change a run under way.
void S3Downloader::setRateLimit(qint64 bytesPerSecond)
{
    m_rateLimit = std::max<qint64>(0, bytesPerSecond);
}

// start() reads this once. With false m_hashCache stays null, and the code that uses the cache
// tests for that.
void S3Downloader::setUseHashCache(bool use)
{
    m_useHashCache = use;
}

void S3Downloader::setPartSizeForTesting(quint64 bytes)
{
    m_partSize = std::max<quint64>(1, bytes);
}

// Zero makes retryPause() return without sleeping.
void S3Downloader::setRetryPauseForTesting(int milliseconds)
{
    m_retryPauseMs = std::max(0, milliseconds);
}

S3Downloader::Stats S3Downloader::stats() const
{
    // The counters are loaded one after another, not as one snapshot: while lanes are working the
    // figures can be from slightly different moments.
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
    // Asks for the access list of the bucket, not of an object. It uses m_probeClient because it
    // runs on the probe thread while start() uses m_client. The thread ignores the return value,
    // so a refusal shows up in the log and does not fail the run.
    Aws::S3::Model::GetBucketAclRequest request;
    request.SetBucket(utf8(m_bucket));
    const auto outcome = m_probeClient->GetBucketAcl(request);
    if (outcome.IsSuccess()) {
        for (const auto &grant : outcome.GetResult().GetGrants())
            qInfo() << "Permission for bucket " << m_bucket << " : " << permissionText(grant.GetPermission());
        return true;
    }
    qCritical() << "Error: getObjectAcl: " << outcome.GetError().GetExceptionName().c_str() << ": "
                << outcome.GetError().GetMessage().c_str();
    return false;
}

// An empty result means no maintenance, and a HEAD request that fails for whatever reason counts
// as that. Once the bucket has answered, the result is not empty: it is the object's text, or the
// standard text when the object cannot be read or holds nothing. start() ends the run on a
// non-empty text.
QString S3Downloader::checkMaintanceBucket()
{
    qDebug() << "checkMaintanceBucket main request " << m_maintenanceBucket.toUtf8();
    Aws::S3::Model::HeadBucketRequest head;
    head.SetBucket(utf8(m_maintenanceBucket));
    if (!m_client->HeadBucket(head).IsSuccess()) {
        qDebug() << "checkMaintanceBucket not exist bucket " << m_maintenanceBucket.toUtf8();
        return {};
    }
    Aws::S3::Model::GetObjectRequest get;
    get.SetBucket(utf8(m_maintenanceBucket));
    get.SetKey(utf8(Constants::MaintenanceObject));
    get.maxBodyBytes = MaxTextObject;
    const auto outcome = m_client->GetObject(get);
    if (!outcome.IsSuccess()) {
        qDebug() << "checkMaintanceBucket not exist " << Constants::MaintenanceObject.toUtf8();
        return TechnicalWork;
    }
    qDebug() << "checkMaintanceBucket exist " << Constants::MaintenanceObject.toUtf8();
    const QString text = QString::fromUtf8(outcome.GetResult().GetBody());
    if (text.isEmpty()) {
        qDebug() << "checkMaintanceBucket empty " << Constants::MaintenanceObject.toUtf8();
        return TechnicalWork;
    }
    return text;
}

// Works like checkMaintanceBucket() with the run's own bucket: empty when the bucket does not
// answer, "Undefine" when it does but the version file cannot be read or is empty, otherwise the
// file's text.
QString S3Downloader::getVersionFile()
{
    qDebug() << "getVersionFile main request " << m_bucket.toUtf8();
    Aws::S3::Model::HeadBucketRequest head;
    head.SetBucket(utf8(m_bucket));
    if (!m_client->HeadBucket(head).IsSuccess()) {
        qDebug() << "getVersionFile not exist bucket " << m_bucket.toUtf8();
        return {};
    }
    Aws::S3::Model::GetObjectRequest get;
    get.SetBucket(utf8(m_bucket));
    get.SetKey(utf8(VersionFile));
    get.maxBodyBytes = MaxTextObject;
    const auto outcome = m_client->GetObject(get);
    if (!outcome.IsSuccess()) {
        qDebug() << "getVersionFile not exist " << VersionFile.toUtf8();
        return Undefine;
    }
    qDebug() << "getVersionFile exist " << VersionFile.toUtf8();
    const QString text = QString::fromUtf8(outcome.GetResult().GetBody());
    if (text.isEmpty()) {
        qDebug() << "getVersionFile empty " << VersionFile.toUtf8();
        return Undefine;
    }
    return text;
}

// Tests no more than whether a TCP connection opens within three seconds; nothing is sent over it.
// Lanes and the manifest fetch both use it as their probe hook, so it may run on several threads
// at once, each with its own socket.
bool S3Downloader::checkConnection()
{
    QString host;
    quint16 port = ProbeDefaultPort;
    splitHostPort(SettingsDevMode::instance()->connectivityProbeHost(), host, port);
    // With no probe host there is nothing to connect to, and the answer is the same as for no
    // connection.
    if (host.isEmpty())
        return false;

    QTcpSocket socket;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Waited for in short slices so that a stop request does not sit out the whole time-out.
    constexpr int Slice = 100;
    // At most 30 slices of 100 ms. The std::min below keeps the last slice inside the limit if the
    // limit is ever not a multiple of the slice.
    for (int waited = 0; waited < ProbeTimeoutMs && !shouldEnd(); waited += Slice) {
        if (socket.waitForConnected(std::min(Slice, ProbeTimeoutMs - waited))) {
            socket.close();
            return true;
        }
        // A refused connection or a failed name lookup leaves the socket unconnected. Waiting on
        // such a socket returns at once, so going on would only use up the remaining rounds.
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    socket.abort();
    return false;
}

// Sleeps in whole steps, so the pause rounds up: 120 ms becomes three steps, 150 ms. False means
// that the run is ending and there must be no second attempt.
bool S3Downloader::retryPause()
{
    for (int slept = 0; slept < m_retryPauseMs; slept += WaitPollMs) {
        if (shouldEnd())
            return false;
        QThread::msleep(WaitPollMs);
    }
    // Catches a stop or an abort that came during the last step.
    return !shouldEnd();
}

// ---- The manifest -------------------------------------------------------------------------------

ObjectFetcher::Hooks S3Downloader::manifestHooks()
{
    // The hooks match those the lanes get from makeLanes(), for the fetches that start() makes on
    // its own thread: the manifest and its signature, and what prepareDeltas() needs.
    ObjectFetcher::Hooks hooks;
    hooks.pause = [this] { return retryPause(); };
    hooks.probe = [this] { return checkConnection(); };
    hooks.networkDown = [this] { emit showNetworkError(); };
    hooks.networkBack = [this] { emit hideNetworkError(); };
    hooks.stopped = [this] { return shouldEnd(); };
    return hooks;
}

// ---- Comparison ---------------------------------------------------------------------------------

QString S3Downloader::localDigest(const ManifestEntry &entry, const QHash<QString, FileFacts> &walked)
{
    // There are three kinds of result. A single null character means no usable file, and
    // compareFiles() leaves the key out. An empty string means the file is there but must be
    // fetched again. Anything else is the file's MD5.
    const QString &key = entry.key;
    // A lambda, so that the path string is built only where a file has to be looked at or read.
    // With the walk's facts and a cache hit, thousands of keys get by without it.
    const auto pathOf = [&] { return m_localRoot + QLatin1Char('/') + key; };
    // The walk's facts where it saw the file; a path it passes over (a skipped name, below a link)
    // is looked at on its own as before.
    const auto seen = walked.constFind(key);
    const FileFacts facts = seen != walked.cend() ? seen.value() : fileFacts(pathOf());
    if (!facts.valid || !facts.isRegularFile)
        return QString(QChar(0)); // marker: no such file
    // A file reached through a linked folder is not part of the folder. Folders are checked once
    // each: a start looks at thousands of files in a few dozen folders, listed folder by folder.
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QStringView folderView = slash < 0 ? QStringView() : QStringView(key).first(slash);
    // m_lastFolder starts out empty, which equals the folder of a key in the root. Without the
    // has_value() test, such a key coming first would skip the check and read an optional that
    // holds nothing.
    if (!m_lastFolderSafe.has_value() || folderView != m_lastFolder) {
        const QString folder = folderView.toString();
        auto known = m_safeFolders.constFind(folder);
        // Answers are kept by folder, so a folder that turns up again later in the list costs a
        // lookup, not another check on disk. The root itself counts as good without a check.
        if (known == m_safeFolders.cend())
            known = m_safeFolders.insert(folder, folder.isEmpty() || isSafeUnderRoot(m_localRoot, m_localRoot + QLatin1Char('/') + folder));
        m_lastFolder = folder;
        m_lastFolderSafe = known.value();
    }
    if (!*m_lastFolderSafe)
        return QString(QChar(0));
    if (m_signedManifests && !entry.sha256.isEmpty())
        return signedLocalDigest(entry, pathOf(), facts);
    if (m_hashCache) {
        const QString cached = m_hashCache->lookup(key, facts, entry.md5);
        if (!cached.isEmpty()) {
            ++m_filesFromCache;
            return cached;
        }
        bool read = false;
        const QString digest = m_hashCache->digest(key, &read);
        // digest() reports through read whether it had to read the file. Without a read the answer
        // came from the cache and is counted as such.
        ++(read ? m_filesHashed : m_filesFromCache);
        return digest;
    }
    ++m_filesHashed;
    return md5OfFile(pathOf());
}

// Called only for an entry that has a SHA-256. A file that cannot be read gives the null-character
// marker, as if it were missing, and one whose SHA-256 matches gives its MD5.
QString S3Downloader::signedLocalDigest(const ManifestEntry &entry, const QString &path, const FileFacts &facts)
{
    // With signed manifests MD5 alone can be forged: a file read from disk matches only when its
    // SHA-256 does too, and the cache records a digest only for a file whose SHA-256 was checked,
    // so what it returns later was judged by SHA-256.
    if (m_hashCache) {
        const QString cached = m_hashCache->lookup(entry.key, facts);
        if (!cached.isEmpty()) {
            ++m_filesFromCache;
            return cached;
        }
    }
    ++m_filesHashed;
    QString md5;
    QString sha256;
    if (!digestsOfFile(path, &md5, &sha256))
        return QString(QChar(0));
    // The plan compares MD5s, so returning a matching MD5 here would let the wrong file pass as
    // current. The empty string cannot equal the entry's MD5, and it also keeps prepareDeltas()
    // from using the file as an old copy.
    if (sha256 != entry.sha256)
        return md5 == entry.md5 ? QString() : md5; // an MD5 that matches a different file: fetched again
    // As the cache's own reads: only a file that held still, and not changed within the last seconds.
    constexpr qint64 SettleNs = 3'000'000'000LL;
    // File times are in nanoseconds, so the clock's milliseconds are scaled to match.
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000LL;
    // The facts are taken again after the read: if they differ from those before it, the file
    // changed meanwhile and the digest may belong to neither state. A file changed 2 s ago is not
    // stored either, as another write so soon could leave the same time stamp; the next run reads
    // it again.
    if (m_hashCache && fileFacts(path) == facts && nowNs - std::max(facts.changedNs, facts.modifiedNs) >= SettleNs)
        m_hashCache->store(entry.key, facts, md5);
    return md5;
}

// Gathers what is on disk and lets SyncPlanner decide. It also fills localFilesHash, which later
// steps rely on: runTransfers(), prepareDeltas() and checkClient() read it, and finished files
// update it.
SyncPlan S3Downloader::compareFiles(const QList<ManifestEntry> &entries)
{
    qDebug() << m_logPrefix << "Start compare files";
    SyncPlanInput input;
    input.entries = entries;
    const bool staging = QDir::cleanPath(QDir(m_localRoot).absolutePath())
        != QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
    const bool clientMode = m_hashesName == ClientHashes;
    // Client mode walks the folder anyway (for the removal pass): one walk gives every file's facts.
    QHash<QString, FileFacts> walked;
    if (clientMode)
        input.localKeys = LocalTree::walk(m_localRoot, &walked, entries.size());
    input.local.reserve(entries.size());
    for (const ManifestEntry &entry : entries) {
        // The manifests' own names are not compared; storeManifestCopy() has already dealt with
        // them in start().
        if (SyncPlanner::isManifestName(entry.key))
            continue;
        const QString digest = localDigest(entry, walked);
        // The marker means there is no usable file, so the key is missing from both maps instead
        // of having an empty digest.
        if (digest != QString(QChar(0))) {
            input.local.insert(entry.key, digest);
            localFilesHash.insert(localFilesHash.cend(), entry.key, digest);
        }
    }
    if (staging) {
        // Files an interrupted self-update already staged are not fetched again.
        for (const ManifestEntry &entry : entries) {
            const auto local = input.local.constFind(entry.key);
            // A file whose installed copy already matches needs no staged one, so the staging
            // folder is not read for it.
            if (SyncPlanner::isManifestName(entry.key) || (local != input.local.cend() && local.value() == entry.md5))
                continue;
            const QString path = m_downloadRoot + QLatin1Char('/') + entry.key;
            // A link, or a path that leads out of the staging folder, does not count as staged,
            // and the file is planned as if it were not there.
            if (!QFileInfo(path).isFile() || isLinkOrReparsePoint(path) || !isSafeUnderRoot(m_downloadRoot, path))
                continue;
            // With signed manifests a staged file counts only when its SHA-256 matches.
            if (m_signedManifests)
                input.staged.insert(entry.key, sha256OfFile(path) == entry.sha256 ? entry.md5 : QString());
            else
                input.staged.insert(entry.key, md5OfFile(path));
        }
    }
    if (clientMode) {
        const QString root = m_localRoot;
        // The root is captured by value, so the predicate does not depend on this object. It
        // limits removal to paths that inContentTrees() accepts.
        input.removable = [root](const QString &key) { return ClientChecker::inContentTrees(root, key); };
        // The walk's keys come in key order: one walk along the map puts each missing one in place.
        const bool inOrder = std::is_sorted(input.localKeys.cbegin(), input.localKeys.cend());
        auto at = localFilesHash.cbegin();
        for (const QString &key : std::as_const(input.localKeys)) {
            // For a map with a and c and the walked keys a, b, c: a is found, b stops at c and is
            // inserted in front of it, and at then moves on to c, which is found next. Files that
            // are not in the manifest thus enter the map with an empty digest. If the keys are not
            // sorted, a lookup by key is used instead.
            while (inOrder && at != localFilesHash.cend() && at.key() < key)
                ++at;
            if (inOrder ? (at == localFilesHash.cend() || at.key() != key) : !localFilesHash.contains(key))
                at = std::next(QMap<QString, QString>::const_iterator(
                    localFilesHash.insert(inOrder ? at : localFilesHash.cend(), key, QString())));
        }
    }
    const SyncPlan plan = SyncPlanner::makePlan(input, Constants::UpdateScript);
    qDebug() << m_logPrefix << "manifest entries:" << qint64(entries.size()) << "local files:" << qint64(localFilesHash.size());
    if (plan.upToDate()) {
        qDebug() << m_logPrefix << "files equal " << true;
    } else if (plan.firstDifferenceMissing) {
        qDebug() << m_logPrefix << "Files not equal file not exist: " << plan.firstDifference.toUtf8();
        qDebug() << m_logPrefix << "files equal " << false;
    } else {
        qDebug() << m_logPrefix << "Files not equal, md5sum not equal: " << plan.firstDifference.toUtf8();
        qDebug() << m_logPrefix << "files equal " << false;
    }
    return plan;
}

// ---- Transfers ----------------------------------------------------------------------------------

bool S3Downloader::checkFreeSpace(const SyncPlan &plan, SyncResult &failure)
{
    const qint64 available = FreeSpace::bytesAvailable(m_downloadRoot);
    // A negative figure means the free space is unknown. The run then goes on, and a full disk
    // shows up as a write error in a lane. Exactly as many free bytes as needed are enough.
    if (available >= 0 && quint64(available) < plan.bytesToFetch) {
        failure = SyncResult::failed(SyncResult::Failure::DiskFull, m_downloadRoot,
                         QStringLiteral("%1 bytes free").arg(available));
        // The whole amount the plan needs, not the shortfall: with 900 free and 1200 to fetch this
        // is 1200.
        failure.bytesNeeded = plan.bytesToFetch;
        return false;
    }
    return true;
}

bool S3Downloader::downloadFiles(const SyncPlan &plan, SyncResult &failure)
{
    qDebug() << m_logPrefix << "START download files";
    bucketFilesCount = quint64(bucketFilesHash.size());
    totalBytes = plan.bytesToFetch;
    progressBytes = 0;
    // Announces the total before the first byte arrives.
    emit downloadedFilesCountUpdated(progressBytes, totalBytes);

    // The version file goes first and alone: the window shows the new version while the rest
    // arrives.
    QList<ManifestEntry> first;
    QList<ManifestEntry> rest;
    for (const ManifestEntry &entry : plan.fetch)
        (entry.key == VersionFile ? first : rest).append(entry);
    // Asks the manifest, not the plan: when the version file is already current, first is empty
    // and nothing is fetched, but downloadVersionFile is still emitted.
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

bool S3Downloader::runTransfers(const QList<ManifestEntry> &entries, SyncResult &failure)
{
    QList<TransferLanes::Item> items;
    for (const ManifestEntry &entry : entries)
        items.append({entry, localFilesHash.contains(entry.key)});
    // Goes round again only for files whose rebuild or resume failed. run() has taken their keys
    // out of its deltas, so the next round fetches them whole.
    for (;;) {
        QList<ManifestEntry> fallbacks;
        quint64 phaseBytes = 0;
        for (const TransferLanes::Item &item : std::as_const(items))
            phaseBytes += quint64(item.entry.size);
        // What remains for later calls: while the version file of 10 bytes goes first out of 1000,
        // this is 990. The std::min keeps the unsigned subtraction from wrapping round.
        const quint64 later = totalBytes - std::min(totalBytes, progressBytes + phaseBytes);
        const quint64 before = m_counters.moved();
        const bool ok = m_lanes->run(items, failure, fallbacks);
        // Added only after run() has returned. During the call the progress callback adds the
        // moved bytes to progressBytes itself, so raising it earlier would count them twice.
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
            // Suppose 10 bytes are done and 990 are to come, and a 300-byte file fails its rebuild
            // after 50 bytes. Then 690 + 50 bytes moved, progressBytes is 750, and the total
            // becomes 750 + 0 + 300 = 1050.
            totalBytes += quint64(entry.size);
        }
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
    }
}

void S3Downloader::prepareDeltas(const SyncPlan &plan)
{
    // Cleared first, so that each early return below leaves the lanes without deltas.
    m_lanes->setDeltas({});
    // The lanes read the old copy under the target's own path in the download folder. With a
    // separate staging folder the old file is not there.
    if (m_hashesName != ClientHashes || m_downloadRoot != m_localRoot)
        return;
    QList<ManifestEntry> candidates;
    for (const ManifestEntry &entry : plan.fetch) {
        const auto local = localFilesHash.constFind(entry.key);
        // A rebuild needs an old file that was read. An empty digest marks one the manifest does
        // not list or one that failed the SHA-256 check, and neither is used.
        if (entry.size >= DeltaSource::Threshold && local != localFilesHash.cend() && !local.value().isEmpty())
            candidates.append(entry);
    }
    if (candidates.isEmpty())
        return;
    ObjectFetcher fetcher(*m_client, m_bucket, manifestHooks());
    DeltaSource source(fetcher, m_signedManifests ? m_publicKeys : QList<QByteArray>());
    m_lanes->setDeltas(source.prepare(m_localRoot, candidates, [this] { return shouldEnd(); }));
}

// Hands out raw pointers to the pool, the clients and the limiter, so start() creates these first,
// and they must stay in place while the lanes work. The Environment functions are called from lane
// threads, the Listener functions on the thread that runs start().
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
    environment.pause = [this] { return retryPause(); };
    environment.probe = [this] { return checkConnection(); };
    environment.shouldEnd = [this] { return shouldEnd(); };
    environment.stopRequested = [this] { return isStopRequested(); };
    // The flag makes shouldEnd() true, which ends the lanes' loops and, through the clients'
    // cancel check, the requests in flight.
    environment.abort = [this] { m_abort.store(true); };
    environment.aborted = [this] { return m_abort.load(); };
    environment.setLastError = [this](const QString &error) { setLastError(error); };

    TransferLanes::Listener listener;
    listener.networkDown = [this] { emit showNetworkError(); };
    listener.networkBack = [this] { emit hideNetworkError(); };
    listener.fileDone = [this](const ManifestEntry &entry, const FileFacts &facts, const QString &md5) {
        ++downloadedFilesCount;
        // No lock is needed, since this runs on start()'s own thread. checkClient() later sees the
        // new digest in place of the old one.
        localFilesHash.insert(entry.key, md5);
        // Only the facts the commit saw holding the verified bytes: a file put under the name
        // since then must not inherit their digest.
        if (m_hashCache && m_downloadRoot == m_localRoot && facts.valid)
            m_hashCache->store(entry.key, facts, md5);
    };
    listener.progress = [this](quint64 moved, bool fileFinished) {
        // moved starts from zero with each call of run(), so what earlier calls moved is added
        // here.
        const quint64 current = progressBytes + moved;
        // Nothing is sent while no byte has moved in this call, unless a file finished. The clamp
        // keeps the shown figure from passing the total.
        if (fileFinished || current != progressBytes)
            emit downloadedFilesCountUpdated(std::min(current, totalBytes), totalBytes);
    };
    return std::make_unique<TransferLanes>(std::move(environment), std::move(listener));
}

// ---- The run ------------------------------------------------------------------------------------

void S3Downloader::finishRun(const SyncResult &outcome)
{
    // The one way out of start(). The order matters: the cache is saved and the result set before
    // the outcome signal, and workFinished comes last, after the pool has stopped.
    SyncResult result = outcome;
    if (m_hashCache) {
        if (result.succeeded())
            m_hashCache->setCompleteInstall(m_manifestDigest);
        // Tells even after a failure whether the folder still holds a complete install. A run that
        // fails at the manifest leaves the earlier record alone, while one that fails in its
        // transfers has already cleared it.
        result.installComplete = !m_hashCache->completeInstall().isEmpty();
        m_hashCache->save();
    }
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

// Does the whole run on the calling thread and returns when it is over: maintenance check, folder
// lock, manifest, comparison, transfers, removal and the staging list. A later stage relies on the
// earlier ones having succeeded, so each failure leaves through finishRun().
void S3Downloader::start()
{
    qDebug() << m_logPrefix << "start TP";
    if (!m_signedManifests)
        qWarning() << m_logPrefix << "manifests are not verified: no manifestPublicKeys deployed";
    m_pool = std::make_unique<ThreadPool>(Lanes, PoolQueueLimit);
    m_pool->run();
    m_partClients.clear();
    // Filled before makeLanes() and not changed afterwards, as lanes take their clients from this
    // vector by index.
    for (int i = 0; i < Lanes; ++i)
        m_partClients.push_back(makeClient());
    m_rateLimiter = m_rateLimit > 0 ? std::make_unique<RateLimiter>(m_rateLimit) : nullptr;
    m_lanes = makeLanes();
    const SyncResult stopped = SyncResult::of(SyncResult::Kind::Stopped);

    if (m_checkMaintenance) {
        qDebug() << m_logPrefix << "start check maintance";
        const QString text = checkMaintanceBucket();
        // Comes before the text is used: a stop cancels the request, and a cancelled GET looks
        // like a missing object, which would report maintenance that does not exist.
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
    // A local variable, so it lives until start() returns and covers the removal pass and the
    // cache's last save in finishRun().
    FolderLock lock;
    QString lockWhy;
    if (!lock.lock(m_downloadRoot + QLatin1Char('/') + LocalTree::LockFileName, FolderLockWaitMs,
                   [this] { return shouldEnd(); }, &lockWhy)) {
        // The wait for the lock also ends on a stop request, which must not be reported as a busy
        // folder.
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

    if (m_useHashCache) {
        // Tied to the installed folder, not to the staging one, and loaded only once the lock is
        // held.
        m_hashCache = std::make_unique<HashCache>(m_localRoot);
        m_hashCache->load();
    }

    SyncResult failure;
    QByteArray manifestBytes;
    ManifestSource source(*m_client, m_bucket, m_hashesName, m_downloadRoot, m_publicKeys, m_signedManifests,
                          m_publicKeysProblem, manifestHooks());
    if (!source.fetchManifest(manifestBytes, failure, m_useHashCache))
        return finishRun(isStopRequested() ? stopped : failure);
    // Nothing of an untrusted manifest is used: no fetch, no removal, not even its local copy.
    QByteArray signatureBytes;
    // verifyManifest() fills this in for checkSignedEntries() below; without signed manifests it
    // is not used.
    qint64 sequence = -1;
    // The signature is checked over the raw bytes, before ManifestReader parses them.
    if (m_signedManifests
        && (!source.fetchSignature(signatureBytes, failure) || !source.verifyManifest(manifestBytes, signatureBytes, sequence, failure)))
        return finishRun(isStopRequested() ? stopped : failure);
    ManifestReader reader;
    if (!reader.read(manifestBytes)) {
        qCritical() << m_logPrefix << "manifest refused:" << reader.error();
        return finishRun(SyncResult::failed(SyncResult::Failure::ManifestInvalid, m_hashesName, reader.error()));
    }
    if (m_signedManifests && !source.checkSignedEntries(reader.entries(), sequence, failure))
        return finishRun(failure);
    qDebug() << m_logPrefix << "Done download getBucketFilesHash: " << m_hashesName << "entries:"
             << qint64(reader.entries().size());
    for (const ManifestEntry &entry : reader.entries()) {
        // Manifests list their keys in order as a rule: then the end is the place (a hint only).
        bucketFilesHash.insert(bucketFilesHash.cend(), entry.key, entry.md5);
        bucketFilesSize.insert(bucketFilesSize.cend(), entry.key, entry.size);
    }
    // Taken from the exact bytes received, before they are released below. finishRun() records it
    // as the mark of a complete install.
    m_manifestDigest = QString::fromLatin1(sha256HexOf(manifestBytes));
    // Comes after the signature, the parsing and the entry checks, so that a refused manifest does
    // not replace the local copy.
    if (!source.storeManifestCopy(manifestBytes, signatureBytes, failure)) {
        if (failure.failure == SyncResult::Failure::LocalFile)
            setLastError(Constants::CantOpenForWriting + failure.file);
        return finishRun(failure);
    }
    if (m_useHashCache)
        source.recordManifestEtag(m_manifestDigest.toLatin1());
    manifestBytes = QByteArray(); // read into entries: not kept through the comparison
    // Counts the manifest itself as one downloaded file.
    ++downloadedFilesCount;

    const SyncPlan plan = compareFiles(reader.entries());
    if (isStopRequested())
        return finishRun(stopped);
    if (plan.upToDate()) {
        qDebug() << m_logPrefix << "stop TP";
        // Even when nothing has to be fetched, the removal pass and the staging list still run,
        // and a failure in either fails the run.
        if (!checkClient(failure) || !prepareUpdateList(reader.entries(), failure))
            return finishRun(failure);
        return finishRun(SyncResult::of(SyncResult::Kind::UpToDate));
    }

    emit downloadStarted();
    qDebug() << m_logPrefix << "files not equal";
    if (m_hashCache) {
        // Until this run ends well the folder is not a complete install.
        m_hashCache->clearCompleteInstall();
        // Saved now, not just at the end: if the process dies during the transfers, the file on
        // disk must not still call the folder complete.
        m_hashCache->save();
    }
    if (!checkFreeSpace(plan, failure))
        return finishRun(failure);
    // The probe has long answered on any link that can carry an update; waiting for it keeps the
    // transfers at ten requests in flight.
    if (m_probe.joinable())
        m_probe.join();
    // Needs the digests that compareFiles() collected, and must come before downloadFiles(), whose
    // lanes look the deltas up as they open a file.
    prepareDeltas(plan);
    const bool ok = downloadFiles(plan, failure);
    // Asked before ok: on a stop run() can return false without filling failure, which would then
    // be reported as a failure with nothing in it.
    if (isStopRequested())
        return finishRun(stopped);
    if (!ok)
        return finishRun(failure);
    // Files are removed only after every transfer has succeeded, so a failed run does not take old
    // files away.
    if (!checkClient(failure) || !prepareUpdateList(reader.entries(), failure))
        return finishRun(failure);
    finishRun(SyncResult::of(SyncResult::Kind::Updated));
}

bool S3Downloader::checkClient(SyncResult &failure)
{
    qDebug() << m_logPrefix << "checkClient " << m_hashesName;
    if (m_hashesName != ClientHashes)
        return true;
    const ClientChecker checker(m_downloadRoot);
    qDebug() << m_logPrefix << "Start reading hashes from local file";
    // Works on the maps in memory: localFilesHash already holds the digests of files this run
    // installed and the unlisted files the walk found.
    const auto localSel = checker.recalcLocalKeys(m_downloadRoot, localFilesHash, bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from local file" << qint64(localSel.size());
    qDebug() << m_logPrefix << "Start reading hashes from bucket file";
    const auto bucketSel = checker.selectBucketKeys(bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from bucket file" << qint64(bucketSel.size());
    qDebug() << m_logPrefix << "Start remove files" << qint64(bucketSel.size());
    QString notRemoved;
    QString why;
    const bool removed = checker.removeKeys(m_downloadRoot, localSel, bucketSel, &notRemoved, &why);
    qDebug() << m_logPrefix << "Finish remove files" << qint64(bucketSel.size());
    // Done before the result is looked at, so the cache is trimmed after a failed removal too.
    if (m_hashCache)
        m_hashCache->retainOnlyKeysOf(localFilesHash);
    if (!removed) {
        // A file the manifest no longer lists (or a damaged one) would stay in the game: the run
        // does not end as if the folder were in order.
        setLastError(Constants::CantOpenForWriting + notRemoved);
        failure = SyncResult::failed(SyncResult::Failure::LocalFile, notRemoved, QStringLiteral("cannot be removed: ") + why);
        return false;
    }
    return true;
}

// Compares cleaned absolute paths, so a trailing slash or a "./" makes no difference; links are
// not resolved. prepareDeltas() and the fileDone callback compare the plain strings, so two
// spellings of one folder merely turn off deltas and the storing of new digests there.
bool S3Downloader::isStaging() const
{
    return QDir::cleanPath(QDir(m_localRoot).absolutePath()) != QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
}

// Does nothing unless a separate staging folder is in use. It runs last, and the old list was
// discarded at the start, so a run that fails in between leaves no list to install from.
bool S3Downloader::prepareUpdateList(const QList<ManifestEntry> &entries, SyncResult &failure)
{
    if (!isStaging())
        return true;
    // The staging folder keeps only what this verified manifest lists; the update script installs
    // what the list names.
    QString file;
    QString why;
    if (StagingFolder::prepare(m_downloadRoot, entries, m_signedManifests, &file, &why))
        return true;
    qCritical() << m_logPrefix << "staging folder not prepared:" << file << why;
    setLastError(Constants::CantOpenForWriting + file);
    failure = SyncResult::failed(SyncResult::Failure::LocalFile, file, why);
    return false;
}
