// Symbolic links for the tests that plant them. Linux: symlink(2) through QFile::link. Windows:
// CreateSymbolicLinkW (QFile::link would make a shell shortcut, an ordinary file); where the system
// cannot make one (no privilege and no developer mode, or Wine 8, which has no reparse points)
// linksAvailable() is false and the tests that need links skip with that reason.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

inline bool makeLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    const std::wstring from(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(link).utf16()));
    const std::wstring to(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()));
    DWORD flags = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (QFileInfo(target).isDir())
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(from.c_str(), to.c_str(), flags))
        return false;
    const DWORD attributes = GetFileAttributesW(from.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return QFile::link(target, link);
#endif
}

inline bool linksAvailable()
{
    static const bool available = [] {
        QTemporaryDir dir;
        return dir.isValid() && makeLink(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("link")));
    }();
    return available;
}

#define ZENTROVA_NEED_LINKS()                                                                             \
    do {                                                                                                  \
        if (!linksAvailable())                                                                            \
            QSKIP("this system cannot create symbolic links (Wine 8 has no reparse points)");              \
    } while (false)
