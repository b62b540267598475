// pwrite/pread on POSIX; WriteFile/ReadFile with an OVERLAPPED offset on Windows.
#include "platform/positionalfile.h"

#ifdef Q_OS_WIN
#include "platform/win32plainfile.h"

#include <windows.h>

#include <algorithm>
#else
#include "platform/nofollowfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Serves as message and marker at once: isDiskFull compares with this exact text, so each path
// that meets a full disk has to hand out this constant.
const QString DiskFullText = QStringLiteral("no space left on device");

#ifndef Q_OS_WIN
QString errnoText(int error)
{
    // A used-up quota counts as a full disk, since to the writer both mean that no more bytes fit.
    if (error == ENOSPC || error == EDQUOT)
        return DiskFullText;
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

} // namespace

PositionalFile::~PositionalFile()
{
    close();
}

bool PositionalFile::isDiskFull(const QString &why)
{
    // Matches the whole text, so why must be passed as writeAt gave it; with a file name added in
    // front it no longer matches.
    return why == DiskFullText;
}

QString PositionalFile::diskFullText()
{
    return DiskFullText;
}

#ifdef Q_OS_WIN

void PositionalFile::makePlainReadable() const {}

bool PositionalFile::open(const QString &path, QString *why)
{
    // An object can be opened again: the previous handle is released first, and a failed open
    // leaves the object closed.
    close();
    // The "\\?\" form: a temporary file deep in a client tree may pass 260 characters.
    HANDLE handle = openPlainFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                                  QStringLiteral("written through"), why);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    m_handle = handle;
    return true;
}

void PositionalFile::close()
{
    if (m_handle) {
        CloseHandle(static_cast<HANDLE>(m_handle));
        // Clearing the handle makes a second close, such as the destructor's, do nothing.
        m_handle = nullptr;
    }
}

bool PositionalFile::isOpen() const
{
    return m_handle != nullptr;
}

bool PositionalFile::writeAt(qint64 offset, const char *data, qint64 length, QString *why)
{
    while (length > 0) {
        OVERLAPPED at = {};
        // The 64-bit offset travels in two halves: 5 GiB is 0x140000000, so Offset gets 0x40000000
        // and OffsetHigh gets 1.
        at.Offset = DWORD(quint64(offset) & 0xffffffffu);
        at.OffsetHigh = DWORD(quint64(offset) >> 32);
        DWORD written = 0;
        // WriteFile takes a 32-bit length, so at most 1 GiB goes out per call; 2.5 GiB takes at
        // least three passes.
        const DWORD chunk = DWORD(std::min<qint64>(length, 1 << 30));
        // Zero bytes written counts as a failure, because length would not shrink and the loop
        // would never end.
        if (!WriteFile(static_cast<HANDLE>(m_handle), data, chunk, &written, &at) || written == 0) {
            const DWORD error = GetLastError();
            if (why)
                *why = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                    ? DiskFullText
                    : QStringLiteral("write failed (error %1)").arg(error);
            return false;
        }
        offset += written;
        data += written;
        length -= written;
    }
    return true;
}

qint64 PositionalFile::readAt(qint64 offset, char *data, qint64 length) const
{
    qint64 total = 0;
    while (length > 0) {
        OVERLAPPED at = {};
        at.Offset = DWORD(quint64(offset) & 0xffffffffu);
        at.OffsetHigh = DWORD(quint64(offset) >> 32);
        DWORD read = 0;
        const DWORD chunk = DWORD(std::min<qint64>(length, 1 << 30));
        // With an explicit offset, reading at the end of the file fails with ERROR_HANDLE_EOF.
        // That is a normal end, so the bytes gathered so far are returned; any other error gives
        // -1 and drops that count.
        if (!ReadFile(static_cast<HANDLE>(m_handle), data, chunk, &read, &at))
            return GetLastError() == ERROR_HANDLE_EOF ? total : -1;
        if (read == 0)
            break;
        total += read;
        offset += read;
        data += read;
        length -= read;
    }
    return total;
}

