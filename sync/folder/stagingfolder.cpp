// Pruning the staging folder and writing its update list.
#include "sync/folder/stagingfolder.h"

#include "platform/atomicreplace.h"
#include "platform/nofollowfile.h"
#include "platform/pathguard.h"
#include "sync/folder/localtree.h"
#include "sync/folder/syncplan.h"
#include "sync/folder/updatelist.h"
#include "sync/manifest/manifest.h"
#include "sync/transfer/filehash.h"
#include "sync/transfer/filesink.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>

namespace {

// Reduces a staging folder to the files whose digests match the manifest, then writes the list of
// those files. The list comes last and only if every unwanted file could be removed, so a new list
// never stands beside leftovers that the pruning failed to remove. discardList() takes the list
// away on its own. Failures are passed back as false with a reason, where the caller gave a place
// for it.
bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

// A staging folder that does not exist counts as success, since it holds no list.
bool StagingFolder::discardList(const QString &staging, QString *why)
{
    if (!QFileInfo(staging).isDir())
        return true;
    return removeFileUnderRoot(staging, staging + QLatin1Char('/') + LocalTree::UpdateListName, why);
}

bool StagingFolder::prepare(const QString &staging, const QList<ManifestEntry> &entries, bool bySha256,
                         QString *failedFile, QString *why)
{
    // Holds pointers into entries, which must therefore stay unchanged while the map is in use. If
    // a key occurs twice, the later entry wins.
    QHash<QString, const ManifestEntry *> listed;
    for (const ManifestEntry &entry : entries)
        listed.insert(entry.key, &entry);
    QStringList keep;
    QString firstFile;
    QString firstWhy;
    // walk() returns a finished list, so files can be removed during the loop. It passes over the
    // update list, the lock and working files, so these are neither kept nor removed here.
    for (const QString &key : LocalTree::walk(staging)) {
        if (Manifest::isManifestName(key))
            continue;
        const QString path = staging + QLatin1Char('/') + key;
        const auto entry = listed.constFind(key);
        bool matches = false;
        // The link checks come before the hashing, so no digest is taken through a link. A link
        // fails the match and is removed below, even if its key is listed.
        if (entry != listed.cend() && !isLinkOrReparsePoint(path) && isSafeUnderRoot(staging, path)) {
            matches = bySha256 ? !entry.value()->sha256.isEmpty() && sha256OfFile(path) == entry.value()->sha256
                               : md5OfFile(path) == entry.value()->md5;
        }
        if (matches) {
            keep.append(key);
            continue;
        }
        QString reason;
        // Only the first failure is remembered for the report. The loop goes on, so one stubborn
        // file does not keep the others from being pruned.
        if (!removeFileUnderRoot(staging, path, &reason) && firstFile.isEmpty()) {
            firstFile = path;
            firstWhy = reason;
        }
    }
    if (!firstFile.isEmpty()) {
        if (failedFile)
            *failedFile = firstFile;
        return fail(why, QStringLiteral("cannot be removed: ") + firstWhy);
    }

    // Nothing staged: no list (and the update script installs nothing).
    if (keep.isEmpty())
        return true;
    // Written beside and renamed over: a link at the list's name is replaced, never followed.
    const QString listPath = staging + QLatin1Char('/') + LocalTree::UpdateListName;
    const QString temporary =
        listPath + FileSink::TemporaryMarker + QString::number(QRandomGenerator::global()->generate64(), 16);
    const QByteArray bytes = UpdateList::format(keep);
    QFile file;
    QString reason;
    bool written = openWithoutFollowing(file, temporary, NoFollowMode::CreateNew, &reason);
    if (written) {
        // A short write or a failed flush counts as failure, so a cut-off list is never renamed
        // into place.
        written = file.write(bytes) == bytes.size() && file.flush();
        if (!written)
            reason = file.errorString();
        // Closed before the rename because Windows may refuse to rename a file that is still open.
        file.close();
    }
    if (!written || !replaceFileAtomically(temporary, listPath, &reason)) {
        // Takes away the temporary file after either failure. Its own result is ignored so that
        // the first reason is the one reported.
        removeFileUnderRoot(staging, temporary);
        if (failedFile)
            *failedFile = listPath;
        return fail(why, reason);
    }
    return true;
}
