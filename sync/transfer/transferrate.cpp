// Speed is an exponential average of the counter's own steps, taken over spans of at least a
// second: the worker reports every 100 ms and finished files arrive in bursts, so single steps
// would make the figure jump. A counter that goes back (a fallback that fetches files whole after a
// failed delta) restarts the average instead of showing a negative speed.
#include "sync/transfer/transferrate.h"

#include <cmath>

namespace {
const QString Unknown = QStringLiteral("\u2014");
}

void TransferRate::add(qint64 ms, quint64 done, quint64 total)
{
    m_total = total;
    if (!m_started || done < m_sampleDone || ms < m_sampleMs) {
        if (m_started)
            m_rate = -1;
        m_started = true;
        m_done = done;
        m_sampleMs = ms;
        m_sampleDone = done;
        return;
    }
    m_done = done;
    const qint64 span = ms - m_sampleMs;
    if (span < MinimumSpanMs)
        return;
    const double sample = double(done - m_sampleDone) * 1000.0 / double(span);
    if (m_rate < 0) {
        m_rate = sample;
    } else {
        const double weight = 1.0 - std::exp(-double(span) / SmoothingMs);
        m_rate += weight * (sample - m_rate);
    }
    m_sampleMs = ms;
    m_sampleDone = done;
}

void TransferRate::stall(qint64 ms)
{
    m_rate = -1;
    m_sampleMs = ms;
    m_sampleDone = m_done;
}

void TransferRate::reset()
{
    *this = TransferRate();
}

double TransferRate::bytesPerSecond() const
{
    return m_rate;
}

double TransferRate::secondsLeft() const
{
    if (m_total > 0 && m_done >= m_total)
        return 0;
    if (m_rate <= 0)
        return -1;
    return double(m_total - m_done) / m_rate;
}

QString TransferRate::summary() const
{
    return QStringLiteral("%1 of %2 \u00b7 %3 \u00b7 %4 left")
        .arg(bytesText(m_done), bytesText(m_total), speedText(bytesPerSecond()), durationText(secondsLeft()));
}

QString TransferRate::bytesText(quint64 bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString TransferRate::speedText(double bytesPerSecond)
{
    if (bytesPerSecond < 0)
        return Unknown;
    return bytesText(quint64(std::llround(bytesPerSecond))) + QStringLiteral("/s");
}

QString TransferRate::durationText(double seconds)
{
    // Past four days the figure says nothing useful.
    if (seconds < 0 || seconds > 345600)
        return Unknown;
    const qint64 s = qint64(std::ceil(seconds));
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}
