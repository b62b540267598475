// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
#include "sync/s3downloader.h"

#include "app/constants.h"
#include "app/settingsdevmode.h"
#include "aws/s3client.h"
#include "sync/clientchecker.h"
#include "sync/filehash.h"
#include "sync/manifest.h"
#include "sync/md5hash.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTemporaryFile>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <string>

namespace {

constexpr quint64 PartSize = 58720256; // 56 MiB
constexpr int PartClientCount = 10;
constexpr int PoolWorkers = 10;
constexpr int PoolQueueLimit = 10;
constexpr int WaitPollMs = 50;
constexpr int RetryPauseSeconds = 5;
constexpr int SecondChances = 2;
constexpr int ProbeTimeoutMs = 3000;
constexpr quint16 ProbeDefaultPort = 80;

const QString ClientHashes = QStringLiteral("clientHashes");
const QString LauncherHashes = QStringLiteral("launcherHashes");
const QString VersionFile = QStringLiteral("version.txt");
const QString TechnicalWork = QStringLiteral("Technical work is in progress");
const QString Undefine = QStringLiteral("Undefine");

// "\u0421" (Cyrillic capital Es) where a Latin C belongs: these texts are matched as they are.
const char *const CantOpenForReadingCyr = "\xD0\xA1" "an't open file for reading: ";
const QString CantOpenForWritingCyr = QString::fromUtf8("\xD0\xA1" "an't open file for writing: ");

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
    case Permission::WRITE:
        break;
    }
    return "Permission unknown";
}

