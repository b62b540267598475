// The ETag a bucket gave the manifest whose copy a folder holds, with that copy's SHA-256, so that
// the next start can ask for the manifest only if it changed (If-None-Match) and, on a 304, read the
// copy instead. One small file per bucket and copy under <app data>/Zentrova/manifests.
#pragma once

#include <QByteArray>
#include <QString>

class ManifestEtagStore
{
public:
    struct Record
    {
        QByteArray eTag;      // as the reply gave it, quotes included; empty: none known
        QByteArray sha256Hex; // of the copy the ETag belongs to
    };

    // `folder` empty: <app data>/Zentrova/manifests.
    explicit ManifestEtagStore(QString folder = {});

    // An empty record when none is kept or it cannot be read (the manifest is then fetched whole).
    Record load(const QString &bucket, const QString &copyPath) const;
    // Written owner-only and atomically; an empty ETag removes the record.
    bool save(const QString &bucket, const QString &copyPath, const Record &record, QString *why);

    QString fileFor(const QString &bucket, const QString &copyPath) const;

private:
    QString m_folder;
};
