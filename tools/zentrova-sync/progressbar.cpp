// One-line terminal progress bar on standard error: share done, bytes done of the total, speed,
// time left, and what the run is waiting for. The figures are TransferRate's, as in the play window.
#include "tools/zentrova-sync/progressbar.h"

#include <algorithm>
#include <cstdio>

// Draws a progress line over itself on standard error. Progress, notes and the waiting flag are
// stored as they arrive and line() builds the text from them; one clock serves both the rate
// samples and the drawing interval. finish() closes the line and comes last.
ProgressBar::ProgressBar(bool enabled) : m_enabled(enabled)
{
    m_clock.start();
}

void ProgressBar::update(quint64 done, quint64 total)
{
    m_rate.add(m_clock.elapsed(), std::min(done, total), total);
    const qint64 now = m_clock.elapsed();
    // Progress is drawn at most every 200 ms, except for the first call and a completed total, so
    // the final figure is not skipped.
    if (m_lastDrawMs < 0 || now - m_lastDrawMs >= 200 || done >= total)
        draw();
}

void ProgressBar::note(const QString &text)
{
    m_note = text;
    draw();
}

void ProgressBar::setWaiting(bool waiting)
{
    m_waiting = waiting;
    if (waiting)
        m_rate.stall(m_clock.elapsed());
    draw();
}

QString ProgressBar::line() const
{
    constexpr int Width = 30;
    const quint64 total = m_rate.total();
    const double share = total == 0 ? 0.0 : double(m_rate.done()) / double(total);
    // A share of 0.5 fills 15 of 30 cells.
    const int filled = std::clamp(int(share * Width), 0, Width);
    const QString bar = QString(filled, QLatin1Char('#')) + QString(Width - filled, QLatin1Char('-'));
    QString text = QStringLiteral("[%1] %2% %3").arg(bar).arg(share * 100.0, 5, 'f', 1).arg(m_rate.summary());
    const QString note = !m_note.isEmpty() ? m_note : (m_waiting ? QStringLiteral("waiting for the server") : QString());
    if (!note.isEmpty())
        text += QStringLiteral("  (") + note + QLatin1Char(')');
    return text;
}

void ProgressBar::draw()
{
    if (!m_enabled)
        return;
    m_lastDrawMs = m_clock.elapsed();
    // Returns to the line's start and erases leftovers of a longer text.
    std::fprintf(stderr, "\r%s\033[K", line().toUtf8().constData());
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::finish()
{
    if (m_enabled && m_drawn) {
        draw();
        std::fprintf(stderr, "\n");
    }
}
