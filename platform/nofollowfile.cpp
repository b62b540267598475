// open(2) with O_NOFOLLOW; CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT.
#include "platform/nofollowfile.h"

#ifdef Q_OS_WIN
#include "platform/win32plainfile.h"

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

// Returns false so that a caller can store the reason and leave in one statement.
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
    // Truncate also opens with OPEN_ALWAYS, so the file is emptied only after openPlainFile has
    // accepted it.
    const DWORD disposition = mode == NoFollowMode::Truncate ? OPEN_ALWAYS
                            : mode == NoFollowMode::Append   ? OPEN_ALWAYS
                                                             : CREATE_NEW;
    QString reason;
    HANDLE handle = openPlainFile(path, GENERIC_WRITE, FILE_SHARE_READ, disposition, QStringLiteral("written through"),
                                  &reason);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(why, path + QStringLiteral(": ") + reason);
    if (mode == NoFollowMode::Truncate) {
        FILE_END_OF_FILE_INFO end{};
        SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
    }
    // On success the descriptor owns the handle, so only the failure branch below may call
    // CloseHandle; later failures close the descriptor instead.
    const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY | (mode == NoFollowMode::Append ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(handle);
        return fail(why, QStringLiteral("%1 cannot be opened").arg(path));
    }
#else
    const int fd = openInPlace(path, O_WRONLY | (mode == NoFollowMode::Append ? O_APPEND : 0)
                                         | (mode == NoFollowMode::CreateNew ? O_EXCL : 0),
                               why);
    if (fd < 0)
        return false;
    // Emptied only after openInPlace has accepted the file; O_TRUNC in the open would already have
    // cut a file that shares its bytes with another name.
    if (mode == NoFollowMode::Truncate && ::ftruncate(fd, 0) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(why, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
#endif
    // AutoCloseHandle passes the descriptor to file only when this open succeeds, so on failure it
    // must be closed here.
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

#ifndef Q_OS_WIN
int openInPlace(const QString &path, int flags, QString *why, struct stat *facts)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: a fifo planted at the name fails instead of blocking the open.
    const int common = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The first pass may remove a name it must not write through; the second creates the file
    // anew. For a file with two names, pass one sees st_nlink 2 and unlinks, and pass two opens a
    // fresh file with st_nlink 1.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL on the second pass makes the open fail if something has taken the name since the
        // unlink, rather than opening it.
        const int fd = ::open(native.constData(), flags | common | (attempt > 0 ? O_EXCL : 0), 0644);
        if (fd < 0) {
            const int error = errno;
            fail(why, error == ELOOP ? QStringLiteral("%1 is a link, not written through").arg(path)
                                     : QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
            return -1;
        }
        struct stat st{};
        // A fifo opened with O_RDWR still yields a descriptor on Linux despite O_NONBLOCK, so the
        // type is checked on what was opened.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail(why, QStringLiteral("%1 is not a plain file").arg(path));
            return -1;
        }
        // The process's user does not change while it runs.
        static const uid_t self = ::geteuid();
        if (st.st_nlink == 1 && st.st_uid == self) {
            // Filled only on success; after -1 the caller's struct is untouched.
            if (facts)
                *facts = st;
            return fd;
        }
        // Another name of this file (a hard link planted here) or another user's file: its bytes
        // are not ours to change. Removing the name leaves the file at its other names as it was.
        ::close(fd);
        // A file created by the second pass that still fails the test is not removed again, which
        // limits the work to one replacement.
        if (attempt > 0 || ::unlink(native.constData()) != 0) {
            fail(why, QStringLiteral("%1 has other names or another owner, not written through").arg(path));
            return -1;
        }
    }
    // Not reached in practice, because the second pass returns on each of its paths.
    return -1;
}
#endif
