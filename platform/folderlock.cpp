// flock(2) rather than fcntl(2) locks: fcntl locks belong to the process, so a second FolderLock in
// the same process would "succeed", and closing any descriptor of the file would drop them.
#include "platform/folderlock.h"

#include <QDeadlineTimer>
#include <QThread>

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

void tell(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
}

} // namespace

FolderLock::~FolderLock()
{
    unlock();
}

bool FolderLock::isLocked() const
{
#ifdef Q_OS_WIN
    return m_handle != nullptr;
#else
    return m_fd >= 0;
#endif
}

bool FolderLock::tryLock(const QString &lockFile, QString *why)
{
    return attempt(lockFile, why) == Attempt::Locked;
}

bool FolderLock::lock(const QString &lockFile, int timeoutMs, const std::function<bool()> &cancelled,
                      QString *why)
{
    constexpr qint64 pollMs = 100;
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                  : QDeadlineTimer(timeoutMs);
    for (;;) {
        switch (attempt(lockFile, why)) {
        case Attempt::Locked:
            return true;
        case Attempt::Failed:
            return false;
        case Attempt::Busy:
            break;
        }
        if (cancelled && cancelled()) {
            tell(why, QStringLiteral("waiting for %1 was cancelled").arg(lockFile));
            return false;
        }
        if (deadline.hasExpired()) {
            tell(why, QStringLiteral("%1 is still held by another run after %2 ms").arg(lockFile).arg(timeoutMs));
            return false;
        }
        const qint64 left = deadline.remainingTime();
        QThread::msleep(static_cast<unsigned long>(left < 0 ? pollMs : qBound(qint64(1), left, pollMs)));
    }
}

#ifdef Q_OS_WIN

FolderLock::Attempt FolderLock::attempt(const QString &lockFile, QString *why)
{
    if (isLocked()) {
        if (lockFile == m_lockFile)
            return Attempt::Locked;
        tell(why, QStringLiteral("already holding %1").arg(m_lockFile));
        return Attempt::Failed;
    }

    // Every share mode, so that waiters and a player's Explorer can open the file; exclusion comes
    // from the byte-range lock alone. No security attributes: the handle is not inherited by the
    // game client. OPEN_REPARSE_POINT opens a planted link itself rather than creating its target.
    const HANDLE handle = CreateFileW(win32Path(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        tell(why, QStringLiteral("%1 cannot be opened: %2").arg(lockFile, qt_error_string(int(error))));
        // Another program (a scanner) holding the file without sharing is a passing state.
        return error == ERROR_SHARING_VIOLATION ? Attempt::Busy : Attempt::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(handle);
        tell(why, QStringLiteral("%1 is not a plain file").arg(lockFile));
        return Attempt::Failed;
    }
    OVERLAPPED whole{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        m_handle = handle;
        m_lockFile = lockFile;
        return Attempt::Locked;
    }
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        tell(why, QStringLiteral("%1 is held by another run").arg(lockFile));
        return Attempt::Busy;
    }
    tell(why, QStringLiteral("%1 cannot be locked: %2").arg(lockFile, qt_error_string(int(error))));
    return Attempt::Failed;
}

void FolderLock::unlock()
{
    if (!m_handle)
        return;
    // Closing the handle alone would release the lock too, but Windows documents that release on
    // close or exit happens "depending upon available system resources", i.e. not at once.
    OVERLAPPED whole{};
    UnlockFileEx(m_handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(m_handle);
    m_handle = nullptr;
    m_lockFile.clear();
}

#else

FolderLock::Attempt FolderLock::attempt(const QString &lockFile, QString *why)
{
    if (isLocked()) {
        if (lockFile == m_lockFile)
            return Attempt::Locked;
        tell(why, QStringLiteral("already holding %1").arg(m_lockFile));
        return Attempt::Failed;
    }

    // O_NOFOLLOW: a link planted under the lock file's name must not make us create a file at its
    // target. No O_TRUNC: the file has no content that matters and a holder may be reading it.
    const int fd = ::open(QFile::encodeName(lockFile).constData(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        tell(why, QStringLiteral("%1 cannot be opened: %2").arg(lockFile, qt_error_string(errno)));
        return Attempt::Failed;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        tell(why, QStringLiteral("%1 is not a plain file").arg(lockFile));
        return Attempt::Failed;
    }
    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_fd = fd;
        m_lockFile = lockFile;
        return Attempt::Locked;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        tell(why, QStringLiteral("%1 is held by another run").arg(lockFile));
        return Attempt::Busy;
    }
    tell(why, QStringLiteral("%1 cannot be locked: %2").arg(lockFile, qt_error_string(error)));
    return Attempt::Failed;
}

void FolderLock::unlock()
{
    if (m_fd < 0)
        return;
    // Closing the only descriptor of the open file releases the flock; no unlink (see the header).
    ::close(m_fd);
    m_fd = -1;
    m_lockFile.clear();
}

#endif
