// A request that ends and is retried at once does not restart the silence: a server that
// accepts and never answers makes each attempt time out after a few seconds, and the player must
// still hear about it after the limit. Only a pause without requests as long as the limit (the run
// hashing files between steps) starts a fresh stretch.
#include "sync/transfer/transferwatchdog.h"

#include <algorithm>

TransferWatchdog::TransferWatchdog(std::chrono::milliseconds limit, std::function<void(bool)> changed, Clock clock)
    : m_limitMs(qint64(limit.count())), m_changed(std::move(changed)), m_clock(std::move(clock))
{
}

qint64 TransferWatchdog::now() const
{
    if (m_clock)
        return m_clock();
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void TransferWatchdog::requestStarted()
{
    const qint64 at = now();
    std::lock_guard lock(m_mutex);
    if (m_inFlight++ == 0 && (!m_started || at - m_lastEndedMs >= m_limitMs)) {
        m_started = true;
        m_stretchStartMs = at;
    }
}

void TransferWatchdog::answered()
{
    m_lastAnswerMs.store(now(), std::memory_order_relaxed);
    if (!m_waiting.load())
        return;
    std::lock_guard lock(m_mutex);
    if (m_waiting.load()) {
        m_waiting.store(false);
        if (m_changed)
            m_changed(false);
    }
}

void TransferWatchdog::requestEnded()
{
    const qint64 at = now();
    std::lock_guard lock(m_mutex);
    if (m_inFlight > 0 && --m_inFlight == 0)
        m_lastEndedMs = at;
}

void TransferWatchdog::poll()
{
    const qint64 at = now();
    std::lock_guard lock(m_mutex);
    if (m_inFlight == 0 || m_waiting.load())
        return;
    const qint64 silentSince = std::max(m_stretchStartMs, m_lastAnswerMs.load(std::memory_order_relaxed));
    if (at - silentSince >= m_limitMs) {
        m_waiting.store(true);
        if (m_changed)
            m_changed(true);
    }
}

void TransferWatchdog::reset()
{
    std::lock_guard lock(m_mutex);
    m_inFlight = 0;
    m_started = false;
    if (m_waiting.load()) {
        m_waiting.store(false);
        if (m_changed)
            m_changed(false);
    }
}
