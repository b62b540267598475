// Re-verifies an installed client against its manifest and deletes what does not belong there.
#include "sync/folder/clientchecker.h"

#include "platform/atomicreplace.h"
#include "platform/filefacts.h"
#include "platform/pathguard.h"
#include "sync/manifest/manifest.h"
#include "sync/transfer/filehash.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace {

QString joined(const QString &folder, const QString &key)
{
    return folder + QDir::separator() + key;
}

bool skippedName(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..") || Manifest::isLeftAlone(name);
}

// The entries whose keys lie in the content trees; the map itself when all of them do.
ClientChecker::HashMap inTreesOnly(const ClientChecker::HashMap &map)
{
    ClientChecker::HashMap result;
    auto it = map.cbegin();
    while (it != map.cend() && ClientChecker::inContentTrees(QString(), it.key()))
        ++it;
    if (it == map.cend())
        return map;
    for (it = map.cbegin(); it != map.cend(); ++it) {
        if (ClientChecker::inContentTrees(QString(), it.key()))
            result.insert(result.cend(), it.key(), it.value());
    }
    return result;
}

// f(iterator) for each entry whose key lies in the trees, in key order, without a copy.
template<typename F>
void forEachInTrees(const ClientChecker::HashMap &map, const F &f)
{
    for (const QLatin1String tree : {QLatin1String("Engine"), QLatin1String("Korvath")}) {
        for (auto it = map.lowerBound(QString(tree)); it != map.cend() && it.key().startsWith(tree); ++it)
            f(it);
    }
}

// Calls f(key, digest) for every entry of map, in key order.
auto everyEntryOf(const ClientChecker::HashMap &map)
{
    return [&map](const auto &f) {
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            f(it.key(), it.value());
    };
}

} // namespace

ClientChecker::ClientChecker(QString clientFolder) : m_root(std::move(clientFolder))
{
}

bool ClientChecker::inContentTrees(const QString &folder, QStringView key)
{
    // The test is made on the joined text before cleaning, so "KorvathClient.exe" at the top of the
    // client folder belongs to the trees as well.
    // folder + separator + key starts with folder + separator + tree exactly when key starts with
    // tree: no joined text needed (this runs for every file of every start).
    Q_UNUSED(folder);
    return key.startsWith(QLatin1String("Engine")) || key.startsWith(QLatin1String("Korvath"));
}

void ClientChecker::readLocalHashes(const QString &folder, HashMap &map) const
{
    QDir dir(folder);
    if (!dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (skippedName(name))
            continue;
        const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
        // A linked folder leads outside the client (or back into it): walking it would hand files
        // that are not the client's to the removal pass, or never end.
        // A link itself (to a folder or a file) is listed without a digest and never followed:
        // the removal pass takes it away as a link.
        if (entry.isSymLink() || (entry.isDir() && isLinkOrReparsePoint(entry.filePath()))) {
            map.insert(path, QString());
            continue;
        }
        if (entry.isDir())
            readLocalHashes(path, map);
        else
            map.insert(path, md5OfFile(path));
    }
}

void ClientChecker::readBucketHashes(const QString &folder, HashMap &map) const
{
    QFile file(joined(folder, QStringLiteral("clientHashes")));
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QStringList parts = Manifest::splitLine(file.readLine());
        if (parts.size() < 2)
            continue;
        map.insert(QDir::cleanPath(joined(folder, parts.at(0))), parts.at(1));
    }
}

ClientChecker::HashMap ClientChecker::selectBucketHashes(const QString &folder, const HashMap &bucket) const
{
    HashMap result;
    for (auto it = bucket.cbegin(); it != bucket.cend(); ++it) {
        // Keys come in order and stay in order once joined to the folder: the end is the place.
        if (inContentTrees(folder, it.key()))
            result.insert(result.cend(), QDir::cleanPath(joined(folder, it.key())), it.value());
    }
    return result;
}

ClientChecker::HashMap ClientChecker::recalcLocalHashes(const QString &folder, const HashMap &local,
                                                        const HashMap &bucket) const
{
    HashMap result;
    for (auto it = local.cbegin(); it != local.cend(); ++it) {
        const QString &key = it.key();
        if (!inContentTrees(folder, key))
            continue;
        const QString path = QDir::cleanPath(joined(folder, key));
        const auto remote = bucket.constFind(key);
        if (remote == bucket.cend() || remote.value() == it.value()) {
            // A file recorded as matching the manifest is trusted without reading it again.
            result.insert(result.cend(), path, it.value());
            continue;
        }
        const QString fresh = md5OfFile(path);
        result.insert(result.cend(), path, fresh);
        qDebug() << m_logPrefix << "recalc local file: " << key << " old: " << it.value() << " new:" << fresh;
    }
    return result;
}

bool ClientChecker::removeFiles(const HashMap &local, const HashMap &bucket, QString *failedFile, QString *why) const
{
    return remove(everyEntryOf(local), bucket, bucket.isEmpty(), [](const QString &path) { return path; }, failedFile,
                  why);
}

ClientChecker::HashMap ClientChecker::selectBucketKeys(const HashMap &bucket) const
{
    return inTreesOnly(bucket);
}

ClientChecker::HashMap ClientChecker::recalcLocalKeys(const QString &folder, const HashMap &local,
                                                      const HashMap &bucket) const
{
    HashMap result = inTreesOnly(local);
    // Both maps are in key order: one walk along the two.
    QList<std::pair<QString, QString>> fresh;
    auto remote = bucket.cbegin();
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        const QString &key = it.key();
        while (remote != bucket.cend() && remote.key() < key)
            ++remote;
        if (remote == bucket.cend() || remote.key() != key || remote.value() == it.value())
            continue;
        const QString digest = md5OfFile(QDir::cleanPath(joined(folder, key)));
        qDebug() << m_logPrefix << "recalc local file: " << key << " old: " << it.value() << " new:" << digest;
        fresh.append({key, digest});
    }
    for (const auto &[key, digest] : std::as_const(fresh))
        result.insert(key, digest);
    return result;
}

