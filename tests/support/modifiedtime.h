// Sets a file's modification time to the nanosecond (NTFS: to 100 ns), as a program covering its
// tracks would; the access time is left alone.
#pragma once

#include <QFile>
#include <QString>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

inline bool setModifiedNs(const QString &path, qint64 ns)
{
#ifdef Q_OS_WIN
    // FILETIME counts 100 ns steps since 1601-01-01.
    const quint64 ticks = quint64(ns / 100) + 116444736000000000ULL;
    const FILETIME time{DWORD(ticks & 0xffffffffU), DWORD(ticks >> 32)};
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool set = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return set;
#else
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
#endif
}
