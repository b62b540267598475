// Checks made before every write or delete inside a client folder, so that a link planted in the
// folder (by an unpacked archive, another program or another user) cannot turn an update into a
// write or a delete somewhere else, and a file name from a manifest cannot climb out with "..".
//
// The checks look at the folder as it is when they run; they guard against links already in
// place, not against a program that swaps a folder for a link while the launcher writes (the run
// holds the folder lock, and such a program could as well change the files themselves).
#pragma once

#include <QString>

// True when path is a symbolic link, or on Windows any reparse point (junction, mount point,
// symbolic link, and also cloud placeholders or deduplicated files, which are refused too because
// the launcher cannot tell what a third-party reparse point redirects to). A final link is not
// followed. False when nothing is there.
bool isLinkOrReparsePoint(const QString &path);

// True when path lies strictly inside root and every existing component below root is a real
// folder, no link or reparse point at any level. The last component is examined only when it is
// a real folder: a file or a link there is fine, since replacing it (rename) or deleting it acts
// on the entry itself; never open a final link for writing in place. Components that do not
// exist yet are fine (they will be created, see makeFoldersUnderRoot).
//
// root itself may be reached through links (a player's Games folder on a linked drive) and must
// exist; path may be spelt under root as given, under its canonical form, or relative to root.
// A ".." component below the root is refused even when it would stay inside, because the system
// resolves ".." after following links while a textual clean-up does not. On Windows names that
// Win32 would silently change or treat as a device or a stream (trailing dot or space, "CON",
// "NUL", "COM1", a ':') are refused as well. why, when given, receives the reason for a refusal.
bool isSafeUnderRoot(const QString &root, const QString &path, QString *why = nullptr);

// Creates the missing folders of root/relativeFolder one level at a time, checking every level
// that exists or that another program created meanwhile, so a planted link cannot redirect the
// creation (QDir::mkpath follows links). An empty relativeFolder names root, which must exist.
bool makeFoldersUnderRoot(const QString &root, const QString &relativeFolder, QString *why = nullptr);
