// open(2) with O_NOFOLLOW; CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT.
#include "platform/nofollowfile.h"

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

bool openWithoutFollowing(QFile &file, const QString &path, NoFollowMode mode, QString *why)
{
    const QIODevice::OpenMode qtMode =
        mode == NoFollowMode::Append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly;
#ifdef Q_OS_WIN
    const DWORD disposition = mode == NoFollowMode::Truncate ? OPEN_ALWAYS
                            : mode == NoFollowMode::Append   ? OPEN_ALWAYS
                                                             : CREATE_NEW;
    HANDLE handle = CreateFileW(win32Path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(why, QStringLiteral("%1 cannot be opened (error %2)").arg(path).arg(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        return fail(why, QStringLiteral("%1 is a link or reparse point, not written through").arg(path));
    }
    if (mode == NoFollowMode::Truncate) {
        FILE_END_OF_FILE_INFO end{};
        SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
    }
    const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY | (mode == NoFollowMode::Append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(handle);
        return fail(why, QStringLiteral("%1 cannot be opened").arg(path));
    }
#else
    // O_NONBLOCK: a fifo planted at the name fails instead of blocking the open.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode == NoFollowMode::Truncate)
        flags |= O_TRUNC;
    else if (mode == NoFollowMode::Append)
        flags |= O_APPEND;
    else
        flags |= O_EXCL;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0) {
        const int error = errno;
        return fail(why, error == ELOOP ? QStringLiteral("%1 is a link, not written through").arg(path)
                                        : QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(why, QStringLiteral("%1 is not a plain file").arg(path));
    }
#endif
    if (!file.open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return fail(why, QStringLiteral("%1: %2").arg(path, file.errorString()));
    }
    return true;
}
