// chmod on Linux; the ACLs of the user's own folders on Windows.
#include "platform/ownerfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace OwnerFiles {

bool restrict(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path)
    return true;
#else
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink())
        return false;
    return ::chmod(QFile::encodeName(path).constData(), info.isDir() ? 0700 : 0600) == 0;
#endif
}

bool prepareFile(const QString &path)
{
#ifdef Q_OS_WIN
    if (QFileInfo::exists(path))
        return true;
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
#else
    // O_EXCL|O_NOFOLLOW: created here with its final mode, never through a planted link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return restrict(path);
#endif
}

bool prepareFolder(const QString &path)
{
    return QDir().mkpath(path) && restrict(path);
}

} // namespace OwnerFiles
