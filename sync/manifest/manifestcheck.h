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

// Without manifestPublicKeys a manifest proves nothing about who published it, and a studio's
// manifest need not list every file the launcher runs (the deployed update script, an executable
// published some other way). What an unsigned manifest copy may still decide:
struct UnsignedRules
{
    // A file the copy does not list runs (it is the one deployed); a listed one must match.
    bool unlistedMayRun = false;
    // No copy at all does not block (a run mode that skips the sync never writes one).
    bool missingCopyMayRun = false;
};

// fileMatchesManifest with the rules above when no keys are deployed; with keys, exactly
// fileMatchesManifest (listed, signed, matching). True when the file may run; `why` then still
// says why an unsigned copy did not decide (unlisted, no copy), for the log.
bool fileMayRun(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                UnsignedRules rules, QString *why, const QString &filePath = {});

} // namespace ManifestCheck
