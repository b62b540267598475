// The release layout in a local folder: objects written to a temporary file and renamed into place,
// so a reader (a web server, a sync to a bucket) never sees one half-written.
#pragma once

#include "sync/release/releasestore.h"

class FolderReleaseStore : public ReleaseStore
{
public:
    explicit FolderReleaseStore(QString folder);

    QString describe() const override { return m_folder; }
    bool list(const QString &prefix, QHash<QString, Listed> *keys, QString *why) override;
    bool read(const QString &key, qint64 maxBytes, QByteArray *bytes, bool *found, QString *tag, QString *why) override;
    bool write(const QString &key, const QByteArray &bytes, QString *why) override;
    bool writeFile(const QString &key, const QString &localPath, QString *why) override;
    bool holds(const QString &key, qint64 size, const QString &md5Hex) override;
    // The tag is the content's SHA-256. The check and the rename are two steps: two publishers at
    // once on one folder are not told apart (a bucket's conditional write is).
    bool replacePointer(const QString &key, const QByteArray &bytes, const QString &expectedTag, QString *why) override;
    bool remove(const QString &key, QString *why) override;

private:
    QString pathOf(const QString &key) const;
    QString m_folder;
};
