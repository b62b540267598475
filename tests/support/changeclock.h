// Waits until the file system stamps change times later than a recorded one. Times come from a
// coarse kernel clock (a few milliseconds a tick), so two changes within one tick carry the same
// change time; a test that changes a file again waits for the tick instead of hoping for it.
#pragma once

#include "platform/filefacts.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

// Writes to probeFile (created if needed; keep it out of folders under test) until its change time
// is later than changedNs. False only when the clock did not move within ten seconds.
inline bool waitForChangeClockPast(const QString &probeFile, qint64 changedNs)
{
    QFile probe(probeFile);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (probe.write("x", 1) != 1)
            return false;
        if (fileFacts(probeFile).changedNs > changedNs)
            return true;
        QThread::msleep(1);
    }
    return false;
}
