// The trust steps of a run's manifest, in the order a run takes them.
#include "sync/manifest/manifestsource.h"

#include "platform/atomicreplace.h"
#include "platform/nofollowfile.h"
#include "platform/pathguard.h"
#include "sync/manifest/manifestetagstore.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/transfer/filehash.h"
#include "sync/transfer/filesink.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRandomGenerator>

namespace {

// A manifest out of reach is reported as such, unless a proxy said no: the player then hears that
// it was the proxy, not the connection.
SyncResult::Failure unavailableBecause(SyncResult::Failure fetchFailure)
{
    if (fetchFailure == SyncResult::Failure::ProxyRefused || fetchFailure == SyncResult::Failure::ProxyAuthentication)
        return fetchFailure;
    return SyncResult::Failure::ManifestUnavailable;
}

} // namespace

ManifestSource::ManifestSource(const Aws::S3::S3Client &client, QString bucket, QString manifestName,
                               QString downloadRoot, QList<QByteArray> publicKeys, bool signedManifests,
                               QString publicKeysProblem, ObjectFetcher::Hooks hooks)
    : m_client(client),
      m_bucket(std::move(bucket)),
      m_manifestName(std::move(manifestName)),
      m_downloadRoot(std::move(downloadRoot)),
      m_publicKeys(std::move(publicKeys)),
      m_signedManifests(signedManifests),
      m_publicKeysProblem(std::move(publicKeysProblem)),
      m_hooks(std::move(hooks))
{
}

bool ManifestSource::fetchManifest(QByteArray &bytes, SyncResult &failure, bool conditional)
{
    qDebug() << m_logPrefix << "Start download getBucketFilesHash: " << m_manifestName;
    ObjectFetcher fetcher(m_client, m_bucket, m_hooks);

    // One conditional GET: a 304 means the copy kept from the last accepted manifest is still the
    // bucket's, provided the copy is the very one that ETag was recorded with.
    const QString copyPath = m_downloadRoot + QLatin1Char('/') + m_manifestName;
    ManifestEtagStore::Record known;
    if (conditional)
        known = ManifestEtagStore().load(m_bucket, copyPath);
    qDebug() << "downloadFileFromS3 get request " << m_manifestName.toUtf8() << (known.eTag.isEmpty() ? "" : "if changed");
    const auto getWhole = [&](const QByteArray &ifNoneMatch) {
        return fetcher.withSecondChances([&] {
            bytes.clear();
            return fetcher.getWhole(m_manifestName, ManifestReader::MaxObjectBytes, [&bytes](const char *data, qint64 length) {
                bytes.append(data, qsizetype(length));
                return true;
            }, ifNoneMatch);
        });
    };
    ObjectFetcher::Outcome get = getWhole(known.eTag);
    if (get.ok && get.notModified) {
        QFile copy(copyPath);
        const bool opened = copy.open(QIODevice::ReadOnly);
        // The log's own spelling of this line starts with a Cyrillic "С", which readers of the log match.
        if (!opened)
            qCritical() << "\u0421an't open file for reading: " << copyPath.toUtf8();
        if (opened && copy.size() <= ManifestReader::MaxObjectBytes) {
            bytes = copy.readAll();
            if (sha256HexOf(bytes) == known.sha256Hex) {
                qDebug() << m_logPrefix << "manifest unchanged since the last run:" << m_manifestName;
                m_eTag = known.eTag;
                m_unchangedSha256Hex = known.sha256Hex;
                return true;
            }
        }
        // The copy is not the one the ETag was recorded with: the manifest is fetched whole.
        get = getWhole({});
    }
    if (!get.ok) {
        qDebug() << m_logPrefix << "Failed download getBucketFilesHash: " << m_manifestName;
        // A reply that came but is not the object it announced (longer than a manifest may be, cut
        // short of its length) is a damaged manifest, not an unreachable one.
        const bool damaged = get.status >= 200 && get.status < 300;
        failure = SyncResult::failed(damaged ? SyncResult::Failure::ManifestInvalid
                                             : unavailableBecause(get.failure),
                         m_manifestName, get.detail);
        return false;
    }
    // The body must have exactly the length the reply announced: a manifest cut short would make
    // the removal pass delete good files.
    if (get.objectSize <= 0 || bytes.size() != get.objectSize) {
        failure = SyncResult::failed(SyncResult::Failure::ManifestInvalid, m_manifestName,
                         QStringLiteral("the manifest holds %1 bytes, the server reported %2")
                             .arg(bytes.size())
                             .arg(get.objectSize));
        return false;
    }
    m_eTag = get.eTag;
    return true;
}

void ManifestSource::recordManifestEtag(const QByteArray &manifestSha256Hex)
{
    // Only once the manifest was accepted and its copy written: the next start may then trust both.
    QString why;
    if (!ManifestEtagStore().save(m_bucket, m_downloadRoot + QLatin1Char('/') + m_manifestName,
                                  {m_eTag, manifestSha256Hex}, &why))
        qWarning() << m_logPrefix << "manifest ETag not kept:" << why;
}

