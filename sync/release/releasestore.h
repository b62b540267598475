// Where the publisher puts a release: a folder (to upload or serve as it is) or a bucket. One small
// face, so the publishing steps are written once and never ask which kind they are talking to.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

class ReleaseStore
{
public:
    struct Listed
    {
        qint64 size = 0;
        QDateTime modified;
    };

    virtual ~ReleaseStore() = default;
    virtual QString describe() const = 0;

    // Every key under `prefix` with its size and time of writing.
    virtual bool list(const QString &prefix, QHash<QString, Listed> *keys, QString *why) = 0;
    // A small object (pointer, manifest) of at most maxBytes; *found false when there is none.
    // *tag identifies this very content for replacePointer (an ETag, or a digest).
    virtual bool read(const QString &key, qint64 maxBytes, QByteArray *bytes, bool *found, QString *tag,
                      QString *why) = 0;
    // An object under its final name, never seen half-written.
    virtual bool write(const QString &key, const QByteArray &bytes, QString *why) = 0;
    // A local file under its final name (the legacy layout's files, which may be large).
    virtual bool writeFile(const QString &key, const QString &localPath, QString *why) = 0;
    // Whether the store holds exactly these bytes under `key` already (size and MD5), so the legacy
    // layout's files are not sent again.
    virtual bool holds(const QString &key, qint64 size, const QString &md5Hex) = 0;
    // The pointer, replaced in one step only while it still has `expectedTag` (empty: while there is
    // none). A store that cannot make the condition part of the write says so in the README.
    virtual bool replacePointer(const QString &key, const QByteArray &bytes, const QString &expectedTag,
                                QString *why) = 0;
    virtual bool remove(const QString &key, QString *why) = 0;
    // Waits for writes still in flight; false with the first that failed. The publisher flushes
    // before it writes anything that names what it wrote before.
    virtual bool flush(QString *why)
    {
        Q_UNUSED(why);
        return true;
    }
};
