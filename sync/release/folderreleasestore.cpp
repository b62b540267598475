// A release folder on the local disk.
#include "sync/release/folderreleasestore.h"

#include "sync/transfer/filehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// Maps release keys to files below one absolute folder and lists, reads, writes and removes them
// there. Both ways of writing go through QSaveFile, so a write that fails before its commit leaves
// the earlier object as it was. replacePointer is built from read, which gives the present tag,
// and write. An absent object is an ordinary outcome for list, read and remove, not an error.
FolderReleaseStore::FolderReleaseStore(QString folder) : m_folder(QDir(folder).absolutePath()) {}

QString FolderReleaseStore::pathOf(const QString &key) const
{
    return m_folder + QLatin1Char('/') + key;
}

bool FolderReleaseStore::list(const QString &prefix, QHash<QString, Listed> *keys, QString *why)
{
    Q_UNUSED(why);
    keys->clear();
    const QString base = pathOf(prefix);
    // A prefix without a directory gives an empty listing, so a folder that holds no release yet
    // can be listed too.
    if (!QFileInfo(base).isDir())
        return true;
    const QDir root(m_folder);
    QDirIterator it(base, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // A temporary twin of a write cut short ("<name>.XXXXXX") is not an object; the layout's own
        // names have no dot.
        if (info.fileName().contains(QLatin1Char('.')))
            continue;
        // Keys are relative to the store's folder, not to the prefix: listing "a" gives "a/b",
        // which read and remove take as it is.
        keys->insert(root.relativeFilePath(info.filePath()), {info.size(), info.lastModified()});
    }
    return true;
}

bool FolderReleaseStore::read(const QString &key, qint64 maxBytes, QByteArray *bytes, bool *found, QString *tag,
                              QString *why)
{
    QFile file(pathOf(key));
    *found = false;
    bytes->clear();
    // Absent is success with *found false; *tag stays untouched, so callers must look at *found
    // first.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    *bytes = file.read(maxBytes + 1);
    // One byte more than allowed was asked for: with maxBytes 65536, a result of 65537 bytes shows
    // the file is too long without reading the rest.
    if (bytes->size() > maxBytes) {
        *why = QStringLiteral("%1 is larger than %2 bytes").arg(file.fileName()).arg(maxBytes);
        return false;
    }
    *found = true;
    if (tag)
        *tag = QString::fromLatin1(QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256).toHex());
    return true;
}

bool FolderReleaseStore::write(const QString &key, const QByteArray &bytes, QString *why)
{
    const QString path = pathOf(key);
    QSaveFile file(path);
    // The order matters: commit is reached only after every byte was written. Any earlier failure
    // destroys the QSaveFile uncommitted, which drops its temporary file.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly)
        || file.write(bytes) != bytes.size() || !file.commit()) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool FolderReleaseStore::writeFile(const QString &key, const QString &localPath, QString *why)
{
    const QString path = pathOf(key);
    QFile source(localPath);
    QSaveFile target(path);
    if (!source.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(localPath, source.errorString());
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !target.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, target.errorString());
        return false;
    }
    QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 read = source.read(buffer.data(), buffer.size());
        // Zero bytes mean the end of the source and leave the loop below; only a negative count or
        // a short write is a failure.
        if (read < 0 || (read > 0 && target.write(buffer.constData(), read) != read)) {
            *why = QStringLiteral("cannot copy %1 to %2").arg(localPath, path);
            return false;
        }
        if (read == 0)
            break;
    }
    if (!target.commit()) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, target.errorString());
        return false;
    }
    return true;
}

bool FolderReleaseStore::holds(const QString &key, qint64 size, const QString &md5Hex)
{
    const QFileInfo info(pathOf(key));
    // Size is compared first, so a file of the wrong length is never hashed.
    return info.isFile() && info.size() == size && md5OfFile(info.filePath()) == md5Hex;
}

bool FolderReleaseStore::replacePointer(const QString &key, const QByteArray &bytes, const QString &expectedTag,
                                        QString *why)
{
    QByteArray current;
    bool found = false;
    QString tag;
    if (!read(key, 64 * 1024, &current, &found, &tag, why))
        return false;
    // An absent pointer counts as an empty tag, so an empty expectedTag means "only if there is
    // none yet". An existing pointer has a tag of 64 hex digits and cannot match it.
    if ((found ? tag : QString()) != expectedTag) {
        *why = QStringLiteral("the pointer changed while this release was published (another publisher?)");
        return false;
    }
    return write(key, bytes, why);
}

bool FolderReleaseStore::remove(const QString &key, QString *why)
{
    QFile file(pathOf(key));
    // Removing an absent key succeeds, so an interrupted clean-up can be repeated.
    if (file.exists() && !file.remove()) {
        *why = QStringLiteral("cannot remove %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}
