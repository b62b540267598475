// What this installation accepted, per bucket and manifest: the highest signed sequence number and
// the SHA-256 of the manifest accepted with it. A manifest signed earlier (a replay of a genuine
// but outdated one) is refused once a newer one came, and so is another manifest signed with the
// same sequence (a bucket cannot swap between two). The windows' checks accept a local manifest
// copy only when it is the recorded one. One small file per bucket and manifest under
// <app data>/Zentrova/sequences, so the launcher's and the client's runs never rewrite each other's
// record.
#pragma once

#include <QByteArray>
#include <QString>

class ManifestSequenceStore
{
public:
    struct Record
    {
        qint64 sequence = -1; // -1: nothing accepted yet
        QString sha256;       // 64 lower-case hex digits; empty in a record of the first format
    };

    // `folder` empty: <app data>/Zentrova/sequences.
    explicit ManifestSequenceStore(QString folder = {});

    // The record, sequence -1 when none exists. False when a record exists but cannot be read: the
    // caller refuses the manifest rather than forget what it accepted.
    bool read(const QString &bucket, const QString &manifestName, Record *record, QString *why) const;
    // The highest sequence accepted (read() without the digest).
    bool highest(const QString &bucket, const QString &manifestName, qint64 *sequence, QString *why) const;
    // Raises the record to `sequence` with the manifest's SHA-256 (never lowers it); refuses the
    // same sequence with another digest. Written owner-only and atomically.
    bool record(const QString &bucket, const QString &manifestName, qint64 sequence, const QString &sha256,
                QString *why);

    QString fileFor(const QString &bucket, const QString &manifestName) const;
    static QString defaultFolder();

    // The record file's bytes: "zentrova-sequence 2\n<sequence>\n<sha256>\n", or the first format
    // "zentrova-sequence 1\n<sequence>\n". False for anything else.
    static bool parse(const QByteArray &bytes, Record *record);
    static QByteArray format(const Record &record);

private:
    QString m_folder;
};
