// Each record is one file holding "zentrova-sequence 1\n<number>\n", replaced whole by QSaveFile.
#include "sync/manifestsequencestore.h"

#include "platform/appdatafolder.h"
#include "platform/ownerfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

const QByteArray Magic = QByteArrayLiteral("zentrova-sequence 1\n");
constexpr qint64 MaxRecordBytes = 64;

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

bool ManifestSequenceStore::highest(const QString &bucket, const QString &manifestName, qint64 *sequence,
                                    QString *why) const
{
    *sequence = -1;
    const QString path = fileFor(bucket, manifestName);
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.read(MaxRecordBytes + 1);
    if (!bytes.startsWith(Magic) || !bytes.endsWith('\n') || bytes.size() > MaxRecordBytes)
        return fail(why, QStringLiteral("%1 is damaged").arg(path));
    const QByteArray number = bytes.mid(Magic.size()).chopped(1);
    bool ok = false;
    const qint64 value = number.toLongLong(&ok);
    if (!ok || value < 0 || QByteArray::number(value) != number)
        return fail(why, QStringLiteral("%1 is damaged").arg(path));
    *sequence = value;
    return true;
}

bool ManifestSequenceStore::record(const QString &bucket, const QString &manifestName, qint64 sequence, QString *why)
{
    // Read again right before writing: another launcher on the same bucket may have gone further.
    // (Two runs writing in the same instant could still lose the higher number; the folder lock
    // makes that a run on another game folder of the same bucket, at the same second.)
    qint64 current = -1;
    if (!highest(bucket, manifestName, &current, why))
        return false;
    if (current >= sequence)
        return true;
    if (!QDir().mkpath(m_folder))
        return fail(why, QStringLiteral("cannot create %1").arg(m_folder));
    OwnerFiles::restrict(m_folder); // Windows: the records inherit its owner-only DACL
    const QString path = fileFor(bucket, manifestName);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(why, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    // Before the first byte, as the digest cache does.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = Magic + QByteArray::number(sequence) + '\n';
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(why, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}
