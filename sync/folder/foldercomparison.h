// The comparison of a local folder with a manifest: every listed file's digest (from the hash cache
// when the file's facts are unchanged), what an interrupted self-update already staged, and the
// plan that says what to fetch, keep and remove.
#pragma once

#include "platform/filefacts.h"
#include "platform/treefacts.h"
#include "sync/folder/syncplan.h"
#include "sync/manifest/manifestreader.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <algorithm>
#include <atomic>
#include <optional>

class HashCache;

class FolderComparison
{
public:
    // hashCache may be null (every file is read). The counters count files read and digests
    // taken from the cache; they belong to the caller, who reports them from any thread.
    FolderComparison(QString localRoot, QString downloadRoot, bool clientMode, bool signedManifests,
                     HashCache *hashCache, std::atomic<quint64> &filesHashed,
                     std::atomic<quint64> &filesFromCache, QString logPrefix);

    // Fills localFilesHash with the digest of every listed file found (and, in client mode, an
    // empty digest for every other file of the folder) and returns the plan. In client mode the
    // folder's listing may come made ahead (LocalTree::list of the local root); else it is made here.
    SyncPlan compareFiles(const QList<ManifestEntry> &entries, QMap<QString, QString> &localFilesHash,
                          const TreeFacts::Listing *walkedAhead = nullptr);
    // The comparison's log of a folder found up to date, for a start that knows it without comparing.
    void logUpToDate(qint64 manifestEntries, qint64 localFiles) const;

private:
    void logStart() const;
    // Developer run mode only: the lines of each file found equal.
    void logEqualFiles(const QList<ManifestEntry> &entries, const SyncPlanInput &input,
                       const QString &firstDifference) const;
    void logCounts(qint64 manifestEntries, qint64 localFiles) const;
    // walkedAt: the entry's index in walked, or -1.
    QString localDigest(const ManifestEntry &entry, const TreeFacts::Listing &walked, qsizetype walkedAt);
    QString signedLocalDigest(const ManifestEntry &entry, const QString &path, const FileFacts &facts);
    bool folderPresent(const QString &key);

    const QString m_localRoot;
    const QString m_downloadRoot;
    const bool m_clientMode;
    const bool m_signedManifests;
    HashCache *const m_hashCache;
    std::atomic<quint64> &m_filesHashed;
    std::atomic<quint64> &m_filesFromCache;
    const QString m_logPrefix;
    // Folders (relative to the compared root) already checked for links, and the verdict.
    QHash<QString, bool> m_safeFolders;
    // Whether a folder (relative key) names anything at all: the files of a missing one are missing.
    QHash<QString, bool> m_presentFolders;
    std::optional<QString> m_lastPresenceFolder;
    bool m_lastFolderPresent = false;
    QString m_lastFolder;
    std::optional<bool> m_lastFolderSafe;
};
