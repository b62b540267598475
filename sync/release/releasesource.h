// The launcher side of the release pointer: asks its source for ".zentrova-release/current" (with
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

class ObjectSource;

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

    // source: where the pointer and the manifest are read (one request each, no second chance: a
    // caller that wants one asks again). bucket: the name the copies and the accepted sequence are
    // kept under. publicKeys empty: no keys deployed (see ReleaseCheck). stateFolder: where the
    // copies live.
    ReleaseSource(ObjectSource &source, QString bucket, QList<QByteArray> publicKeys, QString stateFolder,
                  ManifestSequenceStore &sequences);

    Outcome fetch(qint64 nowSeconds, QString *why);
    // After fetch answered Accepted: whether the bucket said the pointer is the one kept (a 304).
    bool unchanged() const { return m_unchanged; }
    // After fetch answered Failed: the source could not be reached at all (no reply).
    bool unreachable() const { return m_unreachable; }
    // The accepted pointer's and manifest's bytes, as kept (for a copy beside the installed files).
    const QByteArray &pointerBytes() const { return m_pointerBytes; }
    const QByteArray &manifestBytes() const { return m_manifestBytes; }
    const ReleasePointer &pointer() const { return m_pointer; }
    const ReleaseManifest &manifest() const { return m_manifest; }
    // The manifest key the last fetch asked for (empty when it did not get that far), so that a
    // caller reading from several hosts can tell the source which object it refused.
    const QString &lastManifestKey() const { return m_lastManifestKey; }

private:
    QString stateFile(const QString &suffix) const;
    bool keep(const QByteArray &pointer, const QByteArray &eTag, const QByteArray &manifest, QString *why) const;

    ObjectSource &m_source;
    QString m_bucket;
    QList<QByteArray> m_publicKeys;
    QString m_stateFolder;
    ManifestSequenceStore &m_sequences;
    bool m_unchanged = false;
    bool m_unreachable = false;
    QByteArray m_pointerBytes;
    QByteArray m_manifestBytes;
    ReleasePointer m_pointer;
    ReleaseManifest m_manifest;
    QString m_lastManifestKey;
};
