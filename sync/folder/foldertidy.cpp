// The folder's last steps once a run's files are in place.
#include "sync/folder/foldertidy.h"

#include "core/constants.h"
#include "platform/atomicreplace.h"
#include "sync/cache/hashcache.h"
#include "sync/folder/clientchecker.h"
#include "sync/folder/localtree.h"
#include "sync/folder/stagingfolder.h"

#include <QDebug>
#include <QDir>
#include <QSet>

namespace {

// Finishes a run by removing what should not stay in the folder and, for a staging folder, by
// having its update list written. checkClient() and removeWorkingFiles() act only when the hashes
// name is this one, while prepareUpdateList() acts only when the local and download roots differ;
// otherwise each reports success and touches nothing. A step that fails fills both the SyncResult
// and the error text before it returns false. The object holds only constant settings, so no step
// leaves state in it for another.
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

// The removal itself is ClientChecker's work: it first picks the fresh keys, then removes in the
// trees with the help of that selection. Any failure is reported only after the whole pass and its
// log lines are done.
bool FolderTidy::checkClient(const QMap<QString, QString> &localFilesHash, const QMap<QString, QString> &bucketFilesHash,
                             HashCache *hashCache, SyncResult &failure, QString *lastError) const
{
    if (m_hashesName != ClientHashes) {
        qDebug() << m_logPrefix << "checkClient " << m_hashesName;
        return true;
    }
    const ClientChecker checker(m_downloadRoot);
    QString notRemoved;
    QString why;
    bool removed = false;
    // The selections of the maps are walked in place, not copied (a start passes 100,000 keys).
    QMap<QString, QString> fresh;
    // The lambdas work on this function's locals by reference, which is sound because
    // logRemovalPass() calls them before it returns. It runs the reading step first, so fresh is
    // filled by the time the removal uses it.
    logRemovalPass(
        [&] { fresh = checker.freshLocalKeys(m_downloadRoot, localFilesHash, bucketFilesHash); },
        [&] { return qint64(ClientChecker::countInTrees(localFilesHash)); },
        qint64(ClientChecker::countInTrees(bucketFilesHash)),
        [&] { removed = checker.removeKeysInTrees(m_downloadRoot, localFilesHash, fresh, bucketFilesHash, &notRemoved, &why); });
    // Runs before the result is looked at, so the cache is cut down to these keys even when a
    // removal failed.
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

// Stops at the first file that cannot be removed. Those removed before it stay removed, and a
// later call lists afresh whatever is left.
bool FolderTidy::removeWorkingFiles(SyncResult &failure, QString *lastError) const
{
    if (m_hashesName != ClientHashes)
        return true;
    for (const QString &key : LocalTree::workingFiles(m_downloadRoot)) {
        const QString path = m_downloadRoot + QLatin1Char('/') + key;
        qDebug() << m_logPrefix << "remove working file" << key.toUtf8();
        QString why;
        if (!removeFileUnderRoot(m_downloadRoot, path, &why)) {
            *lastError = Constants::CantOpenForWriting + path;
            failure = SyncResult::failed(SyncResult::Failure::LocalFile, key, QStringLiteral("cannot be removed: ") + why);
            return false;
        }
    }
    return true;
}

// Passes empty steps and ready counts through the same template, so the log has the same lines in
// the same order as a real pass.
void FolderTidy::logNothingToRemove(qint64 localInTrees, qint64 manifestInTrees) const
{
    logRemovalPass([] {}, [localInTrees] { return localInTrees; }, manifestInTrees, [] {});
}

// The local count is a callable because it is asked for only after readLocal() has run; the
// manifest count is known beforehand and is passed as a number. The definition can stay in this
// source file because the private template is used only here.
template<typename Read, typename Count, typename Remove>
void FolderTidy::logRemovalPass(const Read &readLocal, const Count &localInTrees, qint64 manifestInTrees,
                                const Remove &remove) const
{
    qDebug() << m_logPrefix << "checkClient " << m_hashesName;
    qDebug() << m_logPrefix << "Start reading hashes from local file";
    readLocal();
    qDebug() << m_logPrefix << "Finish reading hashes from local file" << localInTrees();
    qDebug() << m_logPrefix << "Start reading hashes from bucket file";
    qDebug() << m_logPrefix << "Finish reading hashes from bucket file" << manifestInTrees;
    qDebug() << m_logPrefix << "Start remove files" << manifestInTrees;
    remove();
    qDebug() << m_logPrefix << "Finish remove files" << manifestInTrees;
}

// Compares absolute, cleaned paths as text, so "client" and "data/../client" count as the same
// folder. Links are not resolved: two names that reach one folder through a link count as
// different, which makes it a staging folder.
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
    // The signed flag chooses the digest that staged files are judged by: SHA-256 when set,
    // otherwise MD5.
    if (StagingFolder::prepare(m_downloadRoot, entries, m_signedManifests, &file, &why))
        return true;
    qCritical() << m_logPrefix << "staging folder not prepared:" << file << why;
    *lastError = Constants::CantOpenForWriting + file;
    failure = SyncResult::failed(SyncResult::Failure::LocalFile, file, why);
    return false;
}
