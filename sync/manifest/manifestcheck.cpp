// The local re-check of one file against the stored, verified manifest copy.
#include "sync/manifest/manifestcheck.h"

#include "core/settingsdevmode.h"
#include "sync/manifest/manifestreader.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/transfer/filehash.h"

#include <QDateTime>
#include <QFile>

namespace {

bool fail(QString *why, const QString &text)
{
    // Callers may pass no reason string.
    if (why)
        *why = text;
    return false;
}

// *bytes may already be filled when this returns false for a file over the limit, so callers must
// go by the result.
bool readSmall(const QString &path, qint64 limit, QByteArray *bytes, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // Refuses a big file before any of it is loaded into memory.
    if (file.size() > limit)
        return fail(why, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit));
    *bytes = file.read(limit + 1);
    // The read asks for one byte more than allowed, so a file that grew after the size check is
    // refused instead of being cut off at the limit unnoticed.
    if (bytes->size() > limit)
        return fail(why, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(limit));
    return true;
}

} // namespace

namespace ManifestCheck {

// *manifest is filled before the signature is checked, so its bytes may be used only after a true
// result. The signature is checked over these same bytes, not over a second read of the file.
bool readAcceptedCopy(const QString &bucket, const QString &folder, const QString &manifestName, QByteArray *manifest,
                      QString *why)
{
    const QString manifestPath = folder + QLatin1Char('/') + manifestName;
    if (!readSmall(manifestPath, ManifestReader::MaxObjectBytes, manifest, why))
        return false;
    // Without keys there is nothing to verify against: the size limit is the only check the bytes
    // have passed.
    if (!SettingsDevMode::instance()->manifestKeysDeployed())
        return true;
    QList<QByteArray> keys;
    QByteArray sigBytes;
    ManifestSignature signature;
    QString reason;
    if (!ManifestSignature::parsePublicKeys(SettingsDevMode::instance()->manifestPublicKeys(), &keys, &reason))
        return fail(why, QStringLiteral("manifestPublicKeys: ") + reason);
    // The order matters: each step needs the result of the one before, and the first failure stops
    // the chain with its text in reason.
    if (!readSmall(manifestPath + QStringLiteral(".sig"), ManifestSignature::MaxBytes, &sigBytes, &reason)
        || !ManifestSignature::parse(sigBytes, &signature, &reason)
        || !signature.verify(*manifest, manifestName, keys, &reason))
        return fail(why, QStringLiteral("the manifest's signature is missing or wrong: ") + reason);
    // Measured by this computer's clock, so a copy that was accepted earlier can be refused later
    // without any change on disk.
    if (signature.isExpired(QDateTime::currentSecsSinceEpoch()))
        return fail(why, QStringLiteral("the manifest copy has expired"));
    ManifestSequenceStore::Record accepted;
    if (!ManifestSequenceStore().read(bucket, manifestName, &accepted, &reason))
        return fail(why, reason);
    // The sequence must be equal, not just high enough: with 7 recorded, copies signed as 6 and as
    // 8 are both refused. The hash tells apart two manifests signed with the same sequence; a
    // record without a hash is compared by sequence alone. A negative recorded sequence matches
    // nothing.
    if (accepted.sequence < 0 || signature.sequence != accepted.sequence
        || (!accepted.sha256.isEmpty() && signature.sha256 != accepted.sha256))
        return fail(why, QStringLiteral("the manifest copy is not the one last accepted (sequence %1, accepted %2)")
                             .arg(signature.sequence)
                             .arg(accepted.sequence));
    return true;
}

bool fileMatchesManifest(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                         QString *why, const QString &filePath)
{
    const QString manifestPath = folder + QLatin1Char('/') + manifestName;
    QByteArray manifest;
    if (!readAcceptedCopy(bucket, folder, manifestName, &manifest, why))
        return false;
    const bool signedManifests = SettingsDevMode::instance()->manifestKeysDeployed();

    ManifestReader reader;
    if (!reader.read(manifest))
        return fail(why, QStringLiteral("%1: %2").arg(manifestPath, reader.error()));
    const ManifestEntry *entry = nullptr;
    // Keys are compared exactly, case included, and the first entry with the key decides.
    for (const ManifestEntry &candidate : reader.entries()) {
        if (candidate.key == key) {
            entry = &candidate;
            break;
        }
    }
    if (!entry)
        return fail(why, QStringLiteral("%1 is not listed in %2").arg(key, manifestName));
    // filePath lets a caller check a file that lies elsewhere against the entry of key.
    const QString path = filePath.isEmpty() ? folder + QLatin1Char('/') + key : filePath;
    if (signedManifests) {
        // With keys deployed there is no falling back to MD5: an entry without a SHA-256 is
        // refused even if its MD5 would match.
        if (entry->sha256.isEmpty())
            return fail(why, QStringLiteral("the manifest has no SHA-256 for %1").arg(key));
        const QString digest = sha256OfFile(path);
        // An empty digest is reported as an unreadable file, so the reason tells a read failure
        // from changed content.
        if (digest != entry->sha256)
            return fail(why, digest.isEmpty() ? QStringLiteral("cannot read %1").arg(path)
                                              : QStringLiteral("%1 differs from the signed manifest").arg(path));
        return true;
    }
    const QString digest = md5OfFile(path);
    if (digest != entry->md5)
        return fail(why, digest.isEmpty() ? QStringLiteral("cannot read %1").arg(path)
                                          : QStringLiteral("%1 differs from the manifest").arg(path));
    return true;
}

bool fileMayRun(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                UnsignedRules rules, QString *why, const QString &filePath)
{
    // With keys deployed the rules are not consulted, so neither a missing copy nor an unlisted
    // file can run through them.
    if (SettingsDevMode::instance()->manifestKeysDeployed())
        return fileMatchesManifest(bucket, folder, manifestName, key, why, filePath);

    const QString manifestPath = folder + QLatin1Char('/') + manifestName;
    if (!QFile::exists(manifestPath)) {
        // Called only to set the reason; its false is dropped and the rule decides. So *why can be
        // filled although the result is true.
        fail(why, QStringLiteral("there is no %1 in %2").arg(manifestName, folder));
        return rules.missingCopyMayRun;
    }
    QByteArray manifest;
    // Only a copy that does not exist is covered by missingCopyMayRun. One that exists but cannot
    // be read, is too large or does not parse refuses the file under both rules.
    if (!readAcceptedCopy(bucket, folder, manifestName, &manifest, why))
        return false;
    ManifestReader reader;
    if (!reader.read(manifest))
        return fail(why, QStringLiteral("%1: %2").arg(manifestPath, reader.error()));
    // A listed file has to match whatever the rules say. For example, with unlistedMayRun set, a
    // changed file that has an entry is still refused, while one without an entry reaches the rule
    // after the loop.
    for (const ManifestEntry &entry : reader.entries()) {
        if (entry.key != key)
            continue;
        const QString path = filePath.isEmpty() ? folder + QLatin1Char('/') + key : filePath;
        const QString digest = md5OfFile(path);
        if (digest != entry.md5)
            return fail(why, digest.isEmpty() ? QStringLiteral("cannot read %1").arg(path)
                                              : QStringLiteral("%1 differs from the manifest").arg(path));
        return true;
    }
    fail(why, QStringLiteral("%1 is not listed in %2").arg(key, manifestName));
    return rules.unlistedMayRun;
}

} // namespace ManifestCheck
