// The SDK's default retry policy: transient failures only, exponential back-off, bounded attempts.
#pragma once

#include "aws/awserror.h"

#include <functional>

namespace Aws::Client {

class RetryStrategy
{
public:
    explicit RetryStrategy(int maxRetries, long scaleFactorMs = 25);

    bool shouldRetry(const AWSError &error, int attemptedRetries) const;
    // 25 ms, 50 ms, 100 ms, ... before retry number attemptedRetries + 1.
    long delayBeforeNextRetryMs(int attemptedRetries) const;
    // Waits the delay in short slices; false when cancelCheck asked to stop meanwhile.
    static bool waitUnlessCancelled(long delayMs, const std::function<bool()> &cancelCheck);

private:
    int m_maxRetries;
    long m_scaleFactorMs;
};

} // namespace Aws::Client
