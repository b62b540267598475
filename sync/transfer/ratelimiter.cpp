// Transfers borrow ahead: the bucket may go negative, and the borrower sleeps the debt off, so a
// large write never waits for a bucket bigger than its burst.
#include "sync/transfer/ratelimiter.h"

#include <algorithm>
#include <thread>

RateLimiter::RateLimiter(qint64 bytesPerSecond)
    : m_rate(std::max<qint64>(0, bytesPerSecond)),
      m_burst(std::max<qint64>(16 * 1024, m_rate / 20)),
      m_tokens(double(m_burst)),
      m_last(Clock::now())
{
}

void RateLimiter::consume(qint64 bytes, const std::function<bool()> &stopped)
{
    if (m_rate <= 0 || bytes <= 0)
        return;
    double waitSeconds = 0;
    {
        std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - m_last).count();
        m_last = now;
        m_tokens = std::min(double(m_burst), m_tokens + elapsed * double(m_rate));
        m_tokens -= double(bytes);
        if (m_tokens < 0)
            waitSeconds = -m_tokens / double(m_rate);
    }
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
    while (Clock::now() < until) {
        if (stopped && stopped())
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
}
