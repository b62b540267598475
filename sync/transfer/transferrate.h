// The figures a player reads under a download: bytes done of the total, the current speed and the
// time left. Pure arithmetic over the run's progress counters and the times they arrived at, so
// the play window and zentrova-sync show the same numbers.
#pragma once

#include <QString>
#include <QtGlobal>

class TransferRate
{
public:
    // Progress `done` of `total` bytes seen at `ms` (a clock that never goes back).
    void add(qint64 ms, quint64 done, quint64 total);
    // The server went silent: speed and time left are unknown until bytes move again.
    void stall(qint64 ms);
    void reset();

    quint64 done() const { return m_done; }
    quint64 total() const { return m_total; }
    // Smoothed bytes per second; negative while unknown.
    double bytesPerSecond() const;
    // Seconds until done at the smoothed speed; negative while unknown.
    double secondsLeft() const;

    // "312.4 MiB of 1.2 GiB · 24.1 MiB/s · 0:45 left", with "—" for what is not known yet.
    QString summary() const;

    static QString bytesText(quint64 bytes);   // "0 B", "512 B", "1.5 KiB", "312.4 MiB"
    static QString speedText(double bytesPerSecond);   // "24.1 MiB/s" or "—"
    static QString durationText(double seconds);       // "0:45", "12:03", "1:02:03" or "—"

    // A speed needs at least this much time between samples before it is believed.
    static constexpr qint64 MinimumSpanMs = 1000;
    // How fast the smoothed speed follows a change (time constant of the exponential average).
    static constexpr double SmoothingMs = 3000.0;

private:
    bool m_started = false;
    quint64 m_done = 0;
    quint64 m_total = 0;
    // The last sample the speed was taken from.
    qint64 m_sampleMs = 0;
    quint64 m_sampleDone = 0;
    double m_rate = -1;
};
