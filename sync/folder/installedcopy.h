// The checks the windows make before they run what a sync installed (the game client, the update
// script), whichever layout the last run installed from. After an install from the hash manifest they
// are ManifestCheck's. After an install from the release layout the folder holds, beside
// "<manifest name>" (the entries in the hash manifest's format), the accepted release pointer
// ("<manifest name>.pointer") and release manifest ("<manifest name>.release"): with keys deployed
// those are what is trusted, verified again here (the pointer's signature by a deployed key, its
// expiry, the sequence and release recorded for the bucket, the manifest's length and SHA-256), and
// a file is looked up in the release manifest. Without keys the entries' copy decides, as before.
#pragma once

#include "sync/manifest/manifestcheck.h"

#include <QByteArray>
#include <QString>

namespace InstalledCopy {

// ManifestCheck::readAcceptedCopy for either layout: the accepted entries in the hash manifest's
// format (for a release install, made from the verified release manifest).
bool readAcceptedCopy(const QString &bucket, const QString &folder, const QString &manifestName, QByteArray *manifest,
                      QString *why);

// ManifestCheck::fileMayRun for either layout.
bool fileMayRun(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                ManifestCheck::UnsignedRules rules, QString *why, const QString &filePath = {});

} // namespace InstalledCopy
