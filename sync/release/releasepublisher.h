// The publishing steps of the release layout, in the order that never breaks a player: read what is
// published now, add the pack objects the store lacks, add the release manifest, and only then
// replace the pointer (keeping a copy of every pointer under ".zentrova-release/pointers/<sequence>",
// never replaced, for rollback and pruning). No local state: a run cut short is run again and adds
// only what is missing. A tool in tools/ drives it; the store says where the release goes.
#pragma once

#include "sync/release/releasebuilder.h"
#include "sync/release/releasemanifest.h"
#include "sync/release/releasepointer.h"
#include "sync/release/releasestore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class ReleasePublisher
{
public:
    static inline const QString PointersPrefix = QStringLiteral(".zentrova-release/pointers/");

    struct Report
    {
        qint64 sequence = -1;
        QString manifestSha256;
        bool manifestWritten = false;
        int objectsWritten = 0;
        int objectsPresent = 0;
        qint64 bytesWritten = 0;
        qint64 piecesReused = 0;
    };

    explicit ReleasePublisher(ReleaseStore &store) : m_store(store) {}

    // Reads the current pointer and the manifest it names (both may be absent: a first release).
    // A pointer or manifest that does not read back is an error: the store needs a look first.
    bool readCurrent(QString *why);
    bool hasCurrent() const { return m_currentFound; }
    const ReleasePointer &current() const { return m_current; }
    const ReleaseManifest &currentManifest() const { return m_currentManifest; }

    // Packs and the manifest of the files (sorted by key), adding to the store only what it lacks.
    bool publishContent(const QList<ReleaseSourceFile> &files, int jobs, QString *why);
    // The pointer to the manifest publishContent wrote (or, for a rollback, an earlier one): its
    // sequence must be higher than the current pointer's (-1: one more than it, 1 for the first).
    bool publishPointer(qint64 sequence, qint64 expires, const QByteArray &privateKeyPem, QString *why);

    // Points at the release an earlier pointer (by its sequence) named, under a new, higher sequence.
    bool rollback(qint64 earlierSequence, qint64 expires, const QByteArray &privateKeyPem, QString *why);
    // Removes pack objects and manifests that none of the `keep` latest releases use, once every
    // pointer that named a release using them has expired at least `graceSeconds` ago.
    bool prune(int keep, qint64 graceSeconds, qint64 nowSeconds, int *removed, QString *why);

    const Report &report() const { return m_report; }
    const QByteArray &manifestBytes() const { return m_manifestBytes; }

    // Progress of the object writes: done and total bytes of the packs written so far.
    std::function<void(int objects, qint64 bytes)> onObjectWritten;

private:
    struct Published
    {
        ReleasePointer pointer;
        QByteArray bytes;
    };
    bool readPointers(QList<Published> *pointers, QString *why);

    ReleaseStore &m_store;
    bool m_currentFound = false;
    QString m_currentTag;
    ReleasePointer m_current;
    ReleaseManifest m_currentManifest;
    QByteArray m_manifestBytes;
    Report m_report;
};
