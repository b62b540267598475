// Each record is "zentrova-etag 1\n<ETag>\n<SHA-256 hex>\n", replaced whole by QSaveFile.
#include "sync/manifest/manifestetagstore.h"

#include "platform/appdatafolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

// Keeps one small record on disk per bucket and manifest copy, tying an ETag to that copy's
// SHA-256. save() and load() both take the path from fileFor(), so they meet on one file when
// bucket and cleaned copy path agree. load() answers an absent or misshapen record with an empty
// one. The object caches nothing, so each call goes to the disk.
const QByteArray Magic = QByteArrayLiteral("zentrova-etag 1\n");
constexpr qint64 MaxRecordBytes = 1024;

bool isHeaderSafe(const QByteArray &value)
{
    // It goes back out as a header value: printable ASCII only.
    if (value.isEmpty() || value.size() > 512)
        return false;
    return std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

ManifestEtagStore::ManifestEtagStore(QString folder)
    : m_folder(folder.isEmpty() ? AppDataFolder::path() + QStringLiteral("/Zentrova/manifests") : std::move(folder))
{
}

// A relative copyPath is resolved against the current directory, and "/a/x/../b" is cleaned to
// "/a/b", so both spellings share a record.
QString ManifestEtagStore::fileFor(const QString &bucket, const QString &copyPath) const
{
    // One record per bucket and folder: the name is a digest of both, so no name reaches outside.
    const QByteArray id = bucket.toUtf8() + '\n' + QDir::cleanPath(QFileInfo(copyPath).absoluteFilePath()).toUtf8();
    return m_folder + QLatin1Char('/')
        + QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32))
        + QStringLiteral(".etag");
}

ManifestEtagStore::Record ManifestEtagStore::load(const QString &bucket, const QString &copyPath) const
{
    QFile file(fileFor(bucket, copyPath));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // One byte past the limit is asked for: an oversized file shows as 1025 bytes and is refused
    // without being read whole.
    const QByteArray bytes = file.read(MaxRecordBytes + 1);
    if (!bytes.startsWith(Magic) || !bytes.endsWith('\n') || bytes.size() > MaxRecordBytes)
        return {};
    const QList<QByteArray> lines = bytes.mid(Magic.size()).split('\n');
    // The final line feed leaves an empty third piece after the ETag and the digest.
    if (lines.size() != 3 || !isHeaderSafe(lines.at(0)) || lines.at(1).size() != 64)
        return {};
    return {lines.at(0), lines.at(1)};
}

bool ManifestEtagStore::save(const QString &bucket, const QString &copyPath, const Record &record, QString *why)
{
    const QString path = fileFor(bucket, copyPath);
    // What load() would refuse is not written, and the old record goes too, so no stale ETag is
    // left.
    if (record.eTag.isEmpty() || !isHeaderSafe(record.eTag) || record.sha256Hex.size() != 64) {
        QFile::remove(path);
        return true;
    }
    if (!QDir().mkpath(m_folder)) {
        if (why)
            *why = QStringLiteral("cannot create ") + m_folder;
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (why)
            *why = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(Magic + record.eTag + '\n' + record.sha256Hex + '\n');
    // QSaveFile remembers a failed write, so commit() reports that as well.
    if (!file.commit()) {
        if (why)
            *why = file.errorString();
        return false;
    }
    return true;
}
