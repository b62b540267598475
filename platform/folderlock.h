// An exclusive lock on a folder, held through a lock file in it, so that two launchers (or a
// launcher and the command-line tool) never update the same client at once.
#pragma once

#include <QString>

#include <functional>

// The lock belongs to an open file, not to a process id written into a file: the system drops it
// when the holder exits in any way, including SIGKILL or a crash, so no stale lock is ever left
// to guess about. Linux: flock(2) on a file opened with O_CLOEXEC; Windows: LockFileEx on a handle
// that is not inheritable. Neither reaches a started game client, so a client still running after
// the launcher quit does not keep the folder locked. Two FolderLock objects exclude each other
// even inside one process.
//
// The lock file is left in place on unlock: deleting it would let a waiter lock the deleted file
// while a third party creates and locks a new one under the same name. Callers that clean a folder
// must skip it. Not for use from several threads at once.
class FolderLock
{
public:
    FolderLock() = default;
    ~FolderLock();

    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Creates the lock file when missing (owner-only on Linux) and takes the lock if no one holds
    // it. Refuses a lock file that is a link. Asking again for the file already held succeeds;
    // asking for another one while holding a lock fails.
    bool tryLock(const QString &lockFile, QString *why = nullptr);
    // Tries every ~100 ms until the lock is taken, timeoutMs passed (negative: no limit) or
    // cancelled (may be empty) returns true. Gives up at once when the lock file cannot be opened.
    bool lock(const QString &lockFile, int timeoutMs, const std::function<bool()> &cancelled,
              QString *why = nullptr);
    void unlock();
    bool isLocked() const;
    QString lockFile() const { return m_lockFile; }

private:
    enum class Attempt { Locked, Busy, Failed };
    Attempt attempt(const QString &lockFile, QString *why);

#ifdef Q_OS_WIN
    void *m_handle = nullptr; // a HANDLE while locked
#else
    int m_fd = -1;
#endif
    QString m_lockFile;
};
