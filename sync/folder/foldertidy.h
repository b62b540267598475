// The folder's last steps once a run's files are in place: in client mode the removal pass (files
// the manifest no longer lists, and damaged ones, leave the client's trees); in a self-update the
// staging folder keeps only what the verified manifest lists, with the update list beside it.
#pragma once

#include "sync/manifest/manifestreader.h"
#include "sync/syncresult.h"

#include <QList>
#include <QMap>
#include <QString>

class HashCache;

class FolderTidy
{
public:
    FolderTidy(QString localRoot, QString downloadRoot, QString hashesName, bool signedManifests,
               QString logPrefix);

    // Whether the run writes a staging folder (a self-update) rather than the compared folder.
    bool isStaging() const;
    // Each returns false with failure and *lastError (the text the run reports) set. The digest
    // cache, when there is one, keeps only the files that stay.
    bool checkClient(const QMap<QString, QString> &localFilesHash, const QMap<QString, QString> &bucketFilesHash,
                     HashCache *hashCache, SyncResult &failure, QString *lastError) const;
    // The removal pass's log for a client folder known to hold nothing to remove (counts as the
    // pass would find them).
    void logNothingToRemove(qint64 localInTrees, qint64 manifestInTrees) const;
    // Client mode, once every listed file is in place: the working files earlier runs left (a
    // download stopped half-way whose key the manifest no longer lists would otherwise stay for
    // good, as the walk passes over them). Every one goes: no listed file needs one any more.
    bool removeWorkingFiles(SyncResult &failure, QString *lastError) const;
    bool prepareUpdateList(const QList<ManifestEntry> &entries, SyncResult &failure, QString *lastError) const;

private:
    // The removal pass's steps with the log lines around them.
    template<typename Read, typename Count, typename Remove>
    void logRemovalPass(const Read &readLocal, const Count &localInTrees, qint64 manifestInTrees,
                        const Remove &remove) const;

    const QString m_localRoot;
    const QString m_downloadRoot;
    const QString m_hashesName;
    const bool m_signedManifests;
    const QString m_logPrefix;
};
