// Fetching and trusting the release pointer and manifest.
#include "sync/release/releasesource.h"

#include "aws/s3client.h"
#include "sync/release/releasecheck.h"
#include "sync/release/releaselayout.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

QByteArray readKept(const QString &path, qint64 maxBytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(maxBytes + 1) : QByteArray();
}

} // namespace

ReleaseSource::ReleaseSource(const Aws::S3::S3Client &client, QString bucket, QList<QByteArray> publicKeys,
                             QString stateFolder, ManifestSequenceStore &sequences)
    : m_client(client)
    , m_bucket(std::move(bucket))
    , m_publicKeys(std::move(publicKeys))
    , m_stateFolder(std::move(stateFolder))
    , m_sequences(sequences)
{
}

QString ReleaseSource::stateFile(const QString &suffix) const
{
    return m_stateFolder + QLatin1Char('/') + m_bucket + QStringLiteral(".release-") + suffix;
}

ReleaseSource::Outcome ReleaseSource::fetch(qint64 nowSeconds, QString *why)
{
    m_unchanged = false;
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
    const bool keptWhole = !keptManifest.isEmpty() && kept.names(keptManifest, nullptr);
    Aws::S3::Model::GetObjectRequest request;
    request.bucket = m_bucket.toStdString();
    request.key = ReleaseLayout::PointerKey.toStdString();
    request.maxBodyBytes = ReleasePointer::MaxBytes;
    if (keptWhole && !keptETag.isEmpty())
        request.ifNoneMatch = keptETag;
    auto outcome = m_client.GetObject(request);
    if (!outcome.IsSuccess()) {
        if (outcome.GetError().GetResponseCode() == 404)
            return Outcome::NoRelease;
        *why = QStringLiteral("cannot fetch the release pointer: %1").arg(QString::fromStdString(outcome.GetError().GetMessage()));
        return Outcome::Failed;
    }

    // A 304 is judged again as if the pointer had come whole: its expiry runs on, and a key may
    // have been withdrawn.
    m_unchanged = outcome.GetResult().notModified;
    QByteArray pointerBytes = m_unchanged ? keptPointer : outcome.GetResult().TakeBody();
    QByteArray manifestBytes = m_unchanged ? keptManifest : QByteArray();
    ReleasePointer pointer;
    if (!ReleaseCheck::acceptPointer(pointerBytes, m_publicKeys, nowSeconds, accepted, &pointer, why))
        return Outcome::Refused;

    if (!m_unchanged) {
        Aws::S3::Model::GetObjectRequest manifestRequest;
        manifestRequest.bucket = m_bucket.toStdString();
        manifestRequest.key = ReleaseLayout::manifestKey(pointer.manifestSha256).toStdString();
        manifestRequest.maxBodyBytes = pointer.manifestLength;
        auto manifestOutcome = m_client.GetObject(manifestRequest);
        if (!manifestOutcome.IsSuccess()) {
            if (manifestOutcome.GetError().GetResponseCode() == 404) {
                *why = QStringLiteral("release manifest refused: the pointer names %1, which the bucket lacks")
                           .arg(pointer.manifestSha256);
                return Outcome::Refused;
            }
            *why = QStringLiteral("cannot fetch the release manifest: %1")
                       .arg(QString::fromStdString(manifestOutcome.GetError().GetMessage()));
            return Outcome::Failed;
        }
        manifestBytes = manifestOutcome.GetResult().TakeBody();
    }
    ReleaseManifest manifest;
    if (!ReleaseCheck::acceptManifest(pointer, manifestBytes, &manifest, why))
        return Outcome::Refused;

    if (!m_publicKeys.isEmpty()
        && !m_sequences.record(m_bucket, ReleasePointer::SequenceName, pointer.sequence, pointer.manifestSha256, why))
        return Outcome::Failed;
    if (!m_unchanged && !keep(pointerBytes, outcome.GetResult().eTag, manifestBytes, why))
        return Outcome::Failed;
    m_pointer = std::move(pointer);
    m_manifest = std::move(manifest);
    return Outcome::Accepted;
}

bool ReleaseSource::keep(const QByteArray &pointer, const QByteArray &eTag, const QByteArray &manifest, QString *why) const
{
    if (!QDir().mkpath(m_stateFolder)) {
        *why = QStringLiteral("cannot create %1").arg(m_stateFolder);
        return false;
    }
    // The ETag last: a copy cut short between the writes is never taken for the ETag's object.
    QFile::remove(stateFile(QStringLiteral("etag")));
    const std::pair<QString, QByteArray> files[] = {{QStringLiteral("manifest"), manifest},
                                                    {QStringLiteral("pointer"), pointer},
                                                    {QStringLiteral("etag"), eTag}};
    for (const auto &[suffix, bytes] : files) {
        if (suffix == QLatin1String("etag") && bytes.isEmpty())
            continue;
        QSaveFile file(stateFile(suffix));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            *why = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
    }
    return true;
}
