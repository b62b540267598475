// lstat on Linux; on Windows a handle on the entry itself (reparse points not followed) and two
// information queries, since no single Win32 call returns both ChangeTime and the file index.
#include "platform/filefacts.h"

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <windows.h>
#else
#include <QFile>

#include <sys/stat.h>
#endif

#ifdef Q_OS_WIN

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; 0 stays 0 (FAT has no ChangeTime).
qint64 unixNs(LARGE_INTEGER fileTime)
{
    constexpr qint64 epochDifference = 116444736000000000LL;
    if (fileTime.QuadPart == 0)
        return 0;
    return (fileTime.QuadPart - epochDifference) * 100;
}

constexpr DWORD NotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

} // namespace

FileFacts fileFacts(const QString &path)
{
    FileFacts facts;
    if (path.isEmpty())
        return facts;
    // FILE_READ_ATTRIBUTES needs no read access to the content and every share mode is allowed, so
    // a file the game or a scanner holds open can still be examined. BACKUP_SEMANTICS lets the call
    // open folders; OPEN_REPARSE_POINT describes a link or junction instead of its target.
    const HANDLE handle = CreateFileW(win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return facts;

    FILE_BASIC_INFO basic{};
    BY_HANDLE_FILE_INFORMATION identity{};
    const bool ok = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                    && GetFileInformationByHandle(handle, &identity);
    CloseHandle(handle);
    if (!ok)
        return facts;

    facts.valid = true;
    facts.isRegularFile = (identity.dwFileAttributes & NotPlain) == 0;
    facts.size = static_cast<qint64>((quint64(identity.nFileSizeHigh) << 32) | identity.nFileSizeLow);
    facts.modifiedNs = unixNs(basic.LastWriteTime);
    facts.changedNs = unixNs(basic.ChangeTime);
    // The 64-bit index is unique on NTFS; ReFS ids are 128 bits wide (FileIdInfo) and may repeat in
    // their low half, which the change time still covers.
    facts.fileId = (quint64(identity.nFileIndexHigh) << 32) | identity.nFileIndexLow;
    facts.volumeId = identity.dwVolumeSerialNumber;
    return facts;
}

FileFacts fileFactsOf(const FILE_ID_BOTH_DIR_INFO &entry, unsigned long volumeSerial)
{
    FileFacts facts;
    facts.valid = true;
    facts.isRegularFile = (entry.FileAttributes & NotPlain) == 0;
    facts.size = entry.EndOfFile.QuadPart;
    facts.modifiedNs = unixNs(entry.LastWriteTime);
    facts.changedNs = unixNs(entry.ChangeTime);
    facts.fileId = quint64(entry.FileId.QuadPart);
    facts.volumeId = volumeSerial;
    return facts;
}

#else

FileFacts fileFacts(const QString &path)
{
    FileFacts facts;
    if (path.isEmpty())
        return facts;
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return facts;
    return fileFactsOf(st);
}

FileFacts fileFactsOf(const struct stat &st)
{
    constexpr qint64 nsPerSecond = 1000000000LL;
    FileFacts facts;
    facts.valid = true;
    facts.isRegularFile = S_ISREG(st.st_mode);
    facts.size = st.st_size;
    facts.modifiedNs = qint64(st.st_mtim.tv_sec) * nsPerSecond + st.st_mtim.tv_nsec;
    facts.changedNs = qint64(st.st_ctim.tv_sec) * nsPerSecond + st.st_ctim.tv_nsec;
    facts.fileId = st.st_ino;
    facts.volumeId = st.st_dev;
    return facts;
}

#endif
