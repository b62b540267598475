// The trust steps of a run's manifest: fetching the manifest and (when keys are deployed) its
// detached signature, verifying them, checking and recording the sequence, and writing the local
// copy the windows' checks and the repair pass read. Nothing of a manifest is used before these
// steps accepted it.
#pragma once

#include "sync/manifest/manifestreader.h"
#include "sync/syncresult.h"
#include "sync/transfer/objectfetcher.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Aws::S3 {
class S3Client;
}

class ManifestSource
{
public:
    // publicKeys: the deployed keys (raw 32 bytes each); signedManifests: keys were deployed, so a
    // manifest is used only once verified (with no usable key, never).
    ManifestSource(const Aws::S3::S3Client &client, QString bucket, QString manifestName, QString downloadRoot,
                   QList<QByteArray> publicKeys, bool signedManifests, QString publicKeysProblem,
                   ObjectFetcher::Hooks hooks);

    // The manifest object, exactly as long as the server says it is. When conditional, the ETag of
    // the last accepted manifest is sent and a 304 reads the kept copy (if it is still that one).
    bool fetchManifest(QByteArray &bytes, SyncResult &failure, bool conditional);
    // After fetchManifest: the bucket answered that its manifest is the one kept (a 304), and the
    // kept copy's SHA-256 (hex); empty when the manifest came whole.
    QByteArray unchangedCopySha256Hex() const { return m_unchangedSha256Hex; }
    // After the manifest was accepted and its copy written: its ETag for the next start's request.
    void recordManifestEtag(const QByteArray &manifestSha256Hex);
    // The detached signature "<manifest>.sig".
    bool fetchSignature(QByteArray &bytes, SyncResult &failure);
    // Signature, key, expiry and sequence; `sequence` receives the signed sequence.
    bool verifyManifest(const QByteArray &manifest, const QByteArray &signatureBytes, qint64 &sequence,
                        SyncResult &failure);
    // Every entry of a signed manifest carries a SHA-256; then the sequence is recorded.
    bool checkSignedEntries(const QList<ManifestEntry> &entries, qint64 sequence, SyncResult &failure);
    // The sequence verifyManifest accepted, recorded (checkSignedEntries' last step, for a manifest
    // whose entries were checked in an earlier run).
    bool recordSequence(qint64 sequence, SyncResult &failure);
    // The local copy (and its signature) under the download folder, each replaced whole.
    bool storeManifestCopy(const QByteArray &bytes, const QByteArray &signatureBytes, SyncResult &failure);

private:
    const Aws::S3::S3Client &m_client;
    QString m_bucket;
    QString m_manifestName;
    QString m_downloadRoot;
    QList<QByteArray> m_publicKeys;
    bool m_signedManifests = false;
    QString m_publicKeysProblem;
    ObjectFetcher::Hooks m_hooks;
    QByteArray m_eTag; // of the manifest fetchManifest returned
    QByteArray m_unchangedSha256Hex;
    QString m_acceptedSha256; // of the manifest verifyManifest accepted
    const QString m_logPrefix = QStringLiteral("S3Downloader: ");
};
