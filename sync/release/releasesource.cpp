// Fetching and trusting the release pointer and manifest.
#include "sync/release/releasesource.h"

#include "sync/release/releasecheck.h"
#include "sync/release/releaselayout.h"
#include "sync/transfer/objectsource.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

// Reads one byte more than allowed, so a manifest copy longer than its pointer says keeps a wrong
// length and cannot pass names(). A missing or unreadable file gives an empty array, the same as
// no copy.
QByteArray readKept(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(maxBytes + 1) : QByteArray();
}

} // namespace

// source and sequences are held by reference and must outlive this object.
ReleaseSource::ReleaseSource(ObjectSource &source, QString bucket, QList<QByteArray> publicKeys,
                             QString stateFolder, ManifestSequenceStore &sequences)
    : m_source(source)
    , m_bucket(std::move(bucket))
    , m_publicKeys(std::move(publicKeys))
    , m_stateFolder(std::move(stateFolder))
    , m_sequences(sequences)
{
}

// For a bucket "demo" the suffix "pointer" gives "demo.release-pointer" in the state folder, so
// several buckets can share one folder.
QString ReleaseSource::stateFile(const QString &suffix) const
{
    return m_stateFolder + QLatin1Char('/') + m_bucket + QStringLiteral(".release-") + suffix;
}

// The accepted members are assigned only at the very end; after any other outcome they still hold
// what an earlier fetch accepted, so the outcome must be looked at first.
ReleaseSource::Outcome ReleaseSource::fetch(qint64 nowSeconds, QString *why)
{
    m_unchanged = false;
    m_lastManifestKey.clear();
    ManifestSequenceStore::Record accepted;
    if (!m_sequences.read(m_bucket, ReleasePointer::SequenceName, &accepted, why))
        return Outcome::Failed;

    // The kept pair counts only when the manifest copy is the one the pointer copy names: only then
    // is the ETag sent, and a 304 lets the run go on without another request.
    const QByteArray keptPointer = readKept(stateFile(QStringLiteral("pointer")), ReleasePointer::MaxBytes);
    const QByteArray keptETag = readKept(stateFile(QStringLiteral("etag")), 256);
    ReleasePointer kept;
    QByteArray keptManifest;
    if (ReleasePointer::parse(keptPointer, &kept, nullptr))
        keptManifest = readKept(stateFile(QStringLiteral("manifest")), kept.manifestLength);
    // Without a whole pair an empty ETag is passed and the pointer is fetched in full, since a 304
    // would leave nothing to go on with.
    const bool keptWhole = !keptManifest.isEmpty() && kept.names(keptManifest, nullptr);
    QByteArray received;
    const auto collect = [&received](const char *data, qint64 length) {
        received.append(data, length);
        return true;
    };
    m_unreachable = false;
    const ObjectSource::Outcome outcome = m_source.getWhole(ReleaseLayout::PointerKey, ReleasePointer::MaxBytes, collect,
                                                            keptWhole ? keptETag : QByteArray());
    if (!outcome.ok) {
        // A bucket without a pointer is a normal answer, and *why is not set for it.
        if (outcome.status == 404)
            return Outcome::NoRelease;
        m_unreachable = outcome.failure == SyncResult::Failure::Network;
        *why = QStringLiteral("cannot fetch the release pointer from %1: %2").arg(m_source.describe(), outcome.detail);
        return Outcome::Failed;
    }

    // A 304 is judged again as if the pointer had come whole: its expiry runs on, and a key may
    // have been withdrawn.
    m_unchanged = outcome.notModified;
    QByteArray pointerBytes = m_unchanged ? keptPointer : received;
    QByteArray manifestBytes = m_unchanged ? keptManifest : QByteArray();
    ReleasePointer pointer;
    // Must come before the manifest request, which takes its key and its size limit from the
    // pointer.
    if (!ReleaseCheck::acceptPointer(pointerBytes, m_publicKeys, nowSeconds, accepted, &pointer, why))
        return Outcome::Refused;

    if (!m_unchanged) {
        const auto collectManifest = [&manifestBytes](const char *data, qint64 length) {
            manifestBytes.append(data, length);
            return true;
        };
        // Set before the request, so it is known even when that fails. After a 304 no manifest is
        // requested and it stays empty.
        m_lastManifestKey = ReleaseLayout::manifestKey(pointer.manifestSha256);
        const ObjectSource::Outcome manifestOutcome = m_source.getWhole(m_lastManifestKey, pointer.manifestLength, collectManifest);
        if (!manifestOutcome.ok) {
            // A missing manifest means the bucket contradicts its own pointer, hence Refused;
            // other errors say nothing about the release and are Failed.
            if (manifestOutcome.status == 404) {
                *why = QStringLiteral("release manifest refused: the pointer names %1, which the bucket lacks")
                           .arg(pointer.manifestSha256);
                return Outcome::Refused;
            }
            m_unreachable = manifestOutcome.failure == SyncResult::Failure::Network;
            *why = QStringLiteral("cannot fetch the release manifest from %1: %2").arg(m_source.describe(), manifestOutcome.detail);
            return Outcome::Failed;
        }
    }
    ReleaseManifest manifest;
    // The kept manifest of a 304 goes through this check as well.
    if (!ReleaseCheck::acceptManifest(pointer, manifestBytes, &manifest, why))
        return Outcome::Refused;

    // Recorded only after both checks passed, so a refused release cannot raise the accepted
    // sequence. Without deployed keys nothing is recorded, as no signature vouches for the number.
    if (!m_publicKeys.isEmpty()
        && !m_sequences.record(m_bucket, ReleasePointer::SequenceName, pointer.sequence, pointer.manifestSha256, why))
        return Outcome::Failed;
    // After a 304 the copies on disk are already these bytes and are not rewritten.
    if (!m_unchanged && !keep(pointerBytes, outcome.eTag, manifestBytes, why))
        return Outcome::Failed;
    m_pointerBytes = std::move(pointerBytes);
    m_manifestBytes = std::move(manifestBytes);
    m_pointer = std::move(pointer);
    m_manifest = std::move(manifest);
    return Outcome::Accepted;
}

// If it fails, some of the copies may already be new; the next fetch checks the pair against each
// other before using it.
bool ReleaseSource::keep(const QByteArray &pointer, const QByteArray &eTag, const QByteArray &manifest, QString *why) const
{
    if (!QDir().mkpath(m_stateFolder)) {
        *why = QStringLiteral("cannot create %1").arg(m_stateFolder);
        return false;
    }
    // The ETag last: a copy cut short between the writes is never taken for the ETag's object.
    QFile::remove(stateFile(QStringLiteral("etag")));
    // A stop after the manifest leaves the old pointer beside a new manifest. names() then fails
    // in the next fetch, and both are fetched again.
    const std::pair<QString, QByteArray> files[] = {{QStringLiteral("manifest"), manifest},
                                                    {QStringLiteral("pointer"), pointer},
                                                    {QStringLiteral("etag"), eTag}};
    for (const auto &[suffix, bytes] : files) {
        // Without an ETag no file is written, and the old one is already gone, so the next fetch
        // asks without a condition.
        if (suffix == QLatin1String("etag") && bytes.isEmpty())
            continue;
        // QSaveFile puts the new content in place only on commit, so a failed write leaves the
        // earlier file as it was.
        QSaveFile file(stateFile(suffix));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            *why = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
    }
    return true;
}
