// One bandwidth limit shared by every transfer of a run (a token bucket).
#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <mutex>

class RateLimiter
{
public:
    // bytesPerSecond <= 0: no limit.
    explicit RateLimiter(qint64 bytesPerSecond = 0);

    qint64 rate() const { return m_rate; }
    // Takes `bytes` from the bucket, sleeping (in short slices, ending early when `stopped` says
    // so) until the rate allows them. Callable from any thread.
    void consume(qint64 bytes, const std::function<bool()> &stopped);

private:
    using Clock = std::chrono::steady_clock;
    qint64 m_rate;
    qint64 m_burst;
    std::mutex m_mutex;
    double m_tokens = 0;
    Clock::time_point m_last;
};