bool PositionalFile::resize(qint64 length, QString *why)
{
    // Sets the length through the handle without moving a file position.
    FILE_END_OF_FILE_INFO info = {};
    info.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(m_handle), FileEndOfFileInfo, &info, sizeof info)) {
        if (why)
            *why = QStringLiteral("resize failed (error %1)").arg(GetLastError());
        return false;
    }
    return true;
}

qint64 PositionalFile::size() const
{
    LARGE_INTEGER size = {};
    return GetFileSizeEx(static_cast<HANDLE>(m_handle), &size) ? qint64(size.QuadPart) : -1;
}

void PositionalFile::startWriteBack(qint64, qint64) const
{
    // NTFS allocates as it writes; the cache manager writes the file out on its own.
}

bool PositionalFile::identity(quint64 *fileId, quint64 *volumeId) const
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!m_handle || !GetFileInformationByHandle(static_cast<HANDLE>(m_handle), &info))
        return false;
    *fileId = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    *volumeId = info.dwVolumeSerialNumber;
    return true;
}

#else

bool PositionalFile::open(const QString &path, QString *why)
{
    close();
    // Without following a link at the name, and never into a file that has other names.
    struct stat facts = {};
    m_fd = openInPlace(path, O_RDWR, why, &facts);
    // Kept from the open so that identity() needs no further system call.
    m_fileId = quint64(facts.st_ino);
    m_volumeId = quint64(facts.st_dev);
    return m_fd >= 0;
}

void PositionalFile::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool PositionalFile::isOpen() const
{
    return m_fd >= 0;
}

bool PositionalFile::writeAt(qint64 offset, const char *data, qint64 length, QString *why)
{
    // pwrite may take fewer bytes than asked, so the loop goes on with the rest: if 4096 of 10000
    // bytes are written, the next call starts 4096 further on with 5904 left. A length of zero
    // succeeds without a call.
    while (length > 0) {
        const ssize_t written = ::pwrite(m_fd, data, size_t(length), off_t(offset));
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (written < 0 && errno == EINTR)
            continue;
        // No progress without an error is reported as a full disk; only a negative result has set
        // errno.
        if (written <= 0) {
            if (why)
                *why = written < 0 ? errnoText(errno) : DiskFullText;
            return false;
        }
        offset += written;
        data += written;
        length -= written;
    }
    return true;
}

qint64 PositionalFile::readAt(qint64 offset, char *data, qint64 length) const
{
    qint64 total = 0;
    while (length > 0) {
        const ssize_t read = ::pread(m_fd, data, size_t(length), off_t(offset));
        if (read < 0 && errno == EINTR)
            continue;
        // An error discards the count of bytes already read, so a caller never takes a failed read
        // for a short one at the end of the file.
        if (read < 0)
            return -1;
        if (read == 0)
            break;
        total += read;
        offset += read;
        data += read;
        length -= read;
    }
    return total;
}

bool PositionalFile::resize(qint64 length, QString *why)
{
    // Shrinking cuts off the bytes past length; growing adds a range that reads as zeros.
    if (::ftruncate(m_fd, off_t(length)) != 0) {
        if (why)
            *why = errnoText(errno);
        return false;
    }
    return true;
}

qint64 PositionalFile::size() const
{
    struct stat info = {};
    return ::fstat(m_fd, &info) == 0 ? qint64(info.st_size) : -1;
}

void PositionalFile::startWriteBack(qint64 offset, qint64 length) const
{
#ifdef Q_OS_LINUX
    // A length of zero would mean everything up to the end of the file to this call, so it is
    // filtered out. The result is ignored because this only starts the writing early and promises
    // nothing about durability.
    if (m_fd >= 0 && length > 0)
        ::sync_file_range(m_fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

void PositionalFile::makePlainReadable() const
{
    // fchmod is not subject to the process's creation mask, unlike the mode given when a file is
    // created.
    if (m_fd >= 0)
        ::fchmod(m_fd, 0644);
}

bool PositionalFile::identity(quint64 *fileId, quint64 *volumeId) const
{
    // As the open found it: a file keeps its inode and device while it is open.
    if (m_fd < 0)
        return false;
    *fileId = m_fileId;
    *volumeId = m_volumeId;
    return true;
}

#endif
