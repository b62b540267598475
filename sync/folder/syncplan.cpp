// The comparison and fetch rules of a run.
#include "sync/folder/syncplan.h"

#include "sync/manifest/manifest.h"

#include <algorithm>

namespace SyncPlanner {

SyncPlan makePlan(const SyncPlanInput &input, const QString &updateScriptName)
{
    SyncPlan plan;
    // Manifests are written in key order as a rule: then they are used as they are, not copied.
    const auto byKey = [](const ManifestEntry &a, const ManifestEntry &b) { return a.key < b.key; };
    const bool inOrder = std::is_sorted(input.entries.cbegin(), input.entries.cend(), byKey);
    const QList<ManifestEntry> sorted = [&] {
        QList<ManifestEntry> entries = input.entries;
        if (!inOrder)
            std::sort(entries.begin(), entries.end(), byKey);
        return entries;
    }();
    // Digests by position serve as they are while the order stands; else they become a table.
    const bool byPosition = !input.entries.isEmpty() && input.localAt.size() == input.entries.size();
    QHash<QString, QString> positional;
    if (byPosition && !inOrder) {
        for (qsizetype i = 0; i < input.entries.size(); ++i) {
            if (input.localAt.at(i))
                positional.insert(input.entries.at(i).key, *input.localAt.at(i));
        }
    }
    const QHash<QString, QString> &table = byPosition ? positional : input.local;
    const auto localOf = [&](qsizetype i) -> const QString * {
        if (byPosition && inOrder)
            return input.localAt.at(i) ? &*input.localAt.at(i) : nullptr;
        const auto it = table.constFind(sorted.at(i).key);
        return it == table.cend() ? nullptr : &it.value();
    };

    // The folder is up to date when every content entry matches; the script alone never starts an
    // update (it only runs as part of one).
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const ManifestEntry &entry = sorted.at(i);
        if (Manifest::isManifestName(entry.key) || entry.key == updateScriptName)
            continue;
        const QString *local = localOf(i);
        if (!local || *local != entry.md5) {
            plan.firstDifference = entry.key;
            plan.firstDifferenceMissing = !local;
            break;
        }
    }

    if (plan.upToDate())
        plan.keep.reserve(sorted.size());
    else
        plan.fetch.reserve(sorted.size());
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const ManifestEntry &entry = sorted.at(i);
        if (Manifest::isManifestName(entry.key))
            continue;
        const QString *local = plan.upToDate() ? nullptr : localOf(i);
        const bool localRight = local && *local == entry.md5;
        const auto staged = input.staged.constFind(entry.key);
        const bool stagedRight = staged != input.staged.cend() && staged.value() == entry.md5;
        if (plan.upToDate() || localRight || stagedRight) {
            plan.keep.append(entry.key);
            continue;
        }
        if (entry.key == VersionFile)
            plan.fetch.prepend(entry);
        else
            plan.fetch.append(entry);
        plan.bytesToFetch += quint64(entry.size);
    }

    if (input.removable) {
        QStringList keys = input.localKeys;
        if (!std::is_sorted(keys.cbegin(), keys.cend()))
            keys.sort();
        // Both in key order: one walk along the two finds the keys the manifest does not list.
        auto listed = sorted.cbegin();
        for (const QString &key : std::as_const(keys)) {
            while (listed != sorted.cend() && listed->key < key)
                ++listed;
            if ((listed == sorted.cend() || listed->key != key) && input.removable(key))
                plan.remove.append(key);
        }
    }
    return plan;
}

} // namespace SyncPlanner
