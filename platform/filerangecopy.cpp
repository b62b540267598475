// copy_file_range(2) with a buffered fallback on Linux; positional reads and writes on Windows.
#include "platform/filerangecopy.h"

#include "platform/positionalfile.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>

#ifdef Q_OS_WIN
#include "platform/win32plainfile.h"

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Shared by every FileRangeCopy in the process and read once per kernel step, so a test can switch
// it between steps; 0 lets the real call run.
std::atomic<int> kernelFailureForTesting{0};
constexpr qint64 BufferBytes = qint64(1) * 1024 * 1024;
const QString ShortSource = QStringLiteral("the source ends before the span");

} // namespace

void FileRangeCopy::setKernelFailureForTesting(int error)
{
    kernelFailureForTesting.store(error);
}

FileRangeCopy::~FileRangeCopy()
{
    close();
}

// Walks the span in steps of at most StepBytes and moves the three running values together, so a
// step that moves fewer bytes than asked is simply continued. A 20 MiB span asks for 8, 8 and 4
// MiB. A zero length returns true without calling progress. On failure, what earlier steps wrote
// stays in the target.
bool FileRangeCopy::copy(qint64 sourceOffset, PositionalFile &target, qint64 targetOffset, qint64 length,
                         const std::function<bool(qint64 bytes)> &progress, QString *why)
{
    if (!isOpen() || !target.isOpen() || sourceOffset < 0 || targetOffset < 0 || length < 0) {
        if (why)
            *why = QStringLiteral("nothing to copy from or to");
        return false;
    }
    while (length > 0) {
        const qint64 step = std::min(length, StepBytes);
        qint64 copied = 0;
#ifndef Q_OS_WIN
        if (m_kernel) {
            const int failure = kernelFailureForTesting.load();
            // The call advances these copies, not the two files' own positions; the running
            // offsets move only below, by the count actually copied.
            loff_t in = sourceOffset;
            loff_t out = targetOffset;
            // An injected number lands in errno and the call is skipped, so the branches below
            // treat it like a real failure.
            errno = failure;
            const ssize_t moved = failure != 0 ? -1 : ::copy_file_range(m_fd, &in, target.descriptor(), &out, size_t(step), 0);
            if (moved < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                // A full disk or exhausted quota would stop the buffered way as well, so it ends
                // the copy here instead of switching.
                if (error == ENOSPC || error == EDQUOT) {
                    if (why)
                        *why = PositionalFile::diskFullText();
                    return false;
                }
                // The file systems cannot do it (or not between these two files): through a buffer.
                m_kernel = false;
                // Nothing was counted for the failed call, so the same step starts again at the
                // same offsets, this time through the buffer.
                continue;
            }
            // Zero from the kernel means the source has no bytes at this offset; going on would
            // loop forever because length would never shrink.
            if (moved == 0) {
                if (why)
                    *why = ShortSource;
                return false;
            }
            copied = moved;
            m_lastMethod = Method::Kernel;
        }
#endif
        // Still zero only when no kernel call moved anything in this round: on Windows, or once
        // m_kernel is off.
        if (copied == 0) {
            if (!copyBuffered(sourceOffset, target, targetOffset, step, &copied, why))
                return false;
            m_lastMethod = Method::Buffered;
        }
        sourceOffset += copied;
        targetOffset += copied;
        length -= copied;
        // Asked after the offsets have moved, so a stop leaves this step's bytes written, and a
        // stop on the last step still returns false.
        if (progress && !progress(copied)) {
            if (why)
                *why = QStringLiteral("stopped");
            return false;
        }
    }
    return true;
}

// Moves one whole step or fails. The buffer holds at most 1 MiB, so an 8 MiB step takes eight
// passes when each read is full; a short read just adds passes.
bool FileRangeCopy::copyBuffered(qint64 sourceOffset, PositionalFile &target, qint64 targetOffset, qint64 length,
                                 qint64 *copied, QString *why)
{
    QByteArray buffer(qsizetype(std::min(BufferBytes, length)), Qt::Uninitialized);
    *copied = 0;
    while (*copied < length) {
        const qint64 want = std::min<qint64>(buffer.size(), length - *copied);
        qint64 got = 0;
#ifdef Q_OS_WIN
        OVERLAPPED at = {};
        // The 64-bit offset travels in two halves: 5 GiB is 0x140000000, giving Offset 0x40000000
        // and OffsetHigh 1.
        const quint64 offset = quint64(sourceOffset + *copied);
        at.Offset = DWORD(offset & 0xffffffffu);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD read = 0;
        if (!ReadFile(static_cast<HANDLE>(m_handle), buffer.data(), DWORD(want), &read, &at)) {
            const DWORD error = GetLastError();
            // Reading at the end with an explicit offset fails with this code; read stays 0 and
            // the check for got below reports the short source.
            if (error != ERROR_HANDLE_EOF) {
                if (why)
                    *why = QStringLiteral("read failed (error %1)").arg(error);
                return false;
            }
        }
        got = read;
#else
        const ssize_t read = ::pread(m_fd, buffer.data(), size_t(want), off_t(sourceOffset + *copied));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0) {
            if (why)
                *why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        got = read;
#endif
        if (got == 0) {
            if (why)
                *why = ShortSource;
            return false;
        }
        // Writes only the got bytes, since the rest of the uninitialized buffer holds no file
        // data.
        if (!target.writeAt(targetOffset + *copied, buffer.constData(), got, why))
            return false;
        *copied += got;
    }
    return true;
}

#ifdef Q_OS_WIN

bool FileRangeCopy::open(const QString &source, QString *why)
{
    close();
    HANDLE handle = openPlainFile(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  OPEN_EXISTING, QStringLiteral("read through"), why);
    // INVALID_HANDLE_VALUE is never stored, so a null m_handle stays the one sign of a closed
    // source.
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    m_handle = handle;
    return true;
}

void FileRangeCopy::close()
{
    if (m_handle) {
        CloseHandle(static_cast<HANDLE>(m_handle));
        m_handle = nullptr;
    }
}

bool FileRangeCopy::isOpen() const
{
    return m_handle != nullptr;
}

#else

bool FileRangeCopy::open(const QString &source, QString *why)
{
    // An object can be reused: the earlier source is let go first, even if the new one then fails
    // to open.
    close();
    const QByteArray native = source.toLocal8Bit();
    m_fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m_fd < 0) {
        if (why)
            *why = errno == ELOOP ? QStringLiteral("a link, not read through") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info = {};
    // Checked on the descriptor rather than the path, so the file examined is the one that will be
    // read.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        if (why)
            *why = QStringLiteral("not a plain file");
        return false;
    }
    // A new source gets a fresh try at the kernel call, even if the previous one had fallen back
    // to the buffer.
    m_kernel = true;
    return true;
}

void FileRangeCopy::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Resetting makes a second close, such as the destructor's, do nothing.
        m_fd = -1;
    }
}

bool FileRangeCopy::isOpen() const
{
    return m_fd >= 0;
}

#endif
