// One-line terminal progress bar on standard error: share done, bytes done of the total, speed,
// time left, and what the run is waiting for.
#pragma once

#include "sync/transfer/transferrate.h"

#include <QElapsedTimer>
#include <QString>

class ProgressBar
{
public:
    explicit ProgressBar(bool enabled);

    // The worker's progress counters, as the play window gets them.
    void update(quint64 done, quint64 total);
    // A note such as "no connection, retrying"; empty removes it.
    void note(const QString &text);
    // The server has been silent for a while (shown when no other note is).
    void setWaiting(bool waiting);
    void finish();

    // The line as drawn, without the terminal's control codes.
    QString line() const;

private:
    void draw();

    bool m_enabled;
    bool m_drawn = false;
    bool m_waiting = false;
    QString m_note;
    QElapsedTimer m_clock;
    qint64 m_lastDrawMs = -1;
    TransferRate m_rate;
};
