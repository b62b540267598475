// The comparison and fetch rules of a run.
#include "sync/syncplan.h"

#include <algorithm>

namespace SyncPlanner {

bool isManifestName(const QString &key)
{
    // The signature objects travel with their manifests: never compared, fetched as content or removed.
    return key == QLatin1String("clientHashes") || key == QLatin1String("launcherHashes")
        || key == QLatin1String("clientHashes.sig") || key == QLatin1String("launcherHashes.sig");
}

SyncPlan makePlan(const SyncPlanInput &input, const QString &updateScriptName)
{
    SyncPlan plan;
    // Manifests are written in key order as a rule: then they are used as they are, not copied.
    const auto byKey = [](const ManifestEntry &a, const ManifestEntry &b) { return a.key < b.key; };
    const QList<ManifestEntry> sorted = [&] {
        QList<ManifestEntry> entries = input.entries;
        if (!std::is_sorted(entries.cbegin(), entries.cend(), byKey))
            std::sort(entries.begin(), entries.end(), byKey);
        return entries;
    }();

    // The folder is up to date when every content entry matches; the script alone never starts an
    // update (it only runs as part of one).
    for (const ManifestEntry &entry : sorted) {
        if (isManifestName(entry.key) || entry.key == updateScriptName)
            continue;
        const auto local = input.local.constFind(entry.key);
        if (local == input.local.cend() || local.value() != entry.md5) {
            plan.firstDifference = entry.key;
            plan.firstDifferenceMissing = local == input.local.cend();
            break;
        }
    }

    for (const ManifestEntry &entry : sorted) {
        if (isManifestName(entry.key))
            continue;
        const auto local = input.local.constFind(entry.key);
        const bool localRight = local != input.local.cend() && local.value() == entry.md5;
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
