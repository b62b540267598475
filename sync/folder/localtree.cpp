// Folder listing for the sync run and the removal pass.
#include "sync/folder/localtree.h"

#include "platform/pathguard.h"
#include "platform/treefacts.h"
#include "sync/transfer/filesink.h"

#include <QDir>
#include <QFileInfo>

namespace LocalTree {

bool isSkipped(QStringView name)
{
    return name == QLatin1String(".") || name == QLatin1String("..") || Manifest::isLeftAlone(name)
        || name == LockFileName || name == UpdateListName
        || isWorkingFile(name);
}

bool isWorkingFile(QStringView name)
{
    return FileSink::isOwnFile(name);
}

namespace {

// Folders as walkInto enters them; files kept only when they are working files.
void workingFilesInto(const QString &root, const QString &relative, QStringList &out)
{
    const QDir folder(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    const QFileInfoList entries = folder.entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        const QString key = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        // No transfer writes a name the launcher leaves alone: such a file is the player's.
        if (Manifest::isLeftAlone(name))
            continue;
        if (isWorkingFile(name)) {
            // A link under a working name is removed as a link like the file itself.
            if (entry.isSymLink() || entry.isFile() || isLinkOrReparsePoint(entry.filePath()))
                out.append(key);
            continue;
        }
        if (isSkipped(name) || entry.isSymLink() || !entry.isDir() || isLinkOrReparsePoint(entry.filePath()))
            continue;
        workingFilesInto(root, key, out);
    }
}

void walkInto(const QString &root, const QString &relative, QStringList &out)
{
    const QDir folder(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (isSkipped(name))
            continue;
        const QString key = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        // A link (to a file or a folder; on Windows any reparse point) is listed as an entry of its
        // own and never entered: the removal pass takes it away as a link, its target stays.
        if (entry.isSymLink() || (entry.isDir() && isLinkOrReparsePoint(entry.filePath()))) {
            out.append(key);
            continue;
        }
        if (entry.isDir())
            walkInto(root, key, out);
        else if (entry.isFile())
            out.append(key);
    }
}

} // namespace

QStringList walk(const QString &root)
{
    QStringList out;
    if (QFileInfo(root).isDir())
        walkInto(root, QString(), out);
    out.sort();
    return out;
}

TreeFacts::Listing list(const QString &root, qsizetype expected, std::atomic<bool> *workingFilesSeen)
{
    if (!workingFilesSeen)
        return TreeFacts::list(root, isSkipped, expected);
    // The walk's threads ask at once: only a flag is set.
    return TreeFacts::list(root, [workingFilesSeen](QStringView name) {
        if (!isWorkingFile(name) || Manifest::isLeftAlone(name))
            return isSkipped(name);
        workingFilesSeen->store(true, std::memory_order_relaxed);
        return true;
    }, expected);
}

QStringList workingFiles(const QString &root)
{
    QStringList out;
    if (QFileInfo(root).isDir())
        workingFilesInto(root, QString(), out);
    out.sort();
    return out;
}

} // namespace LocalTree
