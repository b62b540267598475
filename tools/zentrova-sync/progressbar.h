// One-line terminal progress bar on standard error: share done, content bytes, speed, time left.
#pragma once

#include <QElapsedTimer>
#include <QString>

class ProgressBar
{
public:
    explicit ProgressBar(bool enabled);

    // The worker's progress counters: during a download run `total` is twice the manifest's byte
    // sum (the manifest is read twice), so half of each is the content the run accounts for.
    void update(quint64 done, quint64 total);
    void note(const QString &text);
    void finish();

private:
    void draw();

    bool m_enabled;
    bool m_drawn = false;
    quint64 m_done = 0;
    quint64 m_total = 0;
    QString m_note;
    QElapsedTimer m_clock;
    qint64 m_lastDrawMs = -1;
    // Smoothed rate in bytes per second, from the counter's own steps.
    double m_rate = 0;
    qint64 m_rateMs = 0;
    quint64 m_rateDone = 0;
};