bool skippedName(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..")
        || name == QLatin1String("production") || name.contains(QLatin1String("Saved"));
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
void splitHostPort(const QString &text, QString &host, quint16 &port)
{
    host = text.trimmed();
    port = ProbeDefaultPort;
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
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
    if (host.count(QLatin1Char(':')) == 1) {
        const int colon = host.indexOf(QLatin1Char(':'));
        bool ok = false;
        const uint value = host.mid(colon + 1).toUInt(&ok);
        if (ok && value > 0 && value <= 65535)
            port = quint16(value);
        host = host.left(colon);
    }
}

bool liesInside(const QString &root, const QString &path)
{
    if (root == QLatin1String("/"))
        return path.size() > 1 && path.startsWith(root);
    return path.startsWith(root + QLatin1Char('/')) && path.size() > root.size() + 1;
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

    const QString endpoint = SettingsDevMode::instance()->s3Endpoint();
    if (!endpoint.isEmpty())
        m_configuration.endpointOverride = utf8(endpoint);
    // A stop request aborts requests in flight, so a stopped run never waits for a slow transfer.
    m_configuration.cancelCheck = [this, ownerCheck = m_configuration.cancelCheck] {
        return m_stopRequested.load(std::memory_order_relaxed) || (ownerCheck && ownerCheck());
    };

    m_client = makeClient();
    getObjectAcl();
    m_pool = std::make_unique<ThreadPool>(PoolWorkers, PoolQueueLimit);
    m_partClients.reserve(PartClientCount);
    for (int i = 0; i < PartClientCount; ++i)
        m_partClients.push_back(makeClient());
}

S3Downloader::~S3Downloader()
{
    m_pool->stop();
}

std::unique_ptr<Aws::S3::S3Client> S3Downloader::makeClient() const
{
    return std::make_unique<Aws::S3::S3Client>(m_credentials, m_configuration);
}

void S3Downloader::requestStop()
{
    m_stopRequested.store(true);
}

bool S3Downloader::isStopRequested() const
{
    return m_stopRequested.load();
}

QString S3Downloader::lastError() const
{
    QMutexLocker locker(&m_lastErrorMutex);
    return m_lastError;
}

void S3Downloader::setPartSizeForTesting(quint64 bytes)
{
    m_partSize = std::max<quint64>(1, bytes);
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

// ---- S3 object access ---------------------------------------------------------------------------

bool S3Downloader::getObjectAcl()
{
    Aws::S3::Model::GetBucketAclRequest request;
    request.SetBucket(utf8(m_bucket));
    const auto outcome = m_client->GetBucketAcl(request);
    if (outcome.IsSuccess()) {
        for (const auto &grant : outcome.GetResult().GetGrants())
            qInfo() << "Permission for bucket " << m_bucket << " : " << permissionText(grant.GetPermission());
        return true;
    }
    qCritical() << "Error: getObjectAcl: " << outcome.GetError().GetExceptionName().c_str() << ": "
                << outcome.GetError().GetMessage().c_str();
    return false;
}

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

bool S3Downloader::headRequest(const QString &key, quint64 &size)
{
    qDebug() << "downloadFileFromS3 main request " << key.toUtf8();
    Aws::S3::Model::HeadObjectRequest request;
    request.SetBucket(utf8(m_bucket));
    request.SetKey(utf8(key));
    const auto outcome = m_client->HeadObject(request);
    if (!outcome.IsSuccess())
        return false;
    size = quint64(std::max<int64_t>(0, outcome.GetResult().GetContentLength()));
    return true;
}

void S3Downloader::getPartFileFromS3(quint64 start, quint64 end, const QString &key, const QString &bucket,
                                     const Aws::S3::S3Client &client, qint64 taskNumber)
{
    Aws::S3::Model::GetObjectRequest request;
    request.SetBucket(utf8(bucket));
    request.SetKey(utf8(key));
    request.SetRange("bytes=" + std::to_string(start) + "-" + std::to_string(end));
    auto outcome = client.GetObject(request);

    PartResult record;
    record.start = start;
    record.end = end;
    record.key = key;
    record.bucket = bucket;
    if (outcome.IsSuccess()) {
        record.data = outcome.GetResult().TakeBody();
        // A server that ignores the range (or a cut-off body) must not pass for a good part: the
        // bytes are written at a position that only the exact length keeps right.
        const quint64 expected = end - start + 1;
        if (quint64(record.data.size()) != expected) {
            record.error = QStringLiteral("Range reply holds %1 bytes instead of %2")
                               .arg(record.data.size())
                               .arg(expected);
            record.data.clear();
        }
    } else {
        record.error = QString::fromStdString(outcome.GetError().GetMessage());
        // An empty text would mark the part as a success.
        if (record.error.isEmpty()) {
            const QString name = QString::fromStdString(outcome.GetError().GetExceptionName());
            record.error = name.isEmpty() ? QStringLiteral("Request failed") : QStringLiteral("Request failed: ") + name;
        }
    }

    std::lock_guard locker(m_partsMutex);
    qDebug() << m_logPrefix << " getPartFileFromS3 done index: " << taskNumber;
    m_parts.insert(start, std::move(record));
    qDebug() << m_logPrefix << " getPartFileFromS3 inserted: " << taskNumber;
    if (taskNumber >= 0) {
        ++m_doneTask;
        m_partFinished.notify_all();
    }
}

bool S3Downloader::checkConnection()
{
    QString host;
    quint16 port = ProbeDefaultPort;
    splitHostPort(SettingsDevMode::instance()->connectivityProbeHost(), host, port);
    if (host.isEmpty())
        return false;

    QTcpSocket socket;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Waited for in short slices so that a stop request does not sit out the whole time-out.
    constexpr int Slice = 100;
    for (int waited = 0; waited < ProbeTimeoutMs && !isStopRequested(); waited += Slice) {
        if (socket.waitForConnected(std::min(Slice, ProbeTimeoutMs - waited))) {
            socket.close();
            return true;
        }
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    socket.abort();
    return false;
}

// ---- Manifests and local hashing ----------------------------------------------------------------

bool S3Downloader::getBucketFilesHash()
{
    qDebug() << m_logPrefix << "Start download getBucketFilesHash: " << m_hashesName;
    if (!downloadFileFromS3(m_hashesName)) {
        qDebug() << m_logPrefix << "Failed download getBucketFilesHash: " << m_hashesName;
        return false;
    }
    const QString path = m_downloadRoot + QLatin1Char('/') + m_hashesName;
    qDebug() << m_logPrefix << "Start reading hashes from bucket file: " << path;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setLastError(Constants::CantOpenForReading + path);
        qCritical() << CantOpenForReadingCyr << path.toUtf8();
        return false;
    }
    qint64 lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QStringList fields = Manifest::splitLine(file.readLine());
        if (fields.size() < 3) {
            qWarning() << m_logPrefix << "skip manifest line without path, digest and size, line" << lineNumber;
            continue;
        }
        const QString &key = fields.at(0);
        // The key becomes a file path under the folder: anything that could reach outside it, or
        // name the same file two ways, is left out so the rest of the content still installs.
        if (!Manifest::isSafeKey(key)) {
            qWarning() << m_logPrefix << "skip manifest line with unsafe path, line" << lineNumber << key.toUtf8();
            continue;
        }
        bool ok = false;
        qint64 size = fields.at(2).toLongLong(&ok, 10);
        if (!ok || size < 0)
            size = 0;
        bucketFilesHash[key] = fields.at(1);
        bucketFilesSize[key] = size;
        totalBytes += quint64(size);
    }
    file.close();
    qDebug() << m_logPrefix << "Done download getBucketFilesHash: " << m_hashesName;
    return true;
}

void S3Downloader::getLocalFilesHash(const QString &rel)
{
    qDebug() << m_logPrefix << "getLocalFilesHash:" << rel;
    const QDir folder(m_localRoot + QLatin1Char('/') + rel);
    if (!folder.exists())
        return;
    const bool launcherMode = m_hashesName == LauncherHashes;
    const QFileInfoList entries = folder.entryInfoList(QDir::AllEntries, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (skippedName(name))
            continue;
        const QString childRel = rel + QLatin1Char('/') + name;
        const QString childPath = m_localRoot + QLatin1Char('/') + childRel;
        // A linked folder is not part of the tree: following it could loop for ever or make the
        // client check remove files outside the client folder.
        if (entry.isDir() && entry.isSymLink())
            continue;
        if (entry.isDir()) {
            if (!launcherMode || childPath.contains(QLatin1String("platforms"))
                || childPath.contains(QLatin1String("imageformats"))) {
                getLocalFilesHash(childRel);
            } else {
                qDebug() << m_logPrefix << "skip dir for:" << m_hashesName;
            }
            continue;
        }
        QString key = childRel.mid(1);
        key.replace(QLatin1Char('\\'), QLatin1Char('/'));
        localFilesHash[key] = md5OfFile(childPath);
    }
}

bool S3Downloader::compareFiles()
{
    qDebug() << m_logPrefix << "Start compare files";
    qDebug() << m_logPrefix << "BUCKET_FILE_HASH";
    if (!getBucketFilesHash())
        return true;
    qDebug() << m_logPrefix << "BUCKET_FILE_HASH Done: " << bucketFilesHash;
    getLocalFilesHash(QString());
    qDebug() << m_logPrefix << "Local files hash: " << localFilesHash;
    qDebug() << m_logPrefix << "start check files equal " << true;

    bool result = true;
    for (auto it = bucketFilesHash.cbegin(); it != bucketFilesHash.cend(); ++it) {
        const QString &key = it.key();
        if (key == ClientHashes || key == LauncherHashes || key == Constants::UpdateScript)
            continue;
        const auto local = localFilesHash.constFind(key);
        if (local == localFilesHash.cend()) {
            qDebug() << m_logPrefix << "Files not equal file not exist: " << key.toUtf8();
            result = false;
            break;
        }
        if (local.value() != it.value()) {
            qDebug() << m_logPrefix << "Files not equal, md5sum not equal: " << key.toUtf8();
            result = false;
            break;
        }
        qDebug() << m_logPrefix << "Files equal file : " << key;
        qDebug() << m_logPrefix << "Files equal, md5sum bucket : " << it.value();
        qDebug() << m_logPrefix << "Files equal, md5sum local : " << it.value();
    }
    qDebug() << m_logPrefix << "files equal " << result;
    return result;
}

// ---- Part downloader ----------------------------------------------------------------------------

bool S3Downloader::retryPause(int seconds)
{
    for (int second = 0; second < seconds; ++second) {
        for (int slept = 0; slept < 1000; slept += WaitPollMs) {
            if (isStopRequested())
                return false;
            QThread::msleep(WaitPollMs);
        }
    }
    return !isStopRequested();
}

bool S3Downloader::enqueuePart(quint64 start, quint64 end, const QString &key, const QString &bucket,
                               qint64 taskNumber)
{
    const Aws::S3::S3Client *client = m_partClients[size_t(taskNumber % PartClientCount)].get();
    const auto future = m_pool->enqueue([this, start, end, key, bucket, client, taskNumber] {
        getPartFileFromS3(start, end, key, bucket, *client, taskNumber);
    });
    // A refused task would never be counted, and the wait for its batch would never end.
    if (!future.valid()) {
        qCritical() << m_logPrefix << "part task refused by the pool, index" << taskNumber;
        return false;
    }
    return true;
}

bool S3Downloader::waitForBatch(qint64 count)
{
    std::unique_lock locker(m_partsMutex);
    while (m_doneTask.load() != count) {
        if (isStopRequested())
            return false;
        m_partFinished.wait_for(locker, std::chrono::milliseconds(WaitPollMs));
    }
    return true;
}

bool S3Downloader::downloadFileFromS3(const QString &key)
{
    if (isStopRequested())
        return false;

    QString k = key;
    if (k.startsWith(QLatin1Char('\\')) || k.startsWith(QLatin1Char('/')))
        k.remove(0, 1);
    const QString path = QDir::cleanPath(m_downloadRoot + QDir::separator() + k);
    qDebug() << m_logPrefix << "downloadFile from s3 downloadFile: " << path;

    const QString absoluteRoot = QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
    const QString absolutePath = QDir::cleanPath(absoluteRoot + QLatin1Char('/') + k);
    if (!Manifest::isSafeKey(k) || !liesInside(absoluteRoot, absolutePath)) {
        qWarning() << m_logPrefix << "refused key outside the download folder: " << key.toUtf8();
        return false;
    }

    const QString local = md5OfFile(path);
    const QString expectedDigest = bucketFilesHash[k];
    if (!local.isEmpty() && local == expectedDigest) {
        qDebug() << m_logPrefix << local.toUtf8() << " == " << expectedDigest.toUtf8();
        qDebug() << m_logPrefix << "downloadFile File already downloaded, skipping...";
        return true;
    }
    qDebug() << m_logPrefix << local.toUtf8() << " != " << expectedDigest.toUtf8();
    qDebug() << m_logPrefix << "downloadFile Starting downloading...";

    qDebug() << "S3Downloader Deleting " << path;
    if (QFile::exists(path))
        QFile::remove(path);

    const QString parent = QFileInfo(path).absolutePath();
    if (QDir(parent).exists())
        qDebug() << "S3Downloader Directories already exist.";
    else if (QDir().mkpath(parent))
        qDebug() << "S3Downloader Directories created successfully.";
    else
        qDebug() << "S3Downloader Failed to create directories.";
    qDebug() << m_logPrefix << "downloadFile from s3 makePath: " << path;

    qint64 expectedSize = 0;
    const auto sizeIt = bucketFilesSize.constFind(key);
    if (sizeIt == bucketFilesSize.cend())
        qDebug() << m_logPrefix << "not found bucketFilePath = " << key << "size: " << 0;
    else
        expectedSize = sizeIt.value();

    qDebug() << "downloadFileFromS3 head request " << k.toUtf8();
    quint64 size = 0;
    bool headDone = headRequest(k, size);
    for (int attempt = 0; !headDone && attempt < SecondChances; ++attempt) {
        if (!retryPause(RetryPauseSeconds))
            return false;
        if (checkConnection()) {
            headDone = headRequest(k, size);
            if (headDone)
                emit hideNetworkError();
        } else {
            qDebug() << m_logPrefix << " repeatHeadRequest showNetworkError after check connection";
            emit showNetworkError();
        }
    }
    // An object that answered its head request with length 0 is an empty file, not a failure:
    // refusing it would make every run of a client listing one fail for good.
    if (!headDone) {
        qDebug() << m_logPrefix << "Repeat failed head request size: " << 0;
        return false;
    }

    qDebug() << "downloadFileFromS3 head request done" << k.toUtf8() << "size" << size;
    struct Range
    {
        quint64 start;
        quint64 end;
    };
    std::vector<Range> ranges;
    for (quint64 start = 0; start < size; start += m_partSize)
        ranges.push_back({start, std::min(size - 1, start + m_partSize - 1)});
    const quint64 step = ranges.empty() ? 0 : quint64(std::max<qint64>(0, expectedSize)) / ranges.size();
    qDebug() << m_logPrefix << "start download part file";
    for (size_t i = 0; i < ranges.size(); ++i)
        qDebug() << m_logPrefix << "downloadFile partNumber" << qint64(i);
    qDebug() << m_logPrefix << "file separated parts: " << qint64(ranges.size());

    const qint64 batchSize = m_pool->maxWorkers();
    m_doneTask = 0;
    qDebug() << m_logPrefix << "THP maxTask: " << batchSize;
    const QString bucket = m_bucket;
    {
        std::lock_guard locker(m_partsMutex);
        m_parts.clear();
    }

    // The bytes go to a temporary file beside the target that takes its name only once every range
    // is written and the digest is right: a stopped or failed run never leaves a wrong file that a
    // later run would trust. No fsync: a file torn by a power cut fails the next run's digest check
    // and is fetched again, and syncing every small file would dominate an install.
    QTemporaryFile out(path + QStringLiteral(".XXXXXX.part"));
    if (!out.open()) {
        qCritical() << "Failed to open file for writing: " << path;
        setLastError(Constants::CantOpenForWriting + path);
        return false;
    }
    Md5Hash digest;

    qint64 count = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const Range &range = ranges[i];
        qDebug() << m_logPrefix << "handle separated part start: " << range.start << " end: " << range.end
                 << " index" << qint64(i);
        if (count < batchSize) {
            qDebug() << m_logPrefix << "TP put task: " << count << " index: " << qint64(i)
                     << "client index: " << count % PartClientCount;
            if (!enqueuePart(range.start, range.end, k, bucket, count))
                return false;
            ++count;
            continue;
        }
        qDebug() << m_logPrefix << "Start wait while other parts downloaded";
        qDebug() << m_logPrefix << "Waiting TP countTaskTP: " << count << " m_doneTask: " << m_doneTask.load();
        if (!waitForBatch(count))
            return false;
        qDebug() << m_logPrefix << "Waiting TP countTaskTP: " << count << " m_doneTask: " << m_doneTask.load();
        m_doneTask = 0;
        QMap<quint64, PartResult> batch;
        {
            std::lock_guard locker(m_partsMutex);
            batch.swap(m_parts);
        }
        qDebug() << m_logPrefix << "Handle downloaded separated parts";
        if (!handleParts(std::move(batch), step, out, digest)) {
            qDebug() << m_logPrefix << "Can not handle parts!";
            return false;
        }
        if (isStopRequested())
            return false;
        qDebug() << m_logPrefix << "TP put task after handle donwloaded parts: " << 0 << " index" << qint64(i);
        if (!enqueuePart(range.start, range.end, k, bucket, 0))
            return false;
        count = 1;
    }

    qDebug() << m_logPrefix << "Start wait last parts ";
    if (!waitForBatch(count))
        return false;
    m_doneTask = 0;
    QMap<quint64, PartResult> batch;
    {
        std::lock_guard locker(m_partsMutex);
        batch.swap(m_parts);
    }
    qDebug() << m_logPrefix << "Handle downloaded last separated parts";
    if (!handleParts(std::move(batch), step, out, digest)) {
        qDebug() << m_logPrefix << "Can not handel parts!";
        return false;
    }

    const QString written = digest.hexResult();
    const QString &wanted = bucketFilesHash[k];
    if (k != ClientHashes && k != LauncherHashes && !wanted.isEmpty() && written != wanted) {
        // Not the object the manifest describes: nothing of it may be used or run.
        qWarning() << m_logPrefix << "downloaded bytes do not match the manifest digest: " << k.toUtf8()
                   << written.toUtf8() << " != " << wanted.toUtf8();
        return false;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                       | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    bool placed = out.flush() && out.rename(path);
    if (!placed && QFile::exists(path)) {
        // Something put a file there during the download; the fetched bytes are the right ones.
        QFile::remove(path);
        placed = out.rename(path);
    }
    // Renamed, the object still names the file and would delete it when it goes.
    if (placed)
        out.setAutoRemove(false);
    if (!placed) {
        qCritical() << "Failed to write file: " << path << out.errorString();
        setLastError(Constants::CantOpenForWriting + path);
        return false;
    }
    ++downloadedFilesCount;
    return true;
}

bool S3Downloader::handleParts(QMap<quint64, PartResult> parts, quint64 step, QFileDevice &out, Md5Hash &digest)
{
    {
        std::lock_guard locker(m_partsMutex);
        m_parts.clear();
    }
    for (auto it = parts.begin(); it != parts.end(); ++it) {
        PartResult &record = it.value();
        if (record.error.isEmpty())
            continue;
        qDebug() << m_logPrefix << "Error downloaded part start: " << record.start << " end: " << record.end;
        {
            std::lock_guard locker(m_partsMutex);
            m_parts.clear();
        }
        qDebug() << m_logPrefix << "Start repeat part start: " << record.start << " end: " << record.end;
        if (!repeatPart(record)) {
            if (!isStopRequested())
                qDebug() << m_logPrefix << "Repeat failed part start: " << record.start << " end: " << record.end;
            return false;
        }
    }
    for (auto it = parts.begin(); it != parts.end(); ++it) {
        PartResult &record = it.value();
        if (out.write(record.data) != record.data.size()) {
            qCritical() << "Failed to write file: " << out.fileName() << out.errorString();
            setLastError(Constants::CantOpenForWriting + out.fileName());
            return false;
        }
        digest.addData(record.data);
        // Each range leaves memory as soon as it is on disk.
        record.data = QByteArray();
        qDebug() << m_logPrefix << "Successfully downloaded part start: " << record.start << " end: " << record.end;
        progressBytes += step;
    }
    emit downloadedFilesCountUpdated(progressBytes, totalBytes);
    return true;
}

bool S3Downloader::repeatPart(PartResult &record)
{
    for (int attempt = 0; attempt < SecondChances; ++attempt) {
        if (!retryPause(RetryPauseSeconds))
            return false;
        if (!checkConnection()) {
            qDebug() << m_logPrefix << " showNetworkError after check connection";
            emit showNetworkError();
            continue;
        }
        getPartFileFromS3(record.start, record.end, record.key, record.bucket, *m_client, -1);
        PartResult repeated;
        bool found = false;
        {
            std::lock_guard locker(m_partsMutex);
            if (!m_parts.isEmpty()) {
                repeated = m_parts.first();
                found = true;
            }
            m_parts.clear();
        }
        if (!found)
            return false;
        if (repeated.error.isEmpty()) {
            emit hideNetworkError();
            record.data.append(repeated.data);
            record.error.clear();
            return true;
        }
    }
    return false;
}

// ---- Sync engine --------------------------------------------------------------------------------

void S3Downloader::start()
{
    qDebug() << m_logPrefix << "start TP";
    m_pool->run();

    auto endIfStopped = [this] {
        if (!isStopRequested())
            return false;
        qDebug() << m_logPrefix << "stop requested, run ended";
        setResult({SyncResult::Kind::Stopped});
        m_pool->stop();
        qDebug() << m_logPrefix << "workFinished";
        emit workFinished();
        return true;
    };

    if (m_checkMaintenance) {
        qDebug() << m_logPrefix << "start check maintance";
        const QString text = checkMaintanceBucket();
        if (endIfStopped())
            return;
        if (!text.isEmpty()) {
            qDebug() << m_logPrefix << "maintance exist" << text;
            m_pool->stop();
            setResult({SyncResult::Kind::Maintenance, SyncResult::Failure::None, {}, text});
            emit errorMaintance(text);
            qDebug() << m_logPrefix << "workFinished";
            emit workFinished();
            return;
        }
        qDebug() << m_logPrefix << "maintance not exist";
    }

    const bool equal = compareFiles();
    if (endIfStopped())
        return;
    if (equal) {
        const QString error = lastError();
        if (!error.isEmpty()) {
            qDebug() << m_logPrefix << "error while compare files";
            emit errorDownloadFile(error);
        }
        qDebug() << m_logPrefix << "stop TP";
        checkClient();
        m_pool->stop();
        setResult({SyncResult::Kind::UpToDate});
        emit downloadFinished(false);
        qDebug() << m_logPrefix << "workFinished";
        emit workFinished();
        return;
    }

    emit downloadStarted();
    qDebug() << m_logPrefix << "files not equal";
    const bool ok = downloadFiles();
    if (endIfStopped())
        return;
    if (ok) {
        qDebug() << m_logPrefix << "downloadFinished result:" << true;
        checkClient();
        setResult({SyncResult::Kind::Updated});
        emit downloadFinished(true);
        emit workFinished();
        return;
    }
    const QString error = lastError();
    qDebug() << m_logPrefix << "errorDownloadFile" << "error" << error;
    setResult({SyncResult::Kind::Failed, SyncResult::Failure::Network, {}, error});
    emit errorDownloadFile(error);
    emit workFinished();
}

bool S3Downloader::downloadFiles()
{
    qDebug() << m_logPrefix << "START download files";
    qDebug() << m_logPrefix << "bucketFilesHash.isEmpty()=" << bucketFilesHash.isEmpty()
             << "localFilesHash.isEmpty()= " << localFilesHash.isEmpty();
    if (bucketFilesHash.isEmpty() || localFilesHash.isEmpty()) {
        bucketFilesHash.clear();
        localFilesHash.clear();
    }
    if (compareFiles()) {
        qDebug() << m_logPrefix << "downloadFiles files equal nothing download";
        return true;
    }
    qDebug() << m_logPrefix << "bucketFilesHash.size()=" << qint64(bucketFilesHash.size())
             << "localFilesHash.size()= " << qint64(localFilesHash.size());
    bucketFilesCount = quint64(bucketFilesHash.size());
    bool downloaded = false;

    if (bucketFilesHash.contains(VersionFile)) {
        qDebug() << m_logPrefix << "download version file = " << VersionFile;
        if (!downloadFile(VersionFile, downloaded)) {
            qDebug() << m_logPrefix << "ERROR can not dowload file";
            return false;
        }
        progressBytes += quint64(bucketFilesSize[VersionFile]);
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
        emit downloadVersionFile();
    }

    const QStringList keys = bucketFilesHash.keys();
    for (const QString &key : keys) {
        if (isStopRequested())
            return false;
        qDebug() << m_logPrefix << "check bucket file: " << key;
        if (key == LauncherHashes || key == ClientHashes || key == VersionFile)
            continue;
        if (!downloadFile(key, downloaded)) {
            qDebug() << m_logPrefix << "ERROR can not dowload file";
            return false;
        }
        progressBytes += quint64(bucketFilesSize[key]);
        emit downloadedFilesCountUpdated(progressBytes, totalBytes);
    }
    qDebug() << m_logPrefix << "downloadedFilesCount = " << downloadedFilesCount << " | bucketFilesCount = "
             << bucketFilesCount;
    qDebug() << m_logPrefix << "FINISH download files file downloaded" << downloaded;
    return downloaded;
}

bool S3Downloader::downloadFile(const QString &key, bool &downloaded)
{
    qDebug() << m_logPrefix << "Start downloadFile path=" << key << " download=" << downloaded;
    const auto local = localFilesHash.constFind(key);
    if (local != localFilesHash.cend()) {
        if (bucketFilesHash[key] == local.value()) {
            qDebug() << m_logPrefix << "not need download file: " << key;
            return true;
        }
        qDebug() << m_logPrefix << "need dowload local file md5sum not equal: " << key;
    } else {
        qDebug() << m_logPrefix << "need dowload local file not found: " << key;
    }
    qDebug() << m_logPrefix << "CMP bucket start dowload=" << key;
    if (downloadFileFromS3(key)) {
        downloaded = true;
        qDebug() << m_logPrefix << "CMP bucket done dowload=" << key;
        return true;
    }
    qDebug() << m_logPrefix << "ERROR can not dowload file from s3";
    return false;
}

bool S3Downloader::checkClient()
{
    qDebug() << m_logPrefix << "checkClient " << m_hashesName;
    if (m_hashesName != ClientHashes)
        return false;
    const ClientChecker checker;
    qDebug() << m_logPrefix << "Start reading hashes from local file";
    const auto localSel = checker.recalcLocalHashes(m_downloadRoot, localFilesHash, bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from local file" << localSel;
    qDebug() << m_logPrefix << "Start reading hashes from bucket file";
    const auto bucketSel = checker.selectBucketHashes(m_downloadRoot, bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from bucket file" << bucketSel;
    qDebug() << m_logPrefix << "Start remove files" << bucketSel;
    checker.removeFiles(localSel, bucketSel);
    qDebug() << m_logPrefix << "Finish remove files" << bucketSel;
    return true;
}
