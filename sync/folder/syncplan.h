// What a run has to do, decided from the manifest and the local digests alone: no I/O, so every
// rule can be checked with a table of cases.
#pragma once

#include "sync/manifest/manifestreader.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct SyncPlan
{
    // In fetch order: the version file first, then key order.
    QList<ManifestEntry> fetch;
    // Keys already right, in the compared folder or (staging) in the download folder.
    QStringList keep;
    // Local files the manifest does not list and the removal rule applies to, in key order.
    QStringList remove;
    quint64 bytesToFetch = 0;
    // The first listed key that differs, for the log; empty when the folder is up to date.
    QString firstDifference;
    bool firstDifferenceMissing = false;

    bool upToDate() const { return firstDifference.isEmpty(); }
};

struct SyncPlanInput
{
    QList<ManifestEntry> entries;
    // Digest of each listed key's file in the compared folder ("" when unreadable); a key that is
    // absent has no file there.
    QHash<QString, QString> local;
    // The same by position, used instead of local when it has one element per entry: entry i's
    // digest at localAt[i], nothing when there is no file (a start of 100,000 files then makes no
    // table of them).
    QList<std::optional<QString>> localAt;
    // Staging: digests of files already in the download folder when that differs from the compared
    // one (a staged file with the right digest is not fetched again). Empty otherwise.
    QHash<QString, QString> staged;
    // Keys of every local file found by the walk (client mode), for the removal list.
    QStringList localKeys;
    // Which local keys the removal rule covers; none when empty.
    std::function<bool(const QString &key)> removable;
};

namespace SyncPlanner {

inline const QString VersionFile = QStringLiteral("version.txt");

SyncPlan makePlan(const SyncPlanInput &input, const QString &updateScriptName);

} // namespace SyncPlanner
