// rename(2) and unlink(2) on Linux; a rename by handle with POSIX semantics (MoveFileExW where the
// system lacks it), DeleteFileW and RemoveDirectoryW on Windows.
#include "platform/atomicreplace.h"

#include "platform/heldfileretry.h"
#include "platform/pathguard.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <vector>
#else
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

#ifdef Q_OS_WIN

// What a virus scanner, the search indexer or a backup tool causes by opening a fresh file for a
// moment without FILE_SHARE_DELETE; it passes within a second or so.
bool mayPass(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// A read-only file cannot be replaced or deleted (ERROR_ACCESS_DENIED). Links keep their
// attributes: changing them could reach the target on some file systems.
void makeWritable(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
        && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

QString windowsError(DWORD error)
{
    return qt_error_string(int(error));
}

// FILE_RENAME_INFO as Windows 10 1607 reads it for FileRenameInfoEx: flags instead of a boolean.
struct RenameInfoEx
{
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};
constexpr auto FileRenameInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22); // FileRenameInfoEx
constexpr DWORD RenameReplaceIfExists = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD RenamePosixSemantics = 0x2;  // FILE_RENAME_FLAG_POSIX_SEMANTICS

// The rename of the open source file with POSIX semantics (Windows 10 1607 and later, NTFS): the
// target name moves to the new file even while readers hold the old one open with
// FILE_SHARE_DELETE, and they go on reading the old content, as rename(2) allows on Linux. The
// classic rename (MoveFileExW) refuses a target that any handle holds open. ERROR_SUCCESS or the
// error; ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION when the system or
// the volume does not know this rename.
DWORD renameWithPosixSemantics(const std::wstring &source, const std::wstring &target)
{
    const HANDLE file = CreateFileW(source.c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    const size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<char> buffer(offsetof(RenameInfoEx, fileName) + nameBytes + sizeof(wchar_t), 0);
    auto *info = reinterpret_cast<RenameInfoEx *>(buffer.data());
    info->flags = RenameReplaceIfExists | RenamePosixSemantics;
    info->rootDirectory = nullptr;
    info->fileNameLength = DWORD(nameBytes);
    std::memcpy(info->fileName, target.data(), nameBytes);
    const DWORD error = SetFileInformationByHandle(file, FileRenameInfoExClass, info, DWORD(buffer.size()))
        ? ERROR_SUCCESS
        : GetLastError();
    CloseHandle(file);
    return error;
}

bool posixRenameUnknown(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// One attempt at the replace: the POSIX rename where the system and the volume have it, else the
// classic one (older Windows, FAT volumes, Wine).
DWORD renameReplacing(const std::wstring &source, const std::wstring &target)
{
    const DWORD error = renameWithPosixSemantics(source, target);
    if (!posixRenameUnknown(error))
        return error;
    // No MOVEFILE_COPY_ALLOWED: across volumes MoveFileExW would copy and delete, which is not one
    // step; failing tells the caller its temporary file is in the wrong place.
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        ? ERROR_SUCCESS
        : GetLastError();
}

#endif

} // namespace

bool replaceFileAtomically(const QString &from, const QString &to, QString *why)
{
    if (from.isEmpty() || to.isEmpty())
        return fail(why, QStringLiteral("no file name given"));
#ifdef Q_OS_WIN
    const std::wstring source = win32Path(from);
    const std::wstring target = win32Path(to);
    const DWORD sourceAttributes = GetFileAttributesW(source.c_str());
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES || (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(why, QStringLiteral("%1 is not a file").arg(from));

    // ReplaceFileW is deliberately not a fallback. It is not one step: it moves the old file aside
    // (or deletes it) and then renames the new one, and its documented partial failures
    // (ERROR_UNABLE_TO_MOVE_REPLACEMENT, ..._2) leave the target gone or under another name, which is
    // the delete-then-rename window this function exists to avoid. What it adds, carrying the old
    // file's attributes, ACL and alternate streams over to the new content, is not wanted for
    // downloaded files, which should get the folder's inherited ACL.
    //
    // A reader that opened the target without FILE_SHARE_DELETE (most programs: the C runtime, Qt)
    // blocks the replace until it closes its handle; so does any reader at all where only the
    // classic rename is available, and a scanner holding the new file. HeldFileRetry outlasts them.
    bool madeWritable = false;
    return HeldFileRetry::run(
        to, QStringLiteral("replaced"),
        [&](QString *error) {
            const DWORD code = renameReplacing(source, target);
            if (code == ERROR_SUCCESS)
                return HeldFileRetry::Attempt::Done;
            if (mayPass(code) && !madeWritable) {
                madeWritable = true;
                makeWritable(target);
            }
            *error = QStringLiteral("%1 could not replace %2: %3").arg(from, to, windowsError(code));
            return mayPass(code) ? HeldFileRetry::Attempt::Held : HeldFileRetry::Attempt::Failed;
        },
        why);
#else
    struct stat st{};
    if (::lstat(QFile::encodeName(from).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(why, QStringLiteral("%1 is not a file").arg(from));
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        if (error == EXDEV)
            return fail(why, QStringLiteral("%1 and %2 are on different volumes").arg(from, to));
        return fail(why, QStringLiteral("%1 could not replace %2: %3").arg(from, to, qt_error_string(error)));
    }
    return true;
#endif
}

bool removeFileUnderRoot(const QString &root, const QString &path, QString *why)
{
    if (!isSafeUnderRoot(root, path, why))
        return false;
    const QString spelt = QDir::fromNativeSeparators(path);
    const QString target = QDir::isRelativePath(spelt) ? QDir::fromNativeSeparators(root) + QLatin1Char('/') + spelt
                                                       : spelt;
#ifdef Q_OS_WIN
    const std::wstring native = win32Path(target);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        return fail(why, QStringLiteral("%1 cannot be examined: %2").arg(path, windowsError(error)));
    }
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder && !link)
        return fail(why, QStringLiteral("%1 is a folder").arg(path));
    // A junction or a link to a folder is a folder entry to Win32: RemoveDirectoryW takes the link
    // away and leaves its target, and its content, as they are.
    bool madeWritable = false;
    return HeldFileRetry::run(
        path, QStringLiteral("removed"),
        [&](QString *error) {
            if (folder ? RemoveDirectoryW(native.c_str()) : DeleteFileW(native.c_str()))
                return HeldFileRetry::Attempt::Done;
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                return HeldFileRetry::Attempt::Done;
            if (!folder && code == ERROR_ACCESS_DENIED && !madeWritable) {
                madeWritable = true;
                makeWritable(native);
            }
            *error = QStringLiteral("%1 could not be removed: %2").arg(path, windowsError(code));
            return mayPass(code) ? HeldFileRetry::Attempt::Held : HeldFileRetry::Attempt::Failed;
        },
        why);
#else
    const QByteArray native = QFile::encodeName(target);
    struct stat st{};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        return fail(why, QStringLiteral("%1 cannot be examined: %2").arg(path, qt_error_string(errno)));
    }
    if (S_ISDIR(st.st_mode))
        return fail(why, QStringLiteral("%1 is a folder").arg(path));
    // unlink(2) removes a symbolic link itself, never its target.
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return fail(why, QStringLiteral("%1 could not be removed: %2").arg(path, qt_error_string(errno)));
    return true;
#endif
}

bool removeFolderUnderRoot(const QString &root, const QString &path, QString *why)
{
    if (!isSafeUnderRoot(root, path, why))
        return false;
    const QString spelt = QDir::fromNativeSeparators(path);
    const QString target = QDir::isRelativePath(spelt) ? QDir::fromNativeSeparators(root) + QLatin1Char('/') + spelt
                                                       : spelt;
    // A link (or junction) in the folder's place, or any non-folder: the entry itself goes.
    if (isLinkOrReparsePoint(target) || !QFileInfo(target).isDir())
        return removeFileUnderRoot(root, target, why);
    QString first;
    const QDir folder(target);
    const QStringList names = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString entry = target + QLatin1Char('/') + name;
        QString reason;
        // Each entry is examined without following it: a linked folder inside is unlinked, never emptied.
        const bool removed = !isLinkOrReparsePoint(entry) && QFileInfo(entry).isDir()
            ? removeFolderUnderRoot(root, entry, &reason)
            : removeFileUnderRoot(root, entry, &reason);
        if (!removed && first.isEmpty())
            first = reason;
    }
    if (!first.isEmpty())
        return fail(why, first);
#ifdef Q_OS_WIN
    // A file deleted while a scanner still holds it stays in the folder until it is let go, so the
    // folder is "not empty" for that moment.
    const std::wstring native = win32Path(target);
    return HeldFileRetry::run(
        path, QStringLiteral("removed"),
        [&](QString *error) {
            if (RemoveDirectoryW(native.c_str()))
                return HeldFileRetry::Attempt::Done;
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND)
                return HeldFileRetry::Attempt::Done;
            *error = QStringLiteral("%1 could not be removed: %2").arg(path, windowsError(code));
            return mayPass(code) || code == ERROR_DIR_NOT_EMPTY ? HeldFileRetry::Attempt::Held
                                                                 : HeldFileRetry::Attempt::Failed;
        },
        why);
#else
    if (::rmdir(QFile::encodeName(target).constData()) != 0 && errno != ENOENT)
        return fail(why, QStringLiteral("%1 could not be removed: %2").arg(path, qt_error_string(errno)));
#endif
    return true;
}
