// One-line terminal progress bar on standard error: share done, content bytes, speed, time left.
#include "tools/zentrova-sync/progressbar.h"

#include <algorithm>
#include <cstdio>

namespace {

QString bytesText(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return QString::number(bytes, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString durationText(double seconds)
{
    if (seconds < 0 || seconds > 360000)
        return QStringLiteral("--:--");
    const qint64 s = qint64(seconds + 0.5);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

ProgressBar::ProgressBar(bool enabled) : m_enabled(enabled)
{
    m_clock.start();
}

void ProgressBar::update(quint64 done, quint64 total)
{
    m_done = std::min(done, total);
    m_total = total;
    const qint64 now = m_clock.elapsed();
    const qint64 span = now - m_rateMs;
    if (span >= 500) {
        const double rate = double(m_done - std::min(m_done, m_rateDone)) / 2.0 * 1000.0 / double(span);
        m_rate = m_rate == 0 ? rate : 0.7 * m_rate + 0.3 * rate;
        m_rateMs = now;
        m_rateDone = m_done;
    }
    if (m_lastDrawMs < 0 || now - m_lastDrawMs >= 200 || m_done == m_total)
        draw();
}

void ProgressBar::note(const QString &text)
{
    m_note = text;
    draw();
}

void ProgressBar::draw()
{
    if (!m_enabled)
        return;
    m_lastDrawMs = m_clock.elapsed();
    constexpr int Width = 30;
    const double share = m_total == 0 ? 0.0 : double(m_done) / double(m_total);
    const int filled = std::clamp(int(share * Width), 0, Width);
    const QString bar = QString(filled, QLatin1Char('#')) + QString(Width - filled, QLatin1Char('-'));
    const double left = m_rate > 0 ? double(m_total - m_done) / 2.0 / m_rate : -1;
    QString line = QStringLiteral("[%1] %2% %3 / %4  %5/s  left %6")
                       .arg(bar)
                       .arg(share * 100.0, 5, 'f', 1)
                       .arg(bytesText(double(m_done) / 2.0), bytesText(double(m_total) / 2.0), bytesText(m_rate),
                            durationText(left));
    if (!m_note.isEmpty())
        line += QStringLiteral("  (") + m_note + QLatin1Char(')');
    std::fprintf(stderr, "\r%s\033[K", qPrintable(line));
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
