// The one walk over a local folder: regular files only, never through a link, with the one rule
// of what is not part of the installed content.
#pragma once

#include "platform/filefacts.h"
#include "platform/treefacts.h"
#include "sync/manifest/manifest.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>

namespace LocalTree {

using Manifest::LockFileName;
using Manifest::UpdateListName;

// Saved games, the "production" folder, and the files a run keeps for itself (its lock, its
// temporary and partial files) are never compared, fetched over or removed.
bool isSkipped(QStringView name);

// Relative "/"-separated keys of every regular file below root, in key order. Links (and on
// Windows every reparse point), to folders and files alike, are listed themselves and never
// entered.
QStringList walk(const QString &root);
// The regular files and links of the same walk (a link not a plain file in its facts) with each
// entry's facts as fileFacts would give them (one
// folder read and one look per entry, no path lookup per file), in key order, without a text per
// file. expected: about how many files there are (a manifest's count). workingFilesSeen, when
// given, is set when the walk passed over a working file (see workingFiles).
TreeFacts::Listing list(const QString &root, qsizetype expected = 0, std::atomic<bool> *workingFilesSeen = nullptr);

// The files a transfer keeps beside its target until it is put in place (partial files, their
// journals, temporary files): a stopped or failed run leaves them for the next one. Relative keys,
// in key order, of every such file below root, found as the walk finds files (never through a
// link, never below a name the launcher leaves alone).
bool isWorkingFile(QStringView name);
QStringList workingFiles(const QString &root);

} // namespace LocalTree
