#include "aws/retrystrategy.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

namespace Aws::Client {

RetryStrategy::RetryStrategy(int maxRetries, long scaleFactorMs)
    : m_maxRetries(std::max(0, maxRetries)), m_scaleFactorMs(scaleFactorMs)
{
}

bool RetryStrategy::shouldRetry(const AWSError &error, int attemptedRetries) const
{
    return attemptedRetries < m_maxRetries && error.ShouldRetry();
}

long RetryStrategy::delayBeforeNextRetryMs(int attemptedRetries) const
{
    // Capped so that a configuration with many retries cannot overflow or stall for minutes.
    return m_scaleFactorMs << std::clamp(attemptedRetries, 0, 10);
}

bool RetryStrategy::waitUnlessCancelled(long delayMs, const std::function<bool()> &cancelCheck)
{
    QDeadlineTimer deadline(delayMs);
    while (!deadline.hasExpired()) {
        if (cancelCheck && cancelCheck())
            return false;
        // Back-off is a deliberate pause on the caller's own thread; slices keep a stop prompt.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(deadline.remainingTime(), 10)));
    }
    return !(cancelCheck && cancelCheck());
}

} // namespace Aws::Client
