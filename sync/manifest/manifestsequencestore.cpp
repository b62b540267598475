// Each record is one small text file, replaced whole by QSaveFile.
#include "sync/manifest/manifestsequencestore.h"

#include "platform/appdatafolder.h"
#include "platform/ownerfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

const QByteArray MagicV1 = QByteArrayLiteral("zentrova-sequence 1\n");
const QByteArray MagicV2 = QByteArrayLiteral("zentrova-sequence 2\n");
constexpr qint64 MaxRecordBytes = 128;

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

// Bucket and manifest names are plain already; anything else is percent-encoded so that no name
// can reach outside the folder.
QString fileNamePart(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("._-")));
}

bool parseSequence(const QByteArray &number, qint64 *value)
{
    bool ok = false;
    *value = number.toLongLong(&ok);
    return ok && *value >= 0 && QByteArray::number(*value) == number;
}

bool isSha256Hex(const QByteArray &text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

ManifestSequenceStore::ManifestSequenceStore(QString folder)
    : m_folder(folder.isEmpty() ? defaultFolder() : std::move(folder))
{
}

QString ManifestSequenceStore::defaultFolder()
{
    return AppDataFolder::path() + QStringLiteral("/Zentrova/sequences");
}

QString ManifestSequenceStore::fileFor(const QString &bucket, const QString &manifestName) const
{
    return m_folder + QLatin1Char('/') + fileNamePart(bucket) + QStringLiteral("--") + fileNamePart(manifestName)
        + QStringLiteral(".seq");
}

bool ManifestSequenceStore::parse(const QByteArray &bytes, Record *record)
{
    if (bytes.size() > MaxRecordBytes || !bytes.endsWith('\n'))
        return false;
    const bool second = bytes.startsWith(MagicV2);
    if (!second && !bytes.startsWith(MagicV1))
        return false;
    const QByteArray body = bytes.mid(MagicV1.size());
    if (body.isEmpty())
        return false;
    const QList<QByteArray> lines = body.chopped(1).split('\n');
    if (lines.size() != (second ? 2 : 1))
        return false;
    Record out;
    if (!parseSequence(lines.at(0), &out.sequence))
        return false;
    if (second) {
        if (!isSha256Hex(lines.at(1)))
            return false;
        out.sha256 = QString::fromLatin1(lines.at(1));
    }
    *record = out;
    return true;
}

QByteArray ManifestSequenceStore::format(const Record &record)
{
    return MagicV2 + QByteArray::number(record.sequence) + '\n' + record.sha256.toLatin1() + '\n';
}

bool ManifestSequenceStore::read(const QString &bucket, const QString &manifestName, Record *record, QString *why) const
{
    *record = {};
    const QString path = fileFor(bucket, manifestName);
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    if (!parse(file.read(MaxRecordBytes + 1), record))
        return fail(why, QStringLiteral("%1 is damaged").arg(path));
    return true;
}

bool ManifestSequenceStore::highest(const QString &bucket, const QString &manifestName, qint64 *sequence,
                                    QString *why) const
{
    Record current;
    const bool ok = read(bucket, manifestName, &current, why);
    *sequence = current.sequence;
    return ok;
}

bool ManifestSequenceStore::record(const QString &bucket, const QString &manifestName, qint64 sequence,
                                   const QString &sha256, QString *why)
{
    // Read again right before writing: another launcher on the same bucket may have gone further.
    // (Two runs writing in the same instant could still lose the higher number; the folder lock
    // makes that a run on another game folder of the same bucket, at the same second.)
    Record current;
    if (!read(bucket, manifestName, &current, why))
        return false;
    if (!isSha256Hex(sha256.toLatin1()))
        return fail(why, QStringLiteral("not a SHA-256: %1").arg(sha256));
    if (current.sequence > sequence)
        return true;
    if (current.sequence == sequence && !current.sha256.isEmpty()) {
        if (current.sha256 != sha256)
            return fail(why, QStringLiteral("another manifest was already accepted with sequence %1").arg(sequence));
        return true;
    }
    if (!QDir().mkpath(m_folder))
        return fail(why, QStringLiteral("cannot create %1").arg(m_folder));
    OwnerFiles::restrict(m_folder); // Windows: the records inherit its owner-only DACL
    const QString path = fileFor(bucket, manifestName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(why, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // Before the first byte, as the digest cache does.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = format({sequence, sha256});
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(why, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    OwnerFiles::restrict(path); // and the record's own DACL, where a new file inherits nothing (Wine)
    return true;
}
