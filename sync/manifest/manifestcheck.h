// For the windows, just before they run something the sync put in place (the self-update script,
// the game client): does the file still match the manifest copy the last run verified?
#pragma once

#include <QString>

namespace ManifestCheck {

// Reads <folder>/<manifestName> (the copy the last run stored) and, when manifestPublicKeys is
// deployed, verifies it again against <folder>/<manifestName>.sig with those keys, and accepts it
// only when it is the manifest the sequence store recorded for `bucket` (same sequence, same
// SHA-256) and has not expired: a genuine but older manifest put back in the folder is refused.
// Then compares the file at `filePath` (default <folder>/<key>) with the manifest's entry for
// `key`: its SHA-256 when the manifest is signed, its MD5 otherwise. Blocking (it reads the whole
// file); false with the reason when the file must not be run.
// The local manifest copy's bytes, when it may be used: always without keys deployed; with keys,
// only when its signature verifies, it has not expired and it is the copy the sequence store
// recorded for `bucket`. Blocking; false with the reason otherwise.
bool readAcceptedCopy(const QString &bucket, const QString &folder, const QString &manifestName, QByteArray *manifest,
                      QString *why);

bool fileMatchesManifest(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                         QString *why, const QString &filePath = {});

} // namespace ManifestCheck
