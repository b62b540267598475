// The comparison of a local folder with a manifest.
#include "sync/folder/foldercomparison.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/pathguard.h"
#include "sync/cache/hashcache.h"
#include "sync/folder/clientchecker.h"
#include "sync/folder/localtree.h"
#include "sync/manifest/manifest.h"
#include "sync/transfer/filehash.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

FolderComparison::FolderComparison(QString localRoot, QString downloadRoot, bool clientMode, bool signedManifests,
                                   HashCache *hashCache, std::atomic<quint64> &filesHashed,
                                   std::atomic<quint64> &filesFromCache, QString logPrefix)
    : m_localRoot(std::move(localRoot)),
      m_downloadRoot(std::move(downloadRoot)),
      m_clientMode(clientMode),
      m_signedManifests(signedManifests),
      m_hashCache(hashCache),
      m_filesHashed(filesHashed),
      m_filesFromCache(filesFromCache),
      m_logPrefix(std::move(logPrefix))
{
}

QString FolderComparison::localDigest(const ManifestEntry &entry, const TreeFacts::Listing &walked, qsizetype walkedAt)
{
    const QString &key = entry.key;
    const auto pathOf = [&] { return m_localRoot + QLatin1Char('/') + key; };
    // The walk's facts where it saw the file; a path it passes over (a skipped name, below a link)
    // is looked at on its own as before, unless its folder is missing (a fresh install: one look a
    // folder, not one a file).
    if (walkedAt < 0 && !folderPresent(key))
        return QString(QChar(0));
    const FileFacts facts = walkedAt >= 0 ? walked.facts(walkedAt) : fileFacts(pathOf());
    if (!facts.valid || !facts.isRegularFile)
        return QString(QChar(0)); // marker: no such file
    // A file reached through a linked folder is not part of the folder. Folders are checked once
    // each: a start looks at thousands of files in a few dozen folders, listed folder by folder.
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QStringView folderView = slash < 0 ? QStringView() : QStringView(key).first(slash);
    if (!m_lastFolderSafe.has_value() || folderView != m_lastFolder) {
        const QString folder = folderView.toString();
        auto known = m_safeFolders.constFind(folder);
        // Checked with the file's own path: the folder's last level counts too, so a folder that
        // is itself a link (a tree moved to another disk and linked back) holds nothing installed.
        if (known == m_safeFolders.cend())
            known = m_safeFolders.insert(folder, folder.isEmpty() || isSafeUnderRoot(m_localRoot, pathOf()));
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
        ++(read ? m_filesHashed : m_filesFromCache);
        return digest;
    }
    ++m_filesHashed;
    return md5OfFile(pathOf());
}

bool FolderComparison::folderPresent(const QString &key)
{
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return true;
    const QStringView folder = QStringView(key).first(slash);
    if (m_lastPresenceFolder && folder == *m_lastPresenceFolder)
        return m_lastFolderPresent;
    const QString name = folder.toString();
    auto known = m_presentFolders.constFind(name);
    if (known == m_presentFolders.cend())
        known = m_presentFolders.insert(name, fileFacts(m_localRoot + QLatin1Char('/') + name).valid);
    m_lastPresenceFolder = known.key();
    m_lastFolderPresent = known.value();
    return m_lastFolderPresent;
}

QString FolderComparison::signedLocalDigest(const ManifestEntry &entry, const QString &path, const FileFacts &facts)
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
    if (sha256 != entry.sha256)
        return md5 == entry.md5 ? QString() : md5; // an MD5 that matches a different file: fetched again
    // As the cache's own reads: only a file that held still, and not changed within the last seconds.
    constexpr qint64 SettleNs = 3'000'000'000LL;
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000LL;
    if (m_hashCache && fileFacts(path) == facts && nowNs - std::max(facts.changedNs, facts.modifiedNs) >= SettleNs)
        m_hashCache->store(entry.key, facts, md5);
    return md5;
}

