// One folder walk with the facts of each file.
#include "platform/treefacts.h"

#include "platform/pathguard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TreeFacts {

#ifdef Q_OS_WIN

namespace {

void walkInto(const QString &root, const QString &relative, const std::function<bool(QStringView)> &skip,
              QHash<QString, FileFacts> &out)
{
    const QDir folder(relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (skip(name) || entry.isSymLink())
            continue;
        const QString key = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        if (entry.isDir()) {
            if (!isLinkOrReparsePoint(entry.filePath()))
                walkInto(root, key, skip, out);
        } else if (entry.isFile()) {
            const FileFacts facts = fileFacts(entry.filePath());
            if (facts.valid && facts.isRegularFile)
                out.insert(key, facts);
        }
    }
}

} // namespace

QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected)
{
    QHash<QString, FileFacts> out;
    out.reserve(expected);
    if (QFileInfo(root).isDir())
        walkInto(root, QString(), skip, out);
    return out;
}

#else

namespace {

bool isAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// Takes ownership of folderFd.
void walkInto(int folderFd, const QString &relative, const std::function<bool(QStringView)> &skip,
              QHash<QString, FileFacts> &out)
{
    DIR *folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return;
    }
    while (const dirent *entry = ::readdir(folder)) {
        const char *raw = entry->d_name;
        // Hidden entries (and "." and ".."), as a QDir listing without QDir::Hidden passes them over.
        if (raw[0] == '.')
            continue;
        // The key made in one piece, the name a view of its end: one text per file.
        QString key;
        const QByteArrayView rawName(raw);
        key.reserve(relative.size() + 1 + rawName.size());
        if (!relative.isEmpty())
            key.append(relative).append(QLatin1Char('/'));
        const qsizetype nameStart = key.size();
        if (isAscii(rawName))
            key.append(QLatin1StringView(rawName));
        else
            key.append(QFile::decodeName(rawName.toByteArray()));
        if (skip(QStringView(key).sliced(nameStart)))
            continue;
        struct stat st{};
        if (::fstatat(::dirfd(folder), raw, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since the fstatat is not entered.
            const int child = ::openat(::dirfd(folder), raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                walkInto(child, key, skip, out);
        } else if (S_ISREG(st.st_mode)) {
            out.insert(key, fileFactsOf(st));
        }
    }
    ::closedir(folder);
}

} // namespace

QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected)
{
    QHash<QString, FileFacts> out;
    out.reserve(expected);
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        walkInto(fd, QString(), skip, out);
    return out;
}

#endif

} // namespace TreeFacts
