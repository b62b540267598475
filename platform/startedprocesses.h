// The programs this launcher started and whether any of them still runs: the game client keeps its
// files open and mapped while it runs, so nothing may repair or update them then. Each start is held
// by a handle on the process itself (a pidfd on Linux, a process handle on Windows), so a process id
// reused by the system after the client ended is never taken for it.
#pragma once

#include <QtGlobal>

namespace StartedProcesses {

// Remembers a started process by its id; an id that can no longer be opened is not remembered.
void add(qint64 pid);

// True while a remembered process has not ended. Ended ones are forgotten.
bool anyRunning();

} // namespace StartedProcesses
