// Copying a span of one file into another file at given offsets, without the bytes passing through
// the program where the system can move them itself (a delta update's reused chunks).
#pragma once

#include <QString>

#include <functional>

class PositionalFile;

class FileRangeCopy
{
public:
    enum class Method { None, Kernel, Buffered };

    // Bytes moved per step: progress is reported (and a stop heard) at least this often.
    static constexpr qint64 StepBytes = qint64(8) * 1024 * 1024;

    FileRangeCopy() = default;
    ~FileRangeCopy();
    FileRangeCopy(const FileRangeCopy &) = delete;
    FileRangeCopy &operator=(const FileRangeCopy &) = delete;

    // Opens the source for reading; a final link is not followed (refused on Linux, opened itself
    // and refused on Windows). Other programs may keep reading and writing it.
    bool open(const QString &source, QString *why = nullptr);
    void close();
    bool isOpen() const;

    // Copies length bytes from sourceOffset in the source to targetOffset in target. After each
    // step, progress(bytes of that step); false from it ends the copy (false, *why "stopped").
    // Linux: copy_file_range(2), so the file system copies (or shares) the blocks in the kernel; when
    // it fails with anything but a full disk (EXDEV across file systems on older kernels, ENOSYS,
    // EOPNOTSUPP, EINVAL where the file system cannot, ...), this copy and every later one of this
    // object read into a buffer and write at the offsets instead, which meets a real read or write
    // error on its own. Windows: positional ReadFile / WriteFile through a buffer.
    // False with the reason on failure: a full disk says so (PositionalFile::isDiskFull), a source
    // shorter than the span says "the source ends before the span".
    bool copy(qint64 sourceOffset, PositionalFile &target, qint64 targetOffset, qint64 length,
              const std::function<bool(qint64 bytes)> &progress, QString *why = nullptr);

    // How the last step moved its bytes.
    Method lastMethod() const { return m_lastMethod; }

    // Tests: the kernel call fails with this error number (0: the real call is made).
    static void setKernelFailureForTesting(int error);

private:
    bool copyBuffered(qint64 sourceOffset, PositionalFile &target, qint64 targetOffset, qint64 length,
                      qint64 *copied, QString *why);

#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
    bool m_kernel = true;
#endif
    Method m_lastMethod = Method::None;
};
