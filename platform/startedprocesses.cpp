/*
 * Keeps one open system handle per started program in a list guarded by a mutex. add opens the
 * handle and stores it; anyRunning polls the handles without waiting, then closes and drops those
 * whose process has ended. Small helpers hide whether a handle is a Windows HANDLE or a pidfd.
 */
#include "platform/startedprocesses.h"

#include <QMutex>
#include <QMutexLocker>

#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
using Handle = HANDLE;
Handle openProcess(qint64 pid)
{
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
}
bool valid(Handle handle)
{
    return handle != nullptr;
}
bool ended(Handle handle)
{
    return WaitForSingleObject(handle, 0) != WAIT_TIMEOUT;
}
void release(Handle handle)
{
    CloseHandle(handle);
}
#else
using Handle = int;
Handle openProcess(qint64 pid)
{
    // The id is used only here; afterwards the descriptor stands for the process.
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
bool valid(Handle handle)
{
    return handle >= 0;
}
bool ended(Handle handle)
{
    // A process's descriptor becomes readable when the process ends.
    pollfd entry{handle, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}
void release(Handle handle)
{
    ::close(handle);
}
#endif

QMutex mutex;
std::vector<Handle> &handles()
{
    static std::vector<Handle> all;
    return all;
}

} // namespace

namespace StartedProcesses {

void add(qint64 pid)
{
    const Handle handle = openProcess(pid);
    if (!valid(handle))
        return;
    const QMutexLocker lock(&mutex);
    handles().push_back(handle);
}

bool anyRunning()
{
    const QMutexLocker lock(&mutex);
    auto &all = handles();
    bool running = false;
    // Does not stop at the first running process, so one pass also releases every ended one.
    for (auto it = all.begin(); it != all.end();) {
        if (ended(*it)) {
            release(*it);
            it = all.erase(it);
        } else {
            running = true;
            ++it;
        }
    }
    return running;
}

} // namespace StartedProcesses
