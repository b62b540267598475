// The highest manifest sequence number this installation has accepted, per bucket and manifest: a
// manifest signed earlier (a replay of a genuine but outdated one) is refused once a newer one came.
// One small file per bucket and manifest under <app data>/Zentrova/sequences, so the launcher's and
// the client's runs never rewrite each other's record.
#pragma once

#include <QString>

class ManifestSequenceStore
{
public:
    // `folder` empty: <app data>/Zentrova/sequences.
    explicit ManifestSequenceStore(QString folder = {});

    // The highest sequence accepted, -1 when none was. False when a record exists but cannot be
    // read: the caller refuses the manifest rather than forget what it accepted.
    bool highest(const QString &bucket, const QString &manifestName, qint64 *sequence, QString *why) const;
    // Raises the record to `sequence` (never lowers it); written owner-only and atomically.
    bool record(const QString &bucket, const QString &manifestName, qint64 sequence, QString *why);

    QString fileFor(const QString &bucket, const QString &manifestName) const;
    static QString defaultFolder();

private:
    QString m_folder;
};
