// For the windows, just before they run something the sync put in place (the self-update script,
// the game client): does the file still match the manifest copy the last run verified?
#pragma once

#include <QString>

namespace ManifestCheck {

// Reads <folder>/<manifestName> (the copy the last run stored) and, when manifestPublicKeys is
// deployed, verifies it again against <folder>/<manifestName>.sig with those keys; then compares the
// file at `filePath` (default <folder>/<key>) with the manifest's entry for `key`: its SHA-256 when
// the manifest is signed, its MD5 otherwise. Blocking (it reads the whole file); false with the
// reason when the file must not be run. Expiry and sequence were checked when the copy was stored;
// they are not checked again here, so a player without a connection can still play.
bool fileMatchesManifest(const QString &folder, const QString &manifestName, const QString &key, QString *why,
                         const QString &filePath = {});

} // namespace ManifestCheck
