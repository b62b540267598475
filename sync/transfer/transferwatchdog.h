// Tells a silent server from a slow transfer: fed by every request of a run (start, reply bytes,
// end) and polled while requests wait, it reports once when no reply byte has arrived for the
// limit while requests were going, and once more when bytes flow again.
#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

class TransferWatchdog
{
public:
    using Clock = std::function<qint64()>; // milliseconds, never going back

    // `changed(true)` when the server has been silent for `limit`, `changed(false)` when it answers
    // again (or on reset()); called on the thread that noticed, never twice in a row with one value.
    explicit TransferWatchdog(std::chrono::milliseconds limit, std::function<void(bool)> changed,
                              Clock clock = {});

    TransferWatchdog(const TransferWatchdog &) = delete;
    TransferWatchdog &operator=(const TransferWatchdog &) = delete;

    void requestStarted();
    void answered();
    void requestEnded();
    // Called often while a request waits (the transfer's cancel check); decides whether to report.
    void poll();
    // The run is over: a reported silence is withdrawn and everything starts afresh.
    void reset();

    bool isWaiting() const { return m_waiting.load(); }

private:
    qint64 now() const;

    const qint64 m_limitMs;
    const std::function<void(bool)> m_changed;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    int m_inFlight = 0;
    // When the current stretch of requests began, and when the last request of the previous one ended.
    qint64 m_stretchStartMs = 0;
    qint64 m_lastEndedMs = 0;
    bool m_started = false;
    // Written on every reply chunk, so kept outside the lock.
    std::atomic<qint64> m_lastAnswerMs{0};
    std::atomic<bool> m_waiting{false};
};
