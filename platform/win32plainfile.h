// Opening a file on Windows without following what is planted at its name.
#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <QString>

#include <windows.h>

// FILE_FLAG_OPEN_REPARSE_POINT: a link or junction at the name is opened itself, and then refused
// like a folder, never followed to its target. Opened for writing, a name that is a hard link is
// deleted (the name only) and the file created afresh. The handle, or INVALID_HANDLE_VALUE with the reason
// ("cannot open (error N)", else "a link or reparse point, not <refusal>").
inline HANDLE openPlainFile(const QString &path, DWORD access, DWORD share, DWORD disposition, const QString &refusal,
                            QString *why)
{
    HANDLE handle = CreateFileW(win32Path(path).c_str(), access, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (why)
            *why = QStringLiteral("cannot open (error %1)").arg(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        if (why)
            *why = QStringLiteral("a link or reparse point, not ") + refusal;
        return INVALID_HANDLE_VALUE;
    }
    if ((access & GENERIC_WRITE) != 0 && info.nNumberOfLinks > 1) {
        // One of several names of a file (a hard link planted here): its bytes are not ours to
        // change. Deleting this name leaves the file at its other names; a fresh file takes it.
        CloseHandle(handle);
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING || !DeleteFileW(win32Path(path).c_str())) {
            if (why)
                *why = QStringLiteral("a file with other names, not ") + refusal;
            return INVALID_HANDLE_VALUE;
        }
        handle = CreateFileW(win32Path(path).c_str(), access, share, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE && why)
            *why = QStringLiteral("cannot open (error %1)").arg(GetLastError());
    }
    return handle;
}
#endif