SyncPlan FolderComparison::compareFiles(const QList<ManifestEntry> &entries, QMap<QString, QString> &localFilesHash,
                                        const TreeFacts::Listing *walkedAhead)
{
    logStart();
    const bool everyFile = SettingsDevMode::instance()->logsEveryFile();
    qDebug() << m_logPrefix << "BUCKET_FILE_HASH";
    if (everyFile) {
        QMap<QString, QString> bucketFilesHash;
        for (const ManifestEntry &entry : entries)
            bucketFilesHash.insert(entry.key, entry.md5);
        qDebug() << m_logPrefix << "BUCKET_FILE_HASH Done: " << bucketFilesHash;
    } else {
        qDebug() << m_logPrefix << "BUCKET_FILE_HASH Done: " << entries.size() << "entries";
    }
    SyncPlanInput input;
    input.entries = entries;
    const bool staging = QDir::cleanPath(QDir(m_localRoot).absolutePath())
        != QDir::cleanPath(QDir(m_downloadRoot).absolutePath());
    // Client mode walks the folder anyway (for the removal pass): one walk gives every file's facts.
    TreeFacts::Listing ownWalk;
    if (m_clientMode && !walkedAhead)
        ownWalk = LocalTree::list(m_localRoot, entries.size());
    const TreeFacts::Listing &walked = walkedAhead ? *walkedAhead : ownWalk;
    // The manifest entry each walked file is listed as, so that its key is the entry's text.
    std::vector<qsizetype> listedAs(size_t(walked.size()), -1);
    qsizetype hint = 0;
    // By position: the manifest's own order, no table of its keys.
    input.localAt.resize(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const ManifestEntry &entry = entries.at(i);
        if (Manifest::isManifestName(entry.key))
            continue;
        // Manifests come in key order as a rule: then each key is where the last one ended.
        const qsizetype at = m_clientMode ? walked.find(entry.key, hint) : -1;
        if (at >= 0) {
            listedAs[size_t(at)] = i;
            hint = at + 1;
        }
        const QString digest = localDigest(entry, walked, at);
        if (digest != QString(QChar(0))) {
            input.localAt[i] = digest;
            localFilesHash.insert(localFilesHash.cend(), entry.key, digest);
        }
    }
    input.localKeys.reserve(walked.size());
    for (qsizetype i = 0; i < walked.size(); ++i) {
        const qsizetype entry = listedAs[size_t(i)];
        input.localKeys.append(entry >= 0 ? entries.at(entry).key : walked.key(i).toString());
    }
    if (staging) {
        // Files an interrupted self-update already staged are not fetched again.
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const ManifestEntry &entry = entries.at(i);
            const std::optional<QString> &local = input.localAt.at(i);
            if (Manifest::isManifestName(entry.key) || (local && *local == entry.md5))
                continue;
            const QString path = m_downloadRoot + QLatin1Char('/') + entry.key;
            if (!QFileInfo(path).isFile() || isLinkOrReparsePoint(path) || !isSafeUnderRoot(m_downloadRoot, path))
                continue;
            // With signed manifests a staged file counts only when its SHA-256 matches.
            const QString staged = m_signedManifests ? (sha256OfFile(path) == entry.sha256 ? entry.md5 : QString())
                                                     : md5OfFile(path);
            input.staged.insert(entry.key, staged);
            if (staged == entry.md5) {
                qDebug() << m_logPrefix << staged.toUtf8() << " == " << entry.md5.toUtf8();
                qDebug() << m_logPrefix << "downloadFile File already downloaded, skipping...";
            }
        }
    }
    if (m_clientMode) {
        const QString root = m_localRoot;
        input.removable = [root](const QString &key) { return ClientChecker::inContentTrees(root, key); };
        // The walk's keys come in key order: one walk along the map puts each missing one in place.
        const bool inOrder = std::is_sorted(input.localKeys.cbegin(), input.localKeys.cend());
        auto at = localFilesHash.cbegin();
        for (const QString &key : std::as_const(input.localKeys)) {
            while (inOrder && at != localFilesHash.cend() && at.key() < key)
                ++at;
            if (inOrder ? (at == localFilesHash.cend() || at.key() != key) : !localFilesHash.contains(key))
                at = std::next(QMap<QString, QString>::const_iterator(
                    localFilesHash.insert(inOrder ? at : localFilesHash.cend(), key, QString())));
        }
    }
    if (everyFile)
        qDebug() << m_logPrefix << "Local files hash: " << localFilesHash;
    else
        qDebug() << m_logPrefix << "Local files hash: " << localFilesHash.size() << "files";
    qDebug() << m_logPrefix << "start check files equal " << true;
    const SyncPlan plan = SyncPlanner::makePlan(input, Constants::UpdateScript);
    if (everyFile)
        logEqualFiles(entries, input, plan.firstDifference);
    logCounts(entries.size(), localFilesHash.size());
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

void FolderComparison::logEqualFiles(const QList<ManifestEntry> &entries, const SyncPlanInput &input,
                                     const QString &firstDifference) const
{
    // In key order, up to the first file that differs, as the comparison walks the manifest.
    QMap<QString, qsizetype> byKey;
    for (qsizetype i = 0; i < entries.size(); ++i)
        byKey.insert(entries.at(i).key, i);
    for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
        const ManifestEntry &entry = entries.at(it.value());
        if (Manifest::isManifestName(entry.key) || entry.key == Constants::UpdateScript)
            continue;
        const std::optional<QString> &local = input.localAt.at(it.value());
        if (entry.key == firstDifference || !local || *local != entry.md5)
            break;
        qDebug() << m_logPrefix << "Files equal file : " << entry.key;
        qDebug() << m_logPrefix << "Files equal, md5sum bucket : " << entry.md5;
        qDebug() << m_logPrefix << "Files equal, md5sum local : " << *local;
    }
}

void FolderComparison::logUpToDate(qint64 manifestEntries, qint64 localFiles) const
{
    logStart();
    // Nothing was read: the counts the sealing run logged stand for the maps.
    qDebug() << m_logPrefix << "BUCKET_FILE_HASH";
    qDebug() << m_logPrefix << "BUCKET_FILE_HASH Done: " << manifestEntries << "entries";
    qDebug() << m_logPrefix << "Local files hash: " << localFiles << "files";
    qDebug() << m_logPrefix << "start check files equal " << true;
    logCounts(manifestEntries, localFiles);
    qDebug() << m_logPrefix << "files equal " << true;
}

void FolderComparison::logStart() const
{
    qDebug() << m_logPrefix << "Start compare files";
}

void FolderComparison::logCounts(qint64 manifestEntries, qint64 localFiles) const
{
    qDebug() << m_logPrefix << "manifest entries:" << manifestEntries << "local files:" << localFiles;
}
