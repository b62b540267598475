// The folder's last steps once a run's files are in place.
#include "sync/foldertidy.h"

#include "core/constants.h"
#include "sync/clientchecker.h"
#include "sync/hashcache.h"
#include "sync/stagingfolder.h"

#include <QDebug>
#include <QDir>
#include <QSet>

namespace {

const QString ClientHashes = QStringLiteral("clientHashes");

} // namespace

FolderTidy::FolderTidy(QString localRoot, QString downloadRoot, QString hashesName, bool signedManifests,
                       QString logPrefix)
    : m_localRoot(std::move(localRoot)),
      m_downloadRoot(std::move(downloadRoot)),
      m_hashesName(std::move(hashesName)),
      m_signedManifests(signedManifests),
      m_logPrefix(std::move(logPrefix))
{
}

bool FolderTidy::checkClient(const QMap<QString, QString> &localFilesHash, const QMap<QString, QString> &bucketFilesHash,
                             HashCache *hashCache, SyncResult &failure, QString *lastError) const
{
    qDebug() << m_logPrefix << "checkClient " << m_hashesName;
    if (m_hashesName != ClientHashes)
        return true;
    const ClientChecker checker(m_downloadRoot);
    qDebug() << m_logPrefix << "Start reading hashes from local file";
    // The selections of the maps are walked in place, not copied (a start passes 100,000 keys).
    const auto fresh = checker.freshLocalKeys(m_downloadRoot, localFilesHash, bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from local file" << qint64(ClientChecker::countInTrees(localFilesHash));
    qDebug() << m_logPrefix << "Start reading hashes from bucket file";
    const qint64 bucketCount = ClientChecker::countInTrees(bucketFilesHash);
    qDebug() << m_logPrefix << "Finish reading hashes from bucket file" << bucketCount;
    qDebug() << m_logPrefix << "Start remove files" << bucketCount;
    QString notRemoved;
    QString why;
    const bool removed =
        checker.removeKeysInTrees(m_downloadRoot, localFilesHash, fresh, bucketFilesHash, &notRemoved, &why);
    qDebug() << m_logPrefix << "Finish remove files" << bucketCount;
    if (hashCache)
        hashCache->retainOnlyKeysOf(localFilesHash);
    if (!removed) {
        // A file the manifest no longer lists (or a damaged one) would stay in the game: the run
        // does not end as if the folder were in order.
        *lastError = Constants::CantOpenForWriting + notRemoved;
        failure = SyncResult::failed(SyncResult::Failure::LocalFile, notRemoved, QStringLiteral("cannot be removed: ") + why);
        return false;
    }
    return true;
}

bool FolderTidy::isStaging() const
{
    return QDir::cleanPath(QDir(m_localRoot).absolutePath()) != QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
}

bool FolderTidy::prepareUpdateList(const QList<ManifestEntry> &entries, SyncResult &failure, QString *lastError) const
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
    *lastError = Constants::CantOpenForWriting + file;
    failure = SyncResult::failed(SyncResult::Failure::LocalFile, file, why);
    return false;
}
