// Opening a file for writing without following a link at its name: a link planted where the
// launcher keeps a journal, a partial file or a manifest copy must not carry the write to a file
// outside the folder. Linux: O_NOFOLLOW. Windows: FILE_FLAG_OPEN_REPARSE_POINT, and a reparse
// point found at the name is refused rather than written.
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
