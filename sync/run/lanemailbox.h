// Between a transfer's lanes and the run that waits for them: lanes post events and count themselves
// off as they end, however they end; the run takes what was posted. An event that can wait (a
// finished file, when a run of many small files finishes thousands a second) does not wake the run,
// which takes it at its next round, at most an interval later; anything else wakes it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

template <typename Event>
class LaneMailbox
{
public:
    // Before the lanes start: what an earlier call left goes, and `lanes` lanes are counted in.
    void open(int lanes)
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_woken = false;
        m_activeLanes = lanes;
    }

    void post(Event event, bool wake = true)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
            m_woken = m_woken || wake;
        }
        if (wake)
            m_ready.notify_all();
    }

    // A lane that ends, or was never started.
    void countOff()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_activeLanes;
        }
        m_ready.notify_all();
    }

    // Counts a lane off when it goes out of scope: put first in a lane's body.
    struct CountOff
    {
        explicit CountOff(LaneMailbox &counted) : mailbox(counted) {}
        LaneMailbox &mailbox;
        CountOff(const CountOff &) = delete;
        CountOff &operator=(const CountOff &) = delete;
        ~CountOff() { mailbox.countOff(); }
    };

    // Waits up to `interval` for an event that wakes, or for the last lane to count off, and hands
    // over everything posted. *lanesDone: every lane has counted off, so nothing follows what this
    // call returns.
    std::deque<Event> take(std::chrono::milliseconds interval, bool *lanesDone)
    {
        std::deque<Event> events;
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, interval, [this] { return m_woken || m_activeLanes == 0; });
        m_woken = false;
        events.swap(m_events);
        *lanesDone = m_activeLanes == 0;
        return events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Event> m_events;
    int m_activeLanes = 0;
    bool m_woken = false; // an event that wakes was posted since the last take
};
