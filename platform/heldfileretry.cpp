/*
 * Repeats a file step while its callback reports the file as held, until it succeeds, fails for
 * another reason or patience runs out. The pause schedule is a separate function of the retry
 * number. Time and sleeping go through a clock whose functions may each be empty, in which case
 * the real ones are used.
 */
#include "platform/heldfileretry.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

int HeldFileRetry::pauseBeforeMs(int retry)
{
    // Ten tries at once (a yield each), then 5, 10, 20, 40, 80 and 100 ms from there on.
    if (retry <= 10)
        return 0;
    // Retry 11 gives 5 << 0 = 5 and retry 15 gives 80; from 16 on the shift stays at 5, and 160 is
    // cut to 100.
    return std::min(100, 5 << std::min(5, retry - 11));
}

bool HeldFileRetry::run(const QString &file, const QString &step, const std::function<Attempt(QString *error)> &attempt,
                        QString *why, qint64 patienceMs, const Clock &clock)
{
    QElapsedTimer timer;
    timer.start();
    const auto now = [&] { return clock.nowMs ? clock.nowMs() : timer.elapsed(); };
    const auto sleep = [&](int ms) {
        if (clock.sleepMs)
            clock.sleepMs(ms);
        else if (ms > 0)
            QThread::msleep(ulong(ms));
        else
            QThread::yieldCurrentThread();
    };
    const qint64 started = now();
    QString error;
    for (int retry = 0;; ++retry) {
        if (retry > 0)
            sleep(pauseBeforeMs(retry));
        // Keeps a message from an earlier try out of the final text.
        error.clear();
        switch (attempt(&error)) {
        case Attempt::Done:
            return true;
        case Attempt::Failed:
            if (why)
                *why = error;
            return false;
        case Attempt::Held:
            break;
        }
        // Checked after the attempt, so even zero patience allows one try.
        if (now() - started >= patienceMs)
            break;
    }
    if (why) {
        *why = QStringLiteral("%1 could not be %2: another program is holding it (often a virus scanner "
                              "checking a new file); close that program or try again (%3)")
                   .arg(file, step, error);
    }
    return false;
}