bool ClientChecker::removeKeys(const QString &folder, const HashMap &local, const HashMap &bucket, QString *failedFile,
                               QString *why) const
{
    return remove(everyEntryOf(local), bucket, bucket.isEmpty(),
                  [&folder](const QString &key) { return QDir::cleanPath(joined(folder, key)); }, failedFile, why);
}

qsizetype ClientChecker::countInTrees(const HashMap &map)
{
    qsizetype count = 0;
    forEachInTrees(map, [&count](const auto &) { ++count; });
    return count;
}

ClientChecker::HashMap ClientChecker::freshLocalKeys(const QString &folder, const HashMap &local,
                                                     const HashMap &bucket) const
{
    HashMap fresh;
    auto remote = bucket.cbegin();
    forEachInTrees(local, [&](const HashMap::const_iterator &it) {
        const QString &key = it.key();
        while (remote != bucket.cend() && remote.key() < key)
            ++remote;
        if (remote == bucket.cend() || remote.key() != key || remote.value() == it.value())
            return;
        const QString digest = md5OfFile(QDir::cleanPath(joined(folder, key)));
        qDebug() << m_logPrefix << "recalc local file: " << key << " old: " << it.value() << " new:" << digest;
        fresh.insert(fresh.cend(), key, digest);
    });
    return fresh;
}

bool ClientChecker::removeKeysInTrees(const QString &folder, const HashMap &local, const HashMap &fresh,
                                      const HashMap &bucket, QString *failedFile, QString *why) const
{
    const auto eachLocal = [&local, &fresh](const auto &f) {
        auto newer = fresh.cbegin();
        forEachInTrees(local, [&](const HashMap::const_iterator &it) {
            while (newer != fresh.cend() && newer.key() < it.key())
                ++newer;
            f(it.key(), newer != fresh.cend() && newer.key() == it.key() ? newer.value() : it.value());
        });
    };
    // Bucket entries outside the trees never meet a local key in them: the whole map serves.
    return remove(eachLocal, bucket, countInTrees(bucket) == 0,
                  [&folder](const QString &key) { return QDir::cleanPath(joined(folder, key)); }, failedFile, why);
}

template<typename EachLocal, typename PathOf>
bool ClientChecker::remove(const EachLocal &eachLocal, const HashMap &bucket, bool bucketEmpty, const PathOf &pathOf,
                           QString *failedFile, QString *why) const
{
    if (bucketEmpty) {
        // Every file would count as unlisted: a missing or empty manifest must not wipe the client.
        qDebug() << m_logPrefix << "manifest lists no file, nothing removed";
        return true;
    }
    if (m_root.isEmpty()) {
        qWarning() << m_logPrefix << "no client folder given, nothing removed";
        return true;
    }
    // Every removal is checked against the real folder: a linked folder inside the client must
    // not lead a removal to files elsewhere.
    bool allRemoved = true;
    const auto remove = [&](const QString &path) {
        QString reason;
        if (removeFileUnderRoot(m_root, path, &reason))
            return;
        qWarning() << m_logPrefix << "not removed:" << path << reason;
        if (allRemoved) {
            allRemoved = false;
            if (failedFile)
                *failedFile = path;
            if (why)
                *why = reason;
        }
    };
    // On a disk that ignores case (NTFS) a release that only changes the case of a name
    // ("data.pak" to "Data.pak") leaves the old spelling on disk, and so in the walk: that name is
    // the listed file itself, and removing it would remove the release's file. A key that equals a
    // listed key but for case is kept when both names lead to one file. The table of folded keys is
    // made only when a removal is first considered.
    QHash<QString, QString> foldedBucket;
    const auto isListedFileAnotherCase = [&](const QString &key) {
        if (foldedBucket.isEmpty()) {
            for (auto it = bucket.cbegin(); it != bucket.cend(); ++it)
                foldedBucket.insert(it.key().toCaseFolded(), it.key());
        }
        const auto listed = foldedBucket.constFind(key.toCaseFolded());
        if (listed == foldedBucket.cend())
            return false;
        const FileFacts here = fileFacts(pathOf(key));
        const FileFacts there = fileFacts(pathOf(listed.value()));
        return here.valid && there.valid && here.isRegularFile && there.isRegularFile && here.fileId == there.fileId
            && here.volumeId == there.volumeId;
    };
    // Both maps are in key order: one walk along the two.
    auto remote = bucket.cbegin();
    eachLocal([&](const QString &key, const QString &digest) {
        while (remote != bucket.cend() && remote.key() < key)
            ++remote;
        if (remote == bucket.cend() || remote.key() != key) {
            const QString path = pathOf(key);
            if (isListedFileAnotherCase(key)) {
                qDebug() << m_logPrefix << "listed under another case, not removed" << path;
                return;
            }
            qDebug() << m_logPrefix << "file not exist, removed" << path;
            remove(path);
        } else if (remote.value() == digest) {
            return;
        } else if (remote.value().isEmpty()) {
            qDebug() << m_logPrefix << "file exist but md5sum not set, not removed local: " << digest
                     << " remote: " << remote.value() << " file:" << pathOf(key);
        } else {
            const QString path = pathOf(key);
            qDebug() << m_logPrefix << "file exist but md5sum not equal, removed local: " << digest
                     << " remote: " << remote.value() << " file:" << path;
            remove(path);
        }
    });
    return allRemoved;
}
