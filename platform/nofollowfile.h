// Opening a file for writing without following a link at its name: a link planted where the
// launcher keeps a journal, a partial file or a manifest copy must not carry the write to a file
// outside the folder. Linux: O_NOFOLLOW. Windows: FILE_FLAG_OPEN_REPARSE_POINT, and a reparse
// point found at the name is refused rather than written. A hard link is no link to O_NOFOLLOW:
// a name that is one of several names of a file (or, on Linux, a file of another user) is removed,
// the name only, and the file created afresh, so a write in place never reaches a file elsewhere.
#pragma once

#include <QFile>
#include <QString>

enum class NoFollowMode {
    Truncate,      // create or empty
    Append,        // create or keep, writes go to the end
    CreateNew,     // fail when anything is there already (a fresh temporary file)
};

// Opens `file` on path for writing (QIODevice::WriteOnly, plus Append for Append); false with the
// reason when the name is a link, a reparse point or a folder, or the file cannot be opened. The
// file owns the descriptor and closes it.
bool openWithoutFollowing(QFile &file, const QString &path, NoFollowMode mode, QString *why = nullptr);

#ifndef Q_OS_WIN
// The descriptor of a file to write in place: open(2) with `flags` (O_RDWR or O_WRONLY, O_APPEND,
// O_EXCL as wanted; never O_TRUNC, which would cut a file before it is looked at) plus O_CREAT,
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC. A regular file of this user with one name is kept; a
// hard-linked one or another user's is replaced by a fresh file; a link, a folder or anything
// else that is not a regular file is refused. -1 with the reason.
struct stat;
// facts, when given, receive what the open file was found to be.
int openInPlace(const QString &path, int flags, QString *why = nullptr, struct stat *facts = nullptr);
#endif
