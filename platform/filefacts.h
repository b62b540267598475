// What the file system says about a file without reading it: enough to tell that it is no longer
// the file whose digest was taken.
#pragma once

#include <QString>
#include <QtGlobal>

struct FileFacts
{
    bool valid = false;         // the path named something (a file, a folder, a link)
    bool isRegularFile = false; // a plain file: not a folder, link, reparse point or device
    qint64 size = 0;
    qint64 modifiedNs = 0; // last content write, nanoseconds since 1970 (UTC)
    qint64 changedNs = 0;  // last change of content or attributes, nanoseconds since 1970 (UTC)
    quint64 fileId = 0;    // inode number / NTFS file index
    quint64 volumeId = 0;  // device number / volume serial number

    bool operator==(const FileFacts &) const = default;
};

// The facts of path itself: a final symbolic link is described, not followed. Invalid when nothing
// is there or it cannot be examined.
//
// The change time is what makes the facts trustworthy as a cache key. A program (or a player) can
// put size and modification time back after changing a file (touch -r, SetFileTime), but not the
// change time: Linux sets st_ctime from the clock on every write or attribute change and offers no
// call to set it, and NTFS moves ChangeTime on every content or attribute change while SetFileTime
// cannot reach it. A file swapped for another one shows a new inode / file index. On file systems
// without a change time (FAT, exFAT) Windows reports ChangeTime as 0 and only size and
// modification time are left.
FileFacts fileFacts(const QString &path);

#ifdef Q_OS_WIN
struct _FILE_ID_BOTH_DIR_INFO;
// The facts a folder query's entry gives (FileIdBothDirectoryInfo), for walks that already hold
// one; volumeSerial: the folder's volume serial number.
FileFacts fileFactsOf(const _FILE_ID_BOTH_DIR_INFO &entry, unsigned long volumeSerial);
#else
struct stat;
// The facts an lstat/fstatat result gives, for walks that already hold one.
FileFacts fileFactsOf(const struct stat &st);
#endif
