// Putting a finished file in place of an old one, and taking a file away, without a moment in
// which a half-written file or no file at all sits under the final name.
#pragma once

#include <QString>

// Gives the file `from` the name `to` in one step, replacing whatever file is there; both must be
// on the same volume (write the temporary file next to the target). Linux: rename(2), atomic: a
// reader sees the old or the new file, never neither. Windows: a rename of the source by handle
// with POSIX semantics and replace-if-exists (Windows 10 1607 and later on NTFS), which, like
// rename(2), takes the name from a target that readers hold open with FILE_SHARE_DELETE; where the
// system or volume lacks it, MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH,
// which needs the target closed. Either is retried for about 2 s (HeldFileRetry: at once at first,
// to slip between readers that open it without FILE_SHARE_DELETE, then backing off) while a reader,
// virus scanner or indexer holds the target, and with a read-only target made writable first; the
// give-up names the file and says another program holds it. A target the game still has open (a running
// executable, a loaded library) cannot be replaced on Windows; the call then fails and the caller
// reports it. The caller checks the target with isSafeUnderRoot first: a final link at `to` is
// replaced itself, never followed.
bool replaceFileAtomically(const QString &from, const QString &to, QString *why = nullptr);

// Removes the file at path (absolute, or relative to root) after isSafeUnderRoot(root, path)
// agreed. Never removes a folder; a link (on Windows also a junction) is removed itself and its
// target is left alone. Nothing there already counts as success. On Windows a read-only file is
// made writable first, since the launcher owns everything in the client folder, and a file another
// program holds for a moment is retried as the replace is (HeldFileRetry).
bool removeFileUnderRoot(const QString &root, const QString &path, QString *why = nullptr);

// Removes the folder at path (absolute, or relative to root) and everything in it after
// isSafeUnderRoot(root, path) agreed, without following any link: a link or junction in the
// folder's place, or anywhere inside it, is removed itself and what it points to is left alone.
// Nothing there counts as success; false with the first entry that could not be removed.
bool removeFolderUnderRoot(const QString &root, const QString &path, QString *why = nullptr);
