// Files only their owner may read: the settings, the logs and the analytics store hold a player's
// account name, remembered sign-in and usage history.
#pragma once

#include <QString>

namespace OwnerFiles {

// Files become 0600 and folders 0700 on Linux; on Windows the object gets a protected DACL (nothing
// inherited from its folder) with one entry: full control for the current user, handed on to what a
// folder holds. False when the change failed.
bool restrict(const QString &path);
// True when only the owner can read path: no group or other bits (Linux); a DACL that allows the
// current user and whose every other entry, explicit or inherited, allows only the system's own
// account (Windows).
bool isOwnerOnly(const QString &path);
// Creates the file empty and owner-only when it does not exist yet (so a later QSaveFile or
// QSettings write, which keeps an existing file's permissions, never widens them); restricts it
// when it does.
bool prepareFile(const QString &path);
// Creates the folder (and missing parents) and makes the folder itself owner-only.
bool prepareFolder(const QString &path);

} // namespace OwnerFiles
