// The bucket layout launchers read before the release layout: every file under its own path, then
// the chunk maps and their index, then clientHashes and its signature, all signed with the release's
// key and sequence. Written beside the release so that launchers of both kinds are served.
#pragma once

#include "sync/release/releasemanifest.h"
#include "sync/release/releasestore.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace LegacyLayout {

// `paths`: each file's path on disk by key. manifestName: clientHashes or launcherHashes.
bool publish(ReleaseStore &store, const ReleaseManifest &release, const QHash<QString, QString> &paths,
             const QString &manifestName, qint64 sequence, qint64 expires, const QByteArray &privateKeyPem, int jobs,
             QString *why);

} // namespace LegacyLayout
