// The launcher side of the release pointer: asks the bucket for ".zentrova-release/current" (with
// If-None-Match on the ETag of the last one accepted, so an unchanged start costs that one request
// and a 304), judges it (ReleaseCheck), fetches the release manifest it names under its immutable
// key, records the accepted sequence and keeps copies of both, by bucket, in a state folder. A bucket
// without a pointer answers NoRelease: the caller reads the manifest layout as before.
#pragma once

#include "sync/manifest/manifestsequencestore.h"
#include "sync/release/releasemanifest.h"
#include "sync/release/releasepointer.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace Aws::S3 {
class S3Client;
}

class ReleaseSource
{
public:
    enum class Outcome
    {
        NoRelease, // no pointer in the bucket
        Accepted,  // pointer() and manifest() are the release to install
        Refused,   // the pointer or its manifest failed a check: nothing of it may be used
        Failed,    // the bucket could not be asked, or the state folder not written
    };

    // publicKeys empty: no keys deployed (see ReleaseCheck). stateFolder: where the copies live.
    ReleaseSource(const Aws::S3::S3Client &client, QString bucket, QList<QByteArray> publicKeys, QString stateFolder,
                  ManifestSequenceStore &sequences);

    Outcome fetch(qint64 nowSeconds, QString *why);
    // After fetch answered Accepted: whether the bucket said the pointer is the one kept (a 304).
    bool unchanged() const { return m_unchanged; }
    const ReleasePointer &pointer() const { return m_pointer; }
    const ReleaseManifest &manifest() const { return m_manifest; }

private:
    QString stateFile(const QString &suffix) const;
    bool keep(const QByteArray &pointer, const QByteArray &eTag, const QByteArray &manifest, QString *why) const;

    const Aws::S3::S3Client &m_client;
    QString m_bucket;
    QList<QByteArray> m_publicKeys;
    QString m_stateFolder;
    ManifestSequenceStore &m_sequences;
    bool m_unchanged = false;
    ReleasePointer m_pointer;
    ReleaseManifest m_manifest;
};
