// The PLAY check's copies, for an install from either layout.
#include "sync/folder/installedcopy.h"

#include "core/settingsdevmode.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestreader.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/release/releasecheck.h"
#include "sync/release/releasemanifest.h"
#include "sync/release/releasepointer.h"
#include "sync/transfer/filehash.h"

#include <QDateTime>
#include <QFile>

namespace {

// Answers whether installed files are those of the accepted release, and hands out the accepted
// entries. Both public functions first ask releaseTrusted() which layout applies and pass the call
// on to ManifestCheck when it is not a release install. Otherwise readRelease() verifies the
// pointer copy and then the manifest copy from disk on each call, as nothing is kept between
// calls. The first check that fails ends the call with false and, if the caller gave a place for
// it, a reason.
bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

// Reads one byte past the limit to tell a file that just fits from one that is too long: with a
// limit of 100, a file of 5,000 bytes gives 101 and is refused. The limit also bounds the memory
// used.
bool readSmall(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("cannot read %1").arg(path));
    *bytes = file.read(maxBytes + 1);
    if (bytes->size() > maxBytes)
        return fail(why, QStringLiteral("%1 is too large").arg(path));
    return true;
}

// Whether the folder holds a release install's copies and keys are deployed (without keys the
// entries' copy, written by the same run, is all there is to check).
bool releaseTrusted(const QString &folder, const QString &manifestName)
{
    // Only the pointer copy is looked for. If it is there but the release manifest copy is
    // missing, readRelease() fails and there is no fallback to the hash manifest.
    return SettingsDevMode::instance()->manifestKeysDeployed()
        && QFile::exists(folder + QLatin1Char('/') + manifestName + Manifest::ReleasePointerSuffix);
}

// Each step rests on the one before: the keys verify the pointer, and the pointer fixes the length
// and digest of the manifest. The sequence must equal the recorded one, so with 7 on record both 6
// and 8 are refused. For an equal sequence the manifest digest must match too, unless the record
// holds none.
bool readRelease(const QString &bucket, const QString &folder, const QString &manifestName, ReleaseManifest *release,
                 QString *why)
{
    QList<QByteArray> keys;
    QString reason;
    if (!ManifestSignature::parsePublicKeys(SettingsDevMode::instance()->manifestPublicKeys(), &keys, &reason))
        return fail(why, QStringLiteral("manifestPublicKeys: ") + reason);
    const QString base = folder + QLatin1Char('/') + manifestName;
    QByteArray pointerBytes;
    if (!readSmall(base + Manifest::ReleasePointerSuffix, ReleasePointer::MaxBytes, &pointerBytes, why))
        return false;
    ManifestSequenceStore::Record accepted;
    // Read before the pointer is judged, because acceptPointer() takes the record as well as the
    // current time.
    if (!ManifestSequenceStore().read(bucket, ReleasePointer::SequenceName, &accepted, &reason))
        return fail(why, reason);
    ReleasePointer pointer;
    if (!ReleaseCheck::acceptPointer(pointerBytes, keys, QDateTime::currentSecsSinceEpoch(), accepted, &pointer, &reason))
        return fail(why, QStringLiteral("the release pointer copy is not trusted: ") + reason);
    // Only the very release last accepted: a genuine older pointer put back in the folder is refused.
    if (pointer.sequence != accepted.sequence || (!accepted.sha256.isEmpty() && pointer.manifestSha256 != accepted.sha256))
        return fail(why, QStringLiteral("the release pointer copy is not the one last accepted (sequence %1, accepted %2)")
                             .arg(pointer.sequence)
                             .arg(accepted.sequence));
    QByteArray manifestBytes;
    // The length comes from the pointer and may serve as the read limit only because the pointer
    // has been accepted by now.
    if (!readSmall(base + Manifest::ReleaseManifestSuffix, pointer.manifestLength, &manifestBytes, why))
        return false;
    if (!ReleaseCheck::acceptManifest(pointer, manifestBytes, release, &reason))
        return fail(why, QStringLiteral("the release manifest copy is not trusted: ") + reason);
    return true;
}

} // namespace

namespace InstalledCopy {

// For a release install the output is left untouched unless the whole verification succeeds.
bool readAcceptedCopy(const QString &bucket, const QString &folder, const QString &manifestName, QByteArray *manifest,
                      QString *why)
{
    if (!releaseTrusted(folder, manifestName))
        return ManifestCheck::readAcceptedCopy(bucket, folder, manifestName, manifest, why);
    ReleaseManifest release;
    if (!readRelease(bucket, folder, manifestName, &release, why))
        return false;
    manifest->clear();
    // Builds one line per file, with path, MD5, size and SHA-256 parted by " :: ", for example
    // "data/a.bin :: <md5> :: 12 :: <sha256>". Readers of the hash manifest's format depend on
    // this order and on the separators.
    for (const ReleaseFile &file : release.files())
        *manifest += file.path.toUtf8() + " :: " + file.md5.toLatin1() + " :: " + QByteArray::number(file.size) + " :: "
            + file.sha256.toLatin1() + '\n';
    return true;
}

// In a release install the unsigned rules play no part: the file must be listed and its SHA-256
// must match. The file is hashed anew on each call, so the answer holds for its contents at that
// moment.
bool fileMayRun(const QString &bucket, const QString &folder, const QString &manifestName, const QString &key,
                ManifestCheck::UnsignedRules rules, QString *why, const QString &filePath)
{
    if (!releaseTrusted(folder, manifestName))
        return ManifestCheck::fileMayRun(bucket, folder, manifestName, key, rules, why, filePath);
    ReleaseManifest release;
    if (!readRelease(bucket, folder, manifestName, &release, why))
        return false;
    // The key must equal the listed path exactly, including case and "/" separators. The first
    // match decides.
    for (const ReleaseFile &file : release.files()) {
        if (file.path != key)
            continue;
        // With filePath given, the bytes are read from there but still judged by the digest listed
        // for key, so a copy kept elsewhere can be checked.
        const QString path = filePath.isEmpty() ? folder + QLatin1Char('/') + key : filePath;
        const QString digest = sha256OfFile(path);
        // An empty digest is taken to mean that the file could not be read, and the reason given
        // says so instead of calling the file different.
        if (digest != file.sha256)
            return fail(why, digest.isEmpty() ? QStringLiteral("cannot read %1").arg(path)
                                              : QStringLiteral("%1 differs from the signed release manifest").arg(path));
        return true;
    }
    return fail(why, QStringLiteral("%1 is not listed in the release manifest").arg(key));
}

} // namespace InstalledCopy