bool ManifestSource::fetchSignature(QByteArray &bytes, SyncResult &failure)
{
    const QString key = m_manifestName + QStringLiteral(".sig");
    ObjectFetcher fetcher(m_client, m_bucket, m_hooks);
    const auto attempt = [&] {
        bytes.clear();
        return fetcher.getWhole(key, ManifestSignature::MaxBytes, [&bytes](const char *data, qint64 length) {
            bytes.append(data, qsizetype(length));
            return true;
        });
    };
    ObjectFetcher::Outcome get = attempt();
    // A missing object stays missing: no second chances (and their pauses) for a refusal.
    if (!get.ok && !(get.status >= 400 && get.status < 500))
        get = fetcher.withSecondChances(attempt);
    if (get.ok)
        return true;
    // A server in trouble or no connection: try again later. A refusal (S3 answers 403 for a
    // missing object when listing is not allowed) or an oversized object: no signature to trust.
    const bool answered = get.status >= 200 && get.status < 500;
    qWarning() << m_logPrefix << "manifest signature not fetched:" << key << get.status << get.detail;
    failure = answered ? SyncResult::failed(SyncResult::Failure::ManifestUntrusted, m_manifestName,
                                QStringLiteral("the manifest's signature is missing or wrong: ") + get.detail)
                       : SyncResult::failed(unavailableBecause(get.failure), key, get.detail);
    return false;
}

bool ManifestSource::verifyManifest(const QByteArray &manifest, const QByteArray &signatureBytes, qint64 &sequence,
                                  SyncResult &failure)
{
    const auto untrusted = [&](const QString &why) {
        qCritical() << m_logPrefix << "manifest refused:" << m_manifestName << why;
        failure = SyncResult::failed(SyncResult::Failure::ManifestUntrusted, m_manifestName, why);
        return false;
    };
    if (m_publicKeys.isEmpty())
        return untrusted(QStringLiteral("manifestPublicKeys cannot be used: ") + m_publicKeysProblem);
    ManifestSignature signature;
    QString why;
    if (!ManifestSignature::parse(signatureBytes, &signature, &why)
        || !signature.verify(manifest, m_manifestName, m_publicKeys, &why))
        return untrusted(QStringLiteral("the manifest's signature is missing or wrong: ") + why);
    if (signature.isExpired(QDateTime::currentSecsSinceEpoch()))
        return untrusted(QStringLiteral("the manifest has expired (%1)")
                             .arg(QDateTime::fromSecsSinceEpoch(signature.expires, Qt::UTC).toString(Qt::ISODate)));
    ManifestSequenceStore::Record accepted;
    if (!ManifestSequenceStore().read(m_bucket, m_manifestName, &accepted, &why))
        return untrusted(why);
    if (signature.sequence < accepted.sequence)
        return untrusted(QStringLiteral("the manifest is older than one already installed (sequence %1, installed %2)")
                             .arg(signature.sequence)
                             .arg(accepted.sequence));
    // One sequence names one manifest: a bucket must not swap between two signed alike.
    if (signature.sequence == accepted.sequence && !accepted.sha256.isEmpty() && accepted.sha256 != signature.sha256)
        return untrusted(QStringLiteral("another manifest was already accepted with sequence %1").arg(signature.sequence));
    m_acceptedSha256 = signature.sha256;
    qInfo() << m_logPrefix << "manifest signature verified:" << m_manifestName << "key" << signature.keyId << "sequence"
            << signature.sequence;
    sequence = signature.sequence;
    return true;
}

bool ManifestSource::checkSignedEntries(const QList<ManifestEntry> &entries, qint64 sequence, SyncResult &failure)
{
    // Downloads are checked against the SHA-256 (MD5 alone can be forged); a signed manifest
    // without one for every entry would leave that check out for some files.
    for (const ManifestEntry &entry : entries) {
        if (entry.sha256.isEmpty()) {
            failure = SyncResult::failed(SyncResult::Failure::ManifestUntrusted, m_manifestName,
                             QStringLiteral("the manifest has no SHA-256 for ") + entry.key);
            return false;
        }
    }
    return recordSequence(sequence, failure);
}

bool ManifestSource::recordSequence(qint64 sequence, SyncResult &failure)
{
    // Recorded now, once the manifest is accepted, not after the run succeeds (TUF's rule): a run
    // that fails half-way must not leave the door open to an older manifest in the next one.
    QString why;
    if (!ManifestSequenceStore().record(m_bucket, m_manifestName, sequence, m_acceptedSha256, &why)) {
        failure = SyncResult::failed(SyncResult::Failure::LocalFile, m_manifestName, why);
        return false;
    }
    return true;
}

bool ManifestSource::storeManifestCopy(const QByteArray &bytes, const QByteArray &signatureBytes, SyncResult &failure)
{
    // The local copies are what the repair pass and the windows' checks read; each is replaced
    // whole or not at all. The signature goes first: a stop between the two leaves a pair that
    // does not verify (refused), never a new manifest vouched for by nothing.
    QList<std::pair<QString, QByteArray>> copies;
    if (m_signedManifests)
        copies.append({m_manifestName + QStringLiteral(".sig"), signatureBytes});
    copies.append({m_manifestName, bytes});
    for (const auto &[name, content] : copies) {
        const QString path = m_downloadRoot + QLatin1Char('/') + name;
        QString why;
        if (!isSafeUnderRoot(m_downloadRoot, path, &why)) {
            failure = SyncResult::failed(SyncResult::Failure::UnsafePath, name, why);
            return false;
        }
        // Written to a fresh temporary file beside the copy (never through a link planted under
        // either name) and renamed over it: a link at the copy's name is replaced, not followed.
        const QString temporary = path + FileSink::TemporaryMarker
            + QString::number(QRandomGenerator::global()->generate64(), 16);
        QFile file;
        bool written = openWithoutFollowing(file, temporary, NoFollowMode::CreateNew, &why);
        if (written) {
            written = file.write(content) == content.size() && file.flush();
            if (!written)
                why = file.errorString();
            file.close();
        }
        if (!written || !isSafeUnderRoot(m_downloadRoot, path, &why) || !replaceFileAtomically(temporary, path, &why)) {
            QFile::remove(temporary);
            qCritical() << "Failed to open file for writing: " << path;
            failure = SyncResult::failed(SyncResult::Failure::LocalFile, path, why);
            return false;
        }
    }
    return true;
}
