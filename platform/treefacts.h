// The facts of every entry below a folder in one walk: on Linux each folder is read once and each
// entry examined relative to it (fstatat on the open folder), instead of a full path lookup per
// file. The walk never follows a link; on Windows it also passes over every reparse point.
#pragma once

#include "platform/filefacts.h"

#include <QHash>
#include <QString>

#include <functional>

namespace TreeFacts {

// Relative "/"-separated keys of every regular file below root with its facts (as fileFacts gives
// them). Hidden entries are passed over as QDir does without QDir::Hidden; skip(name) true: the
// entry (file or folder) is passed over too.
// expected: about how many files there are (a manifest's count), so the table is made once.
QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected = 0);

} // namespace TreeFacts
